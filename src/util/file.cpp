#include "util/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.h"

namespace parcelry {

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
