// A 4 MiB tmpfs mounted over a running service's upload directory for one test (the
// tests run as root), unmounted when the test ends. `mounted()` is false, with the
// reason in `error()`, where mounting is refused.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace parcelry::testing {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=4m") != 0) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Remounts read-only or writable again.
  bool SetReadOnly(bool readOnly) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), "size=4m") == 0;
  }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace parcelry::testing
