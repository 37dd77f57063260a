// Figures of the health report: the file system that holds the upload directory and
// the totals of the files under it. Both functions never fail: what cannot be measured
// gives zeros. Safe to call from any number of threads.
#pragma once

#include <cstdint>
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

}  // namespace parcelry::handler
