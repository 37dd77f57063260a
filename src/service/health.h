// The health report that GET /health and the admin console's /admin/api/health both
// answer with: a fixed status word, the process uptime, the operating system, the file
// system that holds the upload directory and the totals of the files under it. Built
// afresh for every request; the directory walk behind the totals is shared by the
// requests that arrive while one runs (SharedDirWalk).
//
// SharedDirWalk is thread-safe; HealthReport is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "storage/tree.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::service {

// When the process started; taken once while the program initialises.
extern const std::chrono::steady_clock::time_point startTime;

// The body of the health answers. JSON keys: status, uptime_sec, os, disk (mount_path,
// total_bytes, used_bytes, free_bytes, used_pct), upload_dir (path, size_bytes,
// file_count), in this order.
struct HealthReport {
  std::string Status = "ok";
  int64_t UptimeSec = 0;  // whole seconds since startTime
  std::string OS = "linux";
  storage::DiskInfo Disk;
  storage::UploadDirInfo UploadDir;

  void Encode(json::Writer& out) const;
};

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
  using Walker = std::function<storage::UploadDirInfo(const std::string& dir)>;

  explicit SharedDirWalk(Walker walker = storage::getUploadDirInfo) : walker_(std::move(walker)) {}
  SharedDirWalk(const SharedDirWalk&) = delete;
  SharedDirWalk& operator=(const SharedDirWalk&) = delete;

  // The walker's result for `dir`: from the walk in progress if there is one, else from
  // one started here. An exception of the walker reaches every caller of that walk.
  storage::UploadDirInfo Get(const std::string& dir);

  // Test hooks: walks started so far, and callers waiting for a walk of another caller.
  uint64_t walksForTesting() const;
  int waitersForTesting() const;

 private:
  // One walk in progress; its callers hold it until they have copied the result.
  struct Flight {
    bool done = false;  // guarded by mu_
    storage::UploadDirInfo result;
    std::exception_ptr failure;
  };

  Walker walker_;
  mutable Mutex mu_;
  CondVar finished_;
  std::map<std::string, std::shared_ptr<Flight>> inFlight_ GUARDED_BY(mu_);
  uint64_t walks_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace parcelry::service
