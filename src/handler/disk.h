// Figures of the health report: the file system that holds the upload directory and
// the totals of the files under it. Both functions never fail: what cannot be measured
// gives zeros. Safe to call from any number of threads. SharedDirWalk lets concurrent
// callers share one walk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace parcelry::handler {

struct DiskInfo {
  std::string MountPath;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // blocks not available to ordinary users
  uint64_t FreeBytes = 0;  // blocks available to ordinary users
  std::string UsedPct;     // "42.17%"; "" in the fallback value
};

struct UploadDirInfo {
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
};

// statfs of the nearest existing ancestor of `path` (made absolute and cleaned); the
// fallback (path as given, zeros, empty percentage) when nothing can be measured.
DiskInfo getDiskInfo(const std::string& path);

// Depth-first walk of `dir` in lexical order without following symbolic links: every
// entry that is not a directory counts once with its own size. Unreadable entries are
// skipped with everything below them.
UploadDirInfo getUploadDirInfo(const std::string& dir);

// Walks a directory for getUploadDirInfo's totals at most once at a time per directory:
// a caller that arrives while a walk of the same directory runs waits for that walk and
// gets its result (or its exception), instead of starting another. A walk of a large
// directory costs far more than a health request, so under load the callers share one
// walk however many arrive. Nothing is kept once a walk ends: the next caller walks
// afresh, so every answer is what a walk started no earlier than the call's arrival
// minus one walk reported.
//
// Thread-safety: Get may run on any number of threads at once.
class SharedDirWalk {
 public:
  using Walker = std::function<UploadDirInfo(const std::string& dir)>;

  explicit SharedDirWalk(Walker walker = getUploadDirInfo) : walker_(std::move(walker)) {}
  SharedDirWalk(const SharedDirWalk&) = delete;
  SharedDirWalk& operator=(const SharedDirWalk&) = delete;

  // The walker's result for `dir`: from the walk in progress if there is one, else from
  // one started here. An exception of the walker reaches every caller of that walk.
  UploadDirInfo Get(const std::string& dir);

  // Test hooks: walks started so far, and callers waiting for a walk of another caller.
  uint64_t walksForTesting() const;
  int waitersForTesting() const;

 private:
  // One walk in progress; its callers hold it until they have copied the result.
  struct Flight {
    bool done = false;  // guarded by mu_
    UploadDirInfo result;
    std::exception_ptr failure;
  };

  Walker walker_;
  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;  // guarded by mu_
  uint64_t walks_ = 0;                                        // guarded by mu_
  int waiters_ = 0;                                           // guarded by mu_
};

}  // namespace parcelry::handler
