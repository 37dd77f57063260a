// Capacity: keeps the upload directory within the operator's limits. It owns the
// object index (service/object_index.h), rescans the directory on a timer, and evicts
// the least recently used objects when the stored total passes the size cap, objects
// unused for longer than the age limit, and enough old objects to keep a floor of free
// space before an upload. Each eviction is logged ("object evicted").
//
// With no limit set it starts no thread and evicts nothing; the index then serves the
// console's archives view only, scanned when the view asks and its last scan is older
// than the rescan interval.
//
// Eviction goes through Backend::Evict, which never waits for and never removes
// an object an upload of its key holds, and removes only the version that was chosen,
// so another process evicting or uploading in the same directory cannot make it remove
// a newer object. One eviction pass runs at a time in a process.
//
// Ownership: the file service owns one Capacity, built after its backend and destroyed
// first; the destructor stops and joins the rescan thread. The backend is borrowed.
//
// Thread-safety: every operation may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "log/logger.h"
#include "service/object_index.h"
#include "storage/backend.h"
#include "util/error.h"
#include "util/mutex.h"

namespace parcelry::service {

// An upload larger than the size cap (declared so, or found so while it streamed).
inline const Error ErrArchiveTooLarge = Error::New("archive larger than the storage limit");
// The file system is below the free-space floor and eviction cannot free enough.
inline const Error ErrInsufficientStorage = Error::New("insufficient storage");

// The operator's limits; 0 leaves a limit unset.
struct CapacityLimits {
  int64_t maxSizeBytes = 0;   // cap on the total size of the stored objects
  int64_t maxUnusedDays = 0;  // objects unused for longer are evicted
  int64_t minFreeBytes = 0;   // free space an upload must leave on the file system
  std::chrono::seconds rescanInterval{60};

  bool enabled() const { return maxSizeBytes > 0 || maxUnusedDays > 0 || minFreeBytes > 0; }
};

class Capacity {
 public:
  // The bytes free to ordinary users on the file system of the upload directory, or
  // nullopt when they cannot be told.
  using FreeSpaceProbe = std::function<std::optional<int64_t>()>;

  // `freeSpace` defaults to storage::FreeBytes of `uploadDir`. Scans and evictions do
  // nothing while `backend` is not Ready (the service reports that on every operation).
  Capacity(CapacityLimits limits, const std::string& uploadDir, log::Logger& logger, storage::Backend& backend,
           FreeSpaceProbe freeSpace = nullptr);
  ~Capacity();
  Capacity(const Capacity&) = delete;
  Capacity& operator=(const Capacity&) = delete;

  const CapacityLimits& limits() const { return limits_; }

  // Starts the rescan thread, which scans at once and then every RescanInterval, when
  // a limit is set; does nothing otherwise. Call once.
  void Start();

  // Before an upload's body is read: ErrArchiveTooLarge when `declaredBytes` (the
  // request's length, -1 when unknown) passes the size cap; with a free-space floor,
  // evicts old objects until the upload fits above it, or ErrInsufficientStorage.
  [[nodiscard]] Result<> Admit(int64_t declaredBytes);
  // While an archive of unknown length is copied to a buffer on the upload directory's
  // file system, before `moreBytes` are added to the `bufferedBytes` already there:
  // ErrArchiveTooLarge when the buffer would pass the size cap; with a free-space
  // floor, evicts old objects until the `moreBytes` fit above it, or
  // ErrInsufficientStorage. Sums that pass the int64_t range count as its largest value.
  [[nodiscard]] Result<> AdmitBuffered(int64_t bufferedBytes, int64_t moreBytes);

  // An upload put `version` of `key` in place: indexes it, then evicts down to 90 % of
  // the cap if the total passed it (never this object).
  void Committed(const storage::CacheKey& key, const storage::ObjectVersion& version);
  // A download of `version` completed.
  void Accessed(const storage::CacheKey& key, const storage::ObjectVersion& version);
  // The object of `key` was removed.
  void Removed(const storage::CacheKey& key);

  // Scans the directory, reconciles the index and enforces the limits, now. Scans do
  // not overlap: a caller that finds one running waits for it and scans after it.
  void Rescan();
  // After a removal made behind the index's back (a tree deleted from the console):
  // rescans now if the index was ever scanned.
  void RescanIfIndexed();
  // Scans now if the index was never scanned or (with no limit set) its scan is older
  // than the rescan interval.
  void Refresh();

  // One page of the archives listing and the totals, from the index (Refresh first).
  ObjectPage Query(const ObjectQuery& query);

  // The index (its totals, for the service; its state, for tests).
  const ObjectIndex& index() const { return index_; }

 private:
  enum class Reason { kSize, kAge };

  // With a free-space floor: evicts old objects until `bytes` more fit above it, or
  // ErrInsufficientStorage when even evicting all of them would not make room.
  [[nodiscard]] Result<> makeRoom(int64_t bytes);

  void run(const std::stop_token& stop);
  // Evicts `candidate` for `reason` and brings the index in line with what the backend
  // found there (the version in place for kChanged). Nullopt when the backend failed
  // (logged as "eviction failed").
  std::optional<storage::EvictResult> evict(const storage::ListedObject& candidate, Reason reason);
  // Evicts the least recently used objects (never `keep`) until `done` says so.
  void evictOldest(const storage::CacheKey* keep, Reason reason, const std::function<bool(int64_t freed)>& done);
  void evictUnused();
  // Whether the total has passed the cap; if so, evicts down to 90 % of it.
  void enforceCap(const storage::CacheKey* keep);

  const CapacityLimits limits_;
  log::Logger& logger_;
  storage::Backend& backend_;
  const FreeSpaceProbe freeSpace_;
  ObjectIndex index_;
  Mutex scanMu_;                        // one scan at a time
  Mutex evictMu_;                       // one eviction pass at a time
  std::atomic<int64_t> lastScanNs_{0};  // steady clock, when the last scan ended
  std::mutex wakeMu_;                   // guards nothing: the rescan thread sleeps on it (wake_ waits on a stop token)
  std::condition_variable_any wake_;
  std::jthread rescanner_;  // last: stopped and joined before the rest goes
};

}  // namespace parcelry::service
