#include "util/file.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "util/path.h"

namespace parcelry {

namespace {

// Where WriteFileAtomically writes: the file the path leads to, and the state of the
// file it replaces.
struct AtomicTarget {
  std::string path;  // `path`, or the target of a link there (keepExisting)
  bool exists = false;
  struct stat old {};  // valid when `exists`
};

Result<AtomicTarget> atomicTargetOf(const std::string& path, bool keepExisting) {
  AtomicTarget target;
  target.path = path;
  if (keepExisting) {
    struct stat linkStat {};
    if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return Fail(PathError("realpath", path, errno));
      target.path = resolved;
      std::free(resolved);
    }
    target.exists = ::stat(target.path.c_str(), &target.old) == 0;
    if (!target.exists && errno != ENOENT) return Fail(PathError("stat", target.path, errno));
  }
  return target;
}

// The temporary file beside `target`, created as `naming` says.
Result<FreshFile> createAtomicTemp(const std::string& target, mode_t mode, TempNaming naming) {
  const size_t slash = target.rfind('/');
  const std::string_view base = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  std::string prefix = target.substr(0, slash == std::string::npos ? 0 : slash + 1);
  if (!base.starts_with('.')) prefix += '.';
  prefix.append(base).append(".tmp-");
  if (naming == TempNaming::kFresh) return CreateFreshFile(AT_FDCWD, prefix, prefix, O_WRONLY, mode);
  std::string tmpPath = prefix + std::to_string(::getpid());
  auto fd = UniqueFd::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return Fail(fd.error());
  return FreshFile{std::move(*fd), std::move(tmpPath)};
}

// Gives the temporary file the owner and permission bits of the file it replaces.
Result<> keepOwnerAndMode(const FreshFile& tmp, const struct stat& old) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    // Only a privileged process may give the file away; otherwise it becomes ours, so a
    // failure here is no error. (std::ignore: glibc's fortified fchown insists on its
    // result being used, which a cast to void does not satisfy.)
    std::ignore = ::fchown(tmp.fd.get(), old.st_uid, old.st_gid);
  }
  // After fchown, which may clear set-id bits.
  if (::fchmod(tmp.fd.get(), old.st_mode & 07777) != 0) return Fail(PathError("chmod", tmp.path, errno));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto fd = UniqueFd::Open(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }

  // Make sure the parent exists, then create the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto made = MkdirAll(path.substr(0, start - 1), mode); !made) return made;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "dir/." and a concurrent creator that won the race both leave a directory here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<> WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::string RandomDigits() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<uint32_t> fallback{static_cast<uint32_t>(::getpid()) * 2654435761u};
    value = fallback.fetch_add(2654435761u) ^
            static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::to_string(value);
}

Result<FreshFile> CreateFreshFile(int dirFd, std::string_view namePrefix, std::string_view shownPrefix, int flags,
                                  mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const std::string digits = RandomDigits();
    std::string shown = std::string(shownPrefix) + digits;
    auto fd =
        UniqueFd::OpenAt(dirFd, std::string(namePrefix) + digits, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode, shown);
    if (fd) return FreshFile{std::move(*fd), std::move(shown)};
    if (ErrnoOf(fd.error()) != EEXIST || attempt + 1 >= kFreshNameAttempts) return Fail(fd.error());
  }
}

Result<> WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  auto target = atomicTargetOf(path, options.keepExisting);
  if (!target) return Fail(target.error());
  auto tmp = createAtomicTemp(target->path, options.mode, options.tempNaming);
  if (!tmp) return Fail(tmp.error());
  ScopeGuard removeTmp([&tmp] { ::unlink(tmp->path.c_str()); });

  if (target->exists) {
    if (auto kept = keepOwnerAndMode(*tmp, target->old); !kept) return kept;
  }
  if (auto written = WriteAll(tmp->fd.get(), data.data(), data.size(), tmp->path); !written) return written;
  if (::fsync(tmp->fd.get()) != 0) return Fail(PathError("sync", tmp->path, errno));
  if (auto closed = tmp->fd.Close(); !closed) return Fail(Wrap("close " + tmp->path, closed.error()));
  if (::rename(tmp->path.c_str(), target->path.c_str()) != 0) return Fail(PathError("rename", tmp->path, errno));
  removeTmp.Dismiss();
  if (auto dirFd = UniqueFd::Open(path::Dir(target->path), O_RDONLY | O_DIRECTORY)) (void)::fsync(dirFd->get());
  return {};
}

Result<std::vector<std::string>> ReadDirNames(int dirFd, std::string_view shownPath) {
  // fdopendir takes over the descriptor it is given: it gets a duplicate, which also
  // starts reading from the beginning whatever was read through `dirFd` before.
  UniqueFd listFd(::dup(dirFd));
  if (!listFd) return Fail(PathError("readdirent", shownPath, errno));
  UniqueDir dir(::fdopendir(listFd.get()));
  if (!dir) return Fail(PathError("readdirent", shownPath, errno));
  listFd.release();  // owned by `dir` from here
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(PathError("readdirent", shownPath, errno));
  return names;
}

}  // namespace parcelry
