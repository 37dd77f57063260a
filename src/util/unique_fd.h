// UniqueFd: a move-only owner of a file descriptor that closes it when destroyed.
// UniqueDir: the same for a directory stream (opendir/fdopendir).
// ScopeGuard: runs a function at scope exit unless dismissed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace parcelry {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // open(2) retried on EINTR; the error is PathError("open", path, errno).
  [[nodiscard]] static Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0) {
    return OpenAt(AT_FDCWD, path, flags, mode, path);
  }

  // openat(2) of `name` relative to the directory `dirFd`, retried on EINTR; the error
  // is PathError("open", shownPath, errno).
  [[nodiscard]] static Result<UniqueFd> OpenAt(int dirFd, const std::string& name, int flags, mode_t mode,
                                               std::string_view shownPath) {
    int fd;
    do fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(PathError("open", shownPath, errno));
    return UniqueFd(fd);
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close(2) with its result, for writers that must know the data reached the file.
  [[nodiscard]] Result<> Close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// closedir(3) as a deleter type; a function-pointer deleter (decltype(&::closedir))
// would drop closedir's nonnull attribute from the template argument.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }
  void Dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace parcelry
