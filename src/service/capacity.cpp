#include "service/capacity.h"

#include <algorithm>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/parcelry.h"
#include "util/saturating.h"
#include "util/telemetry.h"
#include "util/timefmt.h"

namespace parcelry::service {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only names the file API can reach are objects: a file made by hand under a name that
// no upload could give (white space around the key, a forbidden character) is left out.
bool reachableKey(const storage::CacheKey& key) {
  auto checked = key.ns().native() ? storage::CacheKey::Parse(key.str()) : storage::CacheKey::In(key.ns(), key.str());
  return checked && checked->str() == key.str();
}

// Whether two versions of an object hold the same content: the same upload, whatever
// their last use.
bool sameContent(const storage::ObjectVersion& a, const storage::ObjectVersion& b) {
  return a.sizeBytes == b.sizeBytes && a.modifiedNs == b.modifiedNs;
}

}  // namespace

Capacity::Capacity(CapacityLimits limits, const std::string& uploadDir, log::Logger& logger, storage::Backend& backend,
                   FreeSpaceProbe freeSpace)
    : limits_(limits),
      logger_(logger),
      backend_(backend),
      freeSpace_(freeSpace ? std::move(freeSpace)
                           : FreeSpaceProbe([uploadDir] { return storage::FreeBytes(uploadDir); })) {}

Capacity::~Capacity() {
  if (rescanner_.joinable()) {
    rescanner_.request_stop();
    rescanner_.join();
  }
}

void Capacity::Start() {
  if (!limits_.enabled() || rescanner_.joinable()) return;
  rescanner_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void Capacity::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    Rescan();
    // An interval too long for the clock's nanoseconds waits until the clock's end
    // rather than wrapping into the past (which would rescan without pause).
    const auto next = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
        SaturatingAdd(steadyNanos(), SaturatingMul(limits_.rescanInterval.count(), kNanosPerSecond))));
    std::unique_lock lock(wakeMu_);
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

void Capacity::Rescan() {
  MutexLock scan(scanMu_);
  if (!backend_.Ready()) return;  // the service reports that on every operation
  index_.BeginScan();
  auto listed = backend_.ListObjects();
  if (!listed) {
    index_.AbandonScan();
    if (limits_.enabled()) logger_.Warn("object index scan failed", {log::Err(listed.error())});
    return;
  }
  std::erase_if(*listed, [](const storage::ListedObject& object) { return !reachableKey(object.key); });
  index_.FinishScan(std::move(*listed));
  lastScanNs_.store(steadyNanos(), std::memory_order_relaxed);
  if (limits_.maxUnusedDays > 0) evictUnused();
  if (limits_.maxSizeBytes > 0) enforceCap(nullptr);
}

void Capacity::RescanIfIndexed() {
  if (index_.ready()) Rescan();
}

void Capacity::Refresh() {
  const int64_t last = lastScanNs_.load(std::memory_order_relaxed);
  const int64_t age = steadyNanos() - last;
  if (last != 0 && (limits_.enabled() || age < SaturatingMul(limits_.rescanInterval.count(), kNanosPerSecond))) return;
  Rescan();
}

ObjectPage Capacity::Query(const ObjectQuery& query) {
  Refresh();
  return index_.Query(query);
}

Result<> Capacity::Admit(int64_t declaredBytes) {
  if (limits_.maxSizeBytes > 0 && declaredBytes > limits_.maxSizeBytes) return Fail(ErrArchiveTooLarge);
  return makeRoom(std::max<int64_t>(declaredBytes, 0));
}

Result<> Capacity::AdmitBuffered(int64_t bufferedBytes, int64_t moreBytes) {
  if (limits_.maxSizeBytes > 0 && SaturatingAdd(bufferedBytes, moreBytes) > limits_.maxSizeBytes) {
    return Fail(ErrArchiveTooLarge);
  }
  // The bytes buffered so far are already missing from the free space measured.
  return makeRoom(moreBytes);
}

Result<> Capacity::makeRoom(int64_t bytes) {
  if (limits_.minFreeBytes <= 0) return {};
  // Saturates: a length near the top of the range needs more than any file system has,
  // never a wrapped (negative) amount that every file system would seem to have.
  const int64_t need = SaturatingAdd(limits_.minFreeBytes, bytes);
  const auto free = freeSpace_();
  if (!free || *free >= need) return {};
  if (!index_.ready()) Rescan();
  // Space of a removed file that a download still holds open comes back only when the
  // download ends, so what eviction frees is counted rather than measured again.
  const int64_t missing = SaturatingSub(need, *free);
  // Evicting everything would not make room: the cache stays as it is.
  if (index_.totals().bytes < missing) return Fail(ErrInsufficientStorage);
  int64_t freed = 0;
  evictOldest(nullptr, Reason::kSize, [&](int64_t total) {
    freed = total;
    return freed >= missing;
  });
  if (freed >= missing) return {};
  return Fail(ErrInsufficientStorage);
}

void Capacity::Committed(const storage::CacheKey& key, const storage::ObjectVersion& version) {
  index_.Put(key, version);
  if (limits_.maxSizeBytes > 0 && index_.ready()) enforceCap(&key);
}

void Capacity::Accessed(const storage::CacheKey& key, const storage::ObjectVersion& version) {
  index_.Touch(key, version);
}

void Capacity::Removed(const storage::CacheKey& key) { index_.Remove(key); }

void Capacity::enforceCap(const storage::CacheKey* keep) {
  if (index_.totals().bytes <= limits_.maxSizeBytes) return;
  const int64_t target = limits_.maxSizeBytes - limits_.maxSizeBytes / 10;
  evictOldest(keep, Reason::kSize, [&](int64_t) { return index_.totals().bytes <= target; });
}

void Capacity::evictOldest(const storage::CacheKey* keep, Reason reason,
                           const std::function<bool(int64_t freed)>& done) {
  MutexLock pass(evictMu_);
  int64_t freed = 0;
  if (done(freed)) return;
  if (!backend_.Ready()) return;
  // Least recently used first.
  auto usedLater = [](const storage::ListedObject& a, const storage::ListedObject& b) {
    return storage::LastUseNs(a.version) > storage::LastUseNs(b.version);
  };
  std::priority_queue<storage::ListedObject, std::vector<storage::ListedObject>, decltype(usedLater)> queue(
      usedLater, index_.Snapshot());
  // An object whose access time moved behind the index's back is still the content the
  // index knows: a download cut short has read it (the kernel marks the read, and only
  // a completed download tells the index), or a reader outside the service has. It goes
  // back into the order at its new last use, so it is still evicted in this pass when
  // it is among the least recently used, instead of being passed over until the next
  // one. Once per key, so that an object read over and over cannot hold up the pass.
  std::unordered_set<storage::CacheKey> reordered;
  while (!queue.empty()) {
    const storage::ListedObject candidate = queue.top();
    queue.pop();
    if (keep != nullptr && candidate.key == *keep) continue;
    const auto found = evict(candidate, reason);
    if (found && found->outcome == storage::EvictOutcome::kEvicted) {
      freed = SaturatingAdd(freed, candidate.version.sizeBytes);
    } else if (found && found->outcome == storage::EvictOutcome::kChanged &&
               sameContent(found->current, candidate.version) && reordered.insert(candidate.key).second) {
      queue.push(storage::ListedObject{candidate.key, found->current});
    }
    if (done(freed)) return;
  }
}

void Capacity::evictUnused() {
  MutexLock pass(evictMu_);
  if (!backend_.Ready()) return;
  // A last use in the future (the clock was set back) counts as recent.
  // An age beyond the clock's range reaches before every last use: nothing is evicted.
  const int64_t cutoff =
      SaturatingSub(wallNanos(), SaturatingMul(limits_.maxUnusedDays, kSecondsPerDay * kNanosPerSecond));
  for (const auto& candidate : index_.Snapshot()) {
    if (storage::LastUseNs(candidate.version) < cutoff) evict(candidate, Reason::kAge);
  }
}

std::optional<storage::EvictResult> Capacity::evict(const storage::ListedObject& candidate, Reason reason) {
  auto done = backend_.Evict(candidate.key, candidate.version);
  if (!done) {
    logger_.Warn("eviction failed", {log::String("cache_key", candidate.key.shown()), log::Err(done.error())});
    return std::nullopt;
  }
  switch (done->outcome) {
    case storage::EvictOutcome::kEvicted: {
      index_.RemoveVersion(candidate.key, candidate.version);
      const int64_t lastUse = storage::LastUseNs(candidate.version);
      if (auto* sink = telemetry::Current()) sink->Evicted(reason == Reason::kSize ? "size" : "age");
      logger_.InfoUnsampled("object evicted", {log::String("cache_key", candidate.key.shown()),
                                               log::Int("size_bytes", candidate.version.sizeBytes),
                                               log::String("last_access", FormatRFC3339UTC(lastUse / kNanosPerSecond)),
                                               log::String("reason", reason == Reason::kSize ? "size" : "age")});
      break;
    }
    case storage::EvictOutcome::kChanged: index_.Put(candidate.key, done->current); break;
    case storage::EvictOutcome::kGone: index_.RemoveVersion(candidate.key, candidate.version); break;
    case storage::EvictOutcome::kBusy: break;
  }
  return *done;
}

}  // namespace parcelry::service
