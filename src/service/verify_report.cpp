/*
 * Carries the damage a verification pass left in place over to a running service, through a JSON
 * file. NoteFinding gathers marks into a report, WriteVerifyReport serialises it and replaces the
 * file, and VerifyReportCache::Current parses it back when the file's stat data changes. Marks
 * then answers for one object version. Writer and parser share the format number and the member
 * names, so a change of layout has to be made in both.
 */
#include "service/verify_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/file.h"
#include "util/json.h"
#include "util/path.h"

namespace parcelry::service {
namespace {

constexpr int kReportFormat = 1;

Error reportError(std::string what) { return Error::New("verify report: " + std::move(what)); }

}  // namespace

bool VerifyReport::Marks(const storage::CacheKey& key, const storage::ObjectVersion& version) const {
  // The access time is not compared: a download moves it without changing the content, and the
  // mark has to survive that.
  auto it = corrupt.find(key.shown());
  return it != corrupt.end() && it->second.sizeBytes == version.sizeBytes &&
         it->second.modifiedNs == version.modifiedNs;
}

void NoteFinding(VerifyReport& report, const VerifyFinding& finding) {
  const char* problem = nullptr;
  switch (finding.check.condition) {
    case storage::ObjectCondition::kMismatch:
      // A mismatch whose repair removed nothing, such as one answered "busy", goes on to be noted,
      // since the damage may still be there.
      if (finding.repair && finding.repair->removed) return;
      problem = "mismatch";
      break;
    case storage::ObjectCondition::kInvalidDigest: problem = "invalid_digest"; break;
    default: return;
  }
  report.corrupt[finding.key.shown()] =
      MarkedObject{problem, finding.check.version.sizeBytes, finding.check.version.modifiedNs};
}

std::string VerifyReportJSON(const VerifyReport& report) {
  std::vector<const std::pair<const std::string, MarkedObject>*> sorted;
  sorted.reserve(report.corrupt.size());
  // Points into the map instead of copying; the report is not modified here, so the entries stay
  // put while they are sorted and written.
  for (const auto& entry : report.corrupt) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

  json::Writer w(json::Escaping::kLog);
  w.BeginObject();
  w.Key("format").Int(kReportFormat);
  w.Key("verified_at").String(report.verifiedAt);
  w.Key("corrupt").BeginArray();
  for (const auto* entry : sorted) {
    w.BeginObject();
    w.Key("cache_key").String(entry->first);
    w.Key("problem").String(entry->second.problem);
    w.Key("size_bytes").Int(entry->second.sizeBytes);
    w.Key("modified_ns").Int(entry->second.modifiedNs);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<VerifyReport> ParseVerifyReport(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an error.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(reportError("not a JSON object"));
  const auto format = doc.find("format");
  // The type is tested before get, which throws on a value of an unsuitable type; 1.0 is refused
  // too, being no integer.
  if (format == doc.end() || !format->is_number_integer() || format->get<int64_t>() != kReportFormat) {
    return Fail(reportError("unknown format"));
  }
  const auto verifiedAt = doc.find("verified_at");
  const auto corrupt = doc.find("corrupt");
  if (verifiedAt == doc.end() || !verifiedAt->is_string()) return Fail(reportError("no verified_at"));
  if (corrupt == doc.end() || !corrupt->is_array()) return Fail(reportError("no corrupt list"));

  VerifyReport report;
  report.verifiedAt = verifiedAt->get<std::string>();
  for (const auto& entry : *corrupt) {
    if (!entry.is_object()) return Fail(reportError("a corrupt entry is not an object"));
    const auto key = entry.find("cache_key");
    const auto problem = entry.find("problem");
    const auto size = entry.find("size_bytes");
    const auto modified = entry.find("modified_ns");
    if (key == entry.end() || !key->is_string() || problem == entry.end() || !problem->is_string() ||
        size == entry.end() || !size->is_number_integer() || modified == entry.end() ||
        !modified->is_number_integer()) {
      return Fail(reportError("a corrupt entry lacks cache_key, problem, size_bytes or modified_ns"));
    }
    // For a cache_key listed twice the later entry wins.
    report.corrupt[key->get<std::string>()] =
        MarkedObject{problem->get<std::string>(), size->get<int64_t>(), modified->get<int64_t>()};
  }
  return report;
}

Result<> WriteVerifyReport(const std::string& uploadDir, const VerifyReport& report) {
  std::string text = VerifyReportJSON(report);
  text += '\n';
  // One temporary name per process: two passes at once never write into one file.
  return WriteFileAtomically(path::Join(uploadDir, std::string(kVerifyReportName)), text,
                             {.mode = 0644, .keepExisting = false, .tempNaming = TempNaming::kPerProcess});
}

std::shared_ptr<const VerifyReport> VerifyReportCache::Current() {
  const std::string path = path::Join(uploadDir_, std::string(kVerifyReportName));
  struct stat st;
  MutexLock lock(mu_);
  // Forgetting the stamp makes a file that comes back be read afresh, even if its stamp equals the
  // old one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    haveStamp_ = false;
    report_.reset();
    return nullptr;
  }
  // Seconds and nanoseconds are joined into one count: 5 s and 20 ns become 5000000020.
  const Stamp now{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  // The report may be null here: a file that failed to read or parse is not tried again until its
  // stamp changes.
  if (haveStamp_ && now == stamp_) return report_;
  // Stored before the read: if a rename swaps the file in between, the new content sits under the
  // old stamp, so the next call sees a difference and reads again.
  haveStamp_ = true;
  stamp_ = now;
  report_.reset();
  // A report of a few objects per damaged archive: small enough to read whole.
  auto text = ReadFile(path);
  if (!text) return nullptr;
  auto parsed = ParseVerifyReport(*text);
  if (!parsed) return nullptr;
  report_ = std::make_shared<const VerifyReport>(std::move(*parsed));
  return report_;
}

}  // namespace parcelry::service
