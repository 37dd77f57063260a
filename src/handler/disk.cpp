#include "handler/disk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "util/path.h"

namespace parcelry::handler {

DiskInfo getDiskInfo(const std::string& path) {
  DiskInfo fallback{.MountPath = path};
  auto abs = path::Abs(path);
  std::string target = abs ? *abs : path;
  struct stat st;
  while (::stat(target.c_str(), &st) != 0) {
    std::string parent = path::Dir(target);
    if (parent == target) return fallback;
    target = std::move(parent);
  }
  struct statfs fs;
  if (::statfs(target.c_str(), &fs) != 0) return fallback;
  const uint64_t blockSize = static_cast<uint64_t>(fs.f_bsize);
  const uint64_t blocks = static_cast<uint64_t>(fs.f_blocks);
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail);
  DiskInfo info{.MountPath = target,
                .TotalBytes = blocks * blockSize,
                .UsedBytes = (blocks - available) * blockSize,
                .FreeBytes = available * blockSize};
  double pct = info.TotalBytes == 0 ? 0.0
                                    : static_cast<double>(info.UsedBytes) / static_cast<double>(info.TotalBytes) * 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%%", pct);
  info.UsedPct = buf;
  return info;
}

namespace {

// Adds the entries under directory `dir` (already known to be a directory, not a link).
void walk(const std::string& dir, UploadDirInfo& info) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;  // vanished or unreadable: skipped
    if (S_ISDIR(st.st_mode)) {
      walk(child, info);
    } else {
      info.SizeBytes += st.st_size;
      info.FileCount += 1;
    }
  }
}

}  // namespace

UploadDirInfo getUploadDirInfo(const std::string& dir) {
  auto abs = path::Abs(dir);
  UploadDirInfo info{.Path = abs ? *abs : dir};
  struct stat st;
  if (::lstat(info.Path.c_str(), &st) != 0) return info;
  if (S_ISDIR(st.st_mode)) {
    walk(info.Path, info);
  } else {
    // The root itself is a link or a file: it is visited as one entry, never entered.
    info.SizeBytes += st.st_size;
    info.FileCount += 1;
  }
  return info;
}

UploadDirInfo SharedDirWalk::Get(const std::string& dir) {
  std::unique_lock lock(mu_);
  if (auto it = inFlight_.find(dir); it != inFlight_.end()) {
    std::shared_ptr<Flight> flight = it->second;
    ++waiters_;
    finished_.wait(lock, [&] { return flight->done; });
    --waiters_;
    if (flight->failure) std::rethrow_exception(flight->failure);
    return flight->result;
  }
  auto flight = std::make_shared<Flight>();
  inFlight_.emplace(dir, flight);
  ++walks_;
  lock.unlock();

  // The walk runs without the lock, so that other directories and the waiters'
  // bookkeeping go on meanwhile; the result is published under it.
  UploadDirInfo result;
  std::exception_ptr failure;
  try {
    result = walker_(dir);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  flight->result = result;
  flight->failure = failure;
  flight->done = true;
  // Retired before the waiters wake, so a caller arriving from now on walks afresh.
  inFlight_.erase(dir);
  lock.unlock();
  finished_.notify_all();
  if (failure) std::rethrow_exception(failure);
  return result;
}

uint64_t SharedDirWalk::walksForTesting() const {
  std::lock_guard lock(mu_);
  return walks_;
}

int SharedDirWalk::waitersForTesting() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace parcelry::handler
