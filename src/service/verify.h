// The verification pass behind `parcelry -verify [-repair]`: every stored object, of
// every namespace, is checked against the SHA-256 its upload recorded
// (storage::Backend::Verify), each problem is
// handed to the caller as it is found, and a summary is returned at the end. With
// repair, objects whose content does not match their digest are removed through
// Backend::Evict with the version that was hashed, so an object replaced by an
// upload since, or being uploaded right now, is never removed. Nothing else is ever
// removed: an object without a digest, or with a malformed one, is reported only.
//
// The report is JSON lines: FindingJSON for each problem, SummaryJSON at the end.
//
// Thread-safety: a pass runs on the caller's thread and may run while the service
// serves the same directory (in this process or another); it takes no lock while
// hashing, only Evict's own when it removes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/backend.h"
#include "util/error.h"

namespace parcelry::service {

// What a repair of one damaged object did.
struct RepairResult {
  bool removed = false;
  // Why not, when not removed: "busy" (an upload of the key is running), "changed" (the
  // object is not the version that was hashed: replaced or used since), "gone" (no
  // longer there), or "error" (with `error` set).
  std::string reason;
  std::optional<Error> error;
};

// One object with a problem (never kOk or kVanished).
struct VerifyFinding {
  storage::CacheKey key;
  storage::ObjectCheck check;
  std::optional<RepairResult> repair;  // set for a mismatch when repairing
};

// Counts of one pass. `checked` counts every object examined (vanished ones are not);
// it is ok + corrupt + missingDigest + unreadable. `corrupt` counts the objects whose
// content does not match their digest and those whose digest is malformed;
// `invalidDigest` is the latter part of it.
struct VerifySummary {
  int64_t checked = 0;
  int64_t ok = 0;
  int64_t corrupt = 0;
  int64_t missingDigest = 0;
  int64_t invalidDigest = 0;
  int64_t unreadable = 0;
  int64_t removed = 0;
};

struct VerifyOptions {
  bool repair = false;  // remove the objects whose content does not match their digest
};

// Checks every object ListObjects gives, in cache-key order, calling `onProblem` for
// each one with a problem (after its repair, when repairing). Fails only when the upload
// directory cannot be listed: "storage: failed to list upload directory %q: %w".
[[nodiscard]] Result<VerifySummary> VerifyObjects(storage::Backend& backend, const VerifyOptions& options,
                                                  const std::function<void(const VerifyFinding&)>& onProblem);

// Removes the damaged object of `key` if it is still exactly `hashedVersion`.
RepairResult RepairObject(storage::Backend& backend, const storage::CacheKey& key,
                          const storage::ObjectVersion& hashedVersion);

// Whether a pass found damage: the exit status of -verify is 1 then, repaired or not.
inline bool FoundCorruption(const VerifySummary& summary) { return summary.corrupt > 0; }

// One problem as a JSON object (no newline), members in this order:
//   cache_key, object_path ("<key>.zip"), problem ("mismatch", "missing_digest",
//   "invalid_digest", "unreadable"), size_bytes, stored_sha256 and actual_sha256 (a
//   mismatch only), removed and, when false, reason (a mismatch, when repairing),
//   error (an unreadable object, or a repair that failed).
std::string FindingJSON(const VerifyFinding& finding);

// {"checked":N,"ok":N,"corrupt":N,"missing_digest":N,"invalid_digest":N,"unreadable":N,"removed":N}
std::string SummaryJSON(const VerifySummary& summary);

}  // namespace parcelry::service
