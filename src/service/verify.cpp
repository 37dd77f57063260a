/*
 * Walks the listed objects in key order, has the backend check each against its stored digest, and
 * sorts the outcomes into counters. VerifyObjects passes a finding to the callback only after
 * RepairObject, when repair is asked for, has filled in its result, so FindingJSON can render
 * removal and reason along with the problem. Only a digest mismatch leads to a removal. Both JSON
 * functions depend on nothing but their argument.
 */
#include "service/verify.h"

#include <algorithm>

#include "storage/backend.h"
#include "util/json.h"

namespace parcelry::service {
namespace {

const char* problemName(storage::ObjectCondition condition) {
  switch (condition) {
    case storage::ObjectCondition::kMismatch: return "mismatch";
    case storage::ObjectCondition::kMissingDigest: return "missing_digest";
    case storage::ObjectCondition::kInvalidDigest: return "invalid_digest";
    case storage::ObjectCondition::kUnreadable: return "unreadable";
    // Neither of these two reaches the callback: VerifyObjects skips a vanished object and
    // withholds a sound one.
    case storage::ObjectCondition::kOk:
    case storage::ObjectCondition::kVanished: break;
  }
  return "";
}

}  // namespace

RepairResult RepairObject(storage::Backend& backend, const storage::CacheKey& key,
                          const storage::ObjectVersion& hashedVersion) {
  // Evict compares the version itself, so nothing is checked here first; a separate check would
  // leave a gap in which an upload could replace the object.
  auto evicted = backend.Evict(key, hashedVersion);
  if (!evicted) return RepairResult{.removed = false, .reason = "error", .error = evicted.error()};
  switch (evicted->outcome) {
    case storage::EvictOutcome::kEvicted: return RepairResult{.removed = true, .reason = {}, .error = {}};
    case storage::EvictOutcome::kBusy: return RepairResult{.removed = false, .reason = "busy", .error = {}};
    case storage::EvictOutcome::kChanged: return RepairResult{.removed = false, .reason = "changed", .error = {}};
    case storage::EvictOutcome::kGone: break;
  }
  return RepairResult{.removed = false, .reason = "gone", .error = {}};
}

Result<VerifySummary> VerifyObjects(storage::Backend& backend, const VerifyOptions& options,
                                    const std::function<void(const VerifyFinding&)>& onProblem) {
  auto listed = backend.ListObjects();
  if (!listed) return Fail(listed.error());
  // A listing comes in no particular order; sorting lets the findings of two passes be compared
  // line by line.
  std::sort(listed->begin(), listed->end(),
            [](const storage::ListedObject& a, const storage::ListedObject& b) { return a.key < b.key; });

  VerifySummary summary;
  for (const auto& object : *listed) {
    VerifyFinding finding{object.key, backend.Verify(object), std::nullopt};
    switch (finding.check.condition) {
      // This continues the loop, not the switch, so a vanished object reaches neither the checked
      // count nor the callback.
      case storage::ObjectCondition::kVanished: continue;
      case storage::ObjectCondition::kOk: ++summary.ok; break;
      case storage::ObjectCondition::kMismatch:
        ++summary.corrupt;
        if (options.repair) {
          // The version must be the one Verify opened, not the listed one: an object replaced
          // between listing and hashing was judged by its new content.
          finding.repair = RepairObject(backend, object.key, finding.check.version);
          if (finding.repair->removed) ++summary.removed;
        }
        break;
      case storage::ObjectCondition::kInvalidDigest:
        ++summary.corrupt;
        // Counted in corrupt as well: 7 sound objects, 1 mismatch and 2 malformed digests give
        // corrupt 3, invalidDigest 2 and checked 10.
        ++summary.invalidDigest;
        break;
      case storage::ObjectCondition::kMissingDigest: ++summary.missingDigest; break;
      case storage::ObjectCondition::kUnreadable: ++summary.unreadable; break;
    }
    ++summary.checked;
    if (finding.check.condition != storage::ObjectCondition::kOk) onProblem(finding);
  }
  return summary;
}

std::string FindingJSON(const VerifyFinding& finding) {
  // Kept as the bytes are (no HTML escaping): the report is read by people and tools.
  json::Writer w(json::Escaping::kLog);
  w.BeginObject();
  w.Key("cache_key").String(finding.key.shown());
  w.Key("object_path").String(storage::ObjectPath(finding.key));
  w.Key("problem").String(problemName(finding.check.condition));
  w.Key("size_bytes").Int(finding.check.version.sizeBytes);
  if (finding.check.condition == storage::ObjectCondition::kMismatch) {
    w.Key("stored_sha256").String(finding.check.storedSha256);
    w.Key("actual_sha256").String(finding.check.actualSha256);
  }
  if (finding.repair) {
    w.Key("removed").Bool(finding.repair->removed);
    if (!finding.repair->removed) w.Key("reason").String(finding.repair->reason);
  }
  // At most one error member is written, and the check's own error wins over that of a failed
  // repair.
  if (finding.check.error) {
    w.Key("error").String(finding.check.error->Message());
  } else if (finding.repair && finding.repair->error) {
    w.Key("error").String(finding.repair->error->Message());
  }
  w.EndObject();
  return w.Take();
}

std::string SummaryJSON(const VerifySummary& summary) {
  json::Writer w(json::Escaping::kLog);
  w.BeginObject();
  w.Key("checked").Int(summary.checked);
  w.Key("ok").Int(summary.ok);
  w.Key("corrupt").Int(summary.corrupt);
  w.Key("missing_digest").Int(summary.missingDigest);
  w.Key("invalid_digest").Int(summary.invalidDigest);
  w.Key("unreadable").Int(summary.unreadable);
  w.Key("removed").Int(summary.removed);
  w.EndObject();
  return w.Take();
}

}  // namespace parcelry::service
