// The report a verification pass leaves in the upload directory, so that a running
// service can show which stored objects the last `parcelry -verify` found damaged.
//
// The file is ".parcelry-verify.json" directly in the upload directory: hidden, and
// never taken for an object (not "<key>.zip") or for an upload's temporary file (not
// "*.zip.tmp"). It is written whole to ".parcelry-verify.json.tmp-<pid>" beside it,
// flushed to disk and renamed into place (WriteFileAtomically), so a reader sees the
// previous report or the new one, never a part. One JSON object:
//   {"format":1,"verified_at":"2024-03-05T14:07:09Z",
//    "corrupt":[{"cache_key":"k","problem":"mismatch","size_bytes":N,"modified_ns":N},...]}
// `corrupt` names each object whose content did not match its digest ("mismatch") or
// whose digest was malformed ("invalid_digest") and that the pass did not remove, with
// the version it hashed. An object counts as marked only while it is still that
// version (same size and modification time): an upload of the key clears the mark.
// Without a pass ever run there is no file, and nothing is marked.
//
// Thread-safety: WriteVerifyReport and ParseVerifyReport are stateless. VerifyReportCache
// may be used from any number of threads (one mutex guards its cached report).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/verify.h"
#include "storage/backend.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::service {

inline constexpr std::string_view kVerifyReportName = ".parcelry-verify.json";

// One damaged object the pass left in place, as it was hashed.
struct MarkedObject {
  std::string problem;  // "mismatch" or "invalid_digest"
  int64_t sizeBytes = 0;
  int64_t modifiedNs = 0;
};

struct VerifyReport {
  std::string verifiedAt;                                 // when the pass began: UTC, RFC 3339 to whole seconds with Z
  std::unordered_map<std::string, MarkedObject> corrupt;  // by CacheKey::shown

  // Whether `version` of `key` is the damaged version the pass found.
  bool Marks(const storage::CacheKey& key, const storage::ObjectVersion& version) const;
};

// The report as the file holds it (no newline at the end), keys in cache-key order.
std::string VerifyReportJSON(const VerifyReport& report);

// Parses the file's content. Errors: "verify report: <what is wrong>".
[[nodiscard]] Result<VerifyReport> ParseVerifyReport(std::string_view text);

// Adds `finding` to `report` when it names damage left in place: a mismatch that was
// not removed, or a malformed digest.
void NoteFinding(VerifyReport& report, const VerifyFinding& finding);

// Writes `report` to kVerifyReportName in `uploadDir` through a temporary file, an
// fsync and a rename (mode 0644 before the umask; whatever was at the name, a link
// included, is replaced). On failure the temporary file is removed and a previous
// report stays as it was. Errors: "open <tmp>: ...", "write <tmp>: ...",
// "sync <tmp>: ...", "close <tmp>: ...", "rename <tmp>: ...".
[[nodiscard]] Result<> WriteVerifyReport(const std::string& uploadDir, const VerifyReport& report);

// The last report of one upload directory, read again only when the file changes (its
// inode, size or modification time); a stat per call otherwise. A missing file, or one
// that cannot be read or parsed, gives null: nothing is marked.
class VerifyReportCache {
 public:
  explicit VerifyReportCache(std::string uploadDir) : uploadDir_(std::move(uploadDir)) {}
  VerifyReportCache(const VerifyReportCache&) = delete;
  VerifyReportCache& operator=(const VerifyReportCache&) = delete;

  std::shared_ptr<const VerifyReport> Current();

 private:
  struct Stamp {
    uint64_t inode = 0;
    int64_t sizeBytes = 0;
    int64_t modifiedNs = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  const std::string uploadDir_;
  Mutex mu_;
  bool haveStamp_ GUARDED_BY(mu_) = false;
  Stamp stamp_ GUARDED_BY(mu_);  // the file `report_` was read from
  std::shared_ptr<const VerifyReport> report_ GUARDED_BY(mu_);
};

}  // namespace parcelry::service
