#include "service/health.h"

namespace parcelry::service {

const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

void HealthReport::Encode(json::Writer& out) const {
  // clang-format off
  out.BeginObject()
      .Key("status").String(Status)
      .Key("uptime_sec").Int(UptimeSec)
      .Key("os").String(OS)
      .Key("disk").BeginObject()
      .Key("mount_path").String(Disk.MountPath)
      .Key("total_bytes").Uint(Disk.TotalBytes)
      .Key("used_bytes").Uint(Disk.UsedBytes)
      .Key("free_bytes").Uint(Disk.FreeBytes)
      .Key("used_pct").String(Disk.UsedPct)
      .EndObject()
      .Key("upload_dir").BeginObject()
      .Key("path").String(UploadDir.Path)
      .Key("size_bytes").Int(UploadDir.SizeBytes)
      .Key("file_count").Int(UploadDir.FileCount)
      .EndObject()
      .EndObject();
  // clang-format on
}

storage::UploadDirInfo SharedDirWalk::Get(const std::string& dir) {
  MutexLock lock(mu_);
  if (auto it = inFlight_.find(dir); it != inFlight_.end()) {
    std::shared_ptr<Flight> flight = it->second;
    ++waiters_;
    while (!flight->done) finished_.Wait(mu_);
    --waiters_;
    if (flight->failure) std::rethrow_exception(flight->failure);
    return flight->result;
  }
  auto flight = std::make_shared<Flight>();
  inFlight_.emplace(dir, flight);
  ++walks_;
  lock.Unlock();

  // The walk runs without the lock, so that other directories and the waiters'
  // bookkeeping go on meanwhile; the result is published under it.
  storage::UploadDirInfo result;
  std::exception_ptr failure;
  try {
    result = walker_(dir);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.Lock();
  flight->result = result;
  flight->failure = failure;
  flight->done = true;
  // Retired before the waiters wake, so a caller arriving from now on walks afresh.
  inFlight_.erase(dir);
  lock.Unlock();
  finished_.SignalAll();
  if (failure) std::rethrow_exception(failure);
  return result;
}

uint64_t SharedDirWalk::walksForTesting() const {
  MutexLock lock(mu_);
  return walks_;
}

int SharedDirWalk::waitersForTesting() const {
  MutexLock lock(mu_);
  return waiters_;
}

}  // namespace parcelry::service
