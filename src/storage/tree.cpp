#include "storage/tree.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/file.h"
#include "util/path.h"

namespace parcelry::storage {

namespace {

// The blocks of the file system that holds `path`: its size and what ordinary users may
// still take, in bytes.
struct Blocks {
  uint64_t total = 0;
  uint64_t available = 0;
};

std::optional<Blocks> blocksOf(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  const auto blockSize = static_cast<uint64_t>(fs.f_bsize);
  return Blocks{static_cast<uint64_t>(fs.f_blocks) * blockSize, static_cast<uint64_t>(fs.f_bavail) * blockSize};
}

}  // namespace

std::optional<int64_t> FreeBytes(const std::string& dir) {
  auto blocks = blocksOf(dir);
  if (!blocks) return std::nullopt;
  return static_cast<int64_t>(blocks->available);
}

DiskInfo getDiskInfo(const std::string& path) {
  DiskInfo fallback{.MountPath = path, .UsedPct = ""};
  auto abs = path::Abs(path);
  std::string target = abs ? *abs : path;
  struct stat st;
  while (::stat(target.c_str(), &st) != 0) {
    std::string parent = path::Dir(target);
    if (parent == target) return fallback;
    target = std::move(parent);
  }
  auto blocks = blocksOf(target);
  if (!blocks) return fallback;
  DiskInfo info{.MountPath = target,
                .TotalBytes = blocks->total,
                .UsedBytes = blocks->total - blocks->available,
                .FreeBytes = blocks->available,
                .UsedPct = ""};
  double pct =
      info.TotalBytes == 0 ? 0.0 : static_cast<double>(info.UsedBytes) / static_cast<double>(info.TotalBytes) * 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%%", pct);
  info.UsedPct = buf;
  return info;
}

namespace {

// The names in the directory at `dir` in ascending byte order; none when it cannot be
// read.
std::vector<std::string> sortedNames(const std::string& dir) {
  auto fd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  auto names = ReadDirNames(fd->get(), dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// Adds the entries under directory `dir` (already known to be a directory, not a link).
void walk(const std::string& dir, UploadDirInfo& info) {
  for (const auto& name : sortedNames(dir)) {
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

// The location of `path` with every symbolic link resolved, or nullopt when it cannot
// be resolved (for instance because it does not exist).
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The location of the directory open at `fd` with every symbolic link resolved, as the
// kernel reports it; `fallback` resolved with realpath when /proc is unavailable.
std::optional<std::string> resolvedLocation(int fd, const std::string& fallback) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return std::string(buf, n);
  return resolved(fallback);
}

// Removes `name` in the directory `dirFd` and, when it is a directory, everything below
// it first, never following a link; `shown` is the path of error texts.
Result<> removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  // Linux refuses unlink(2) of a directory with EISDIR; POSIX also allows EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return Fail(PathError("unlinkat", shown, unlinkErr));

  auto dir = UniqueFd::OpenAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
  if (!dir) {
    const int err = ErrnoOf(dir.error());
    if (err == ENOENT) return {};
    // Not a directory after all (a file that may not be unlinked, or one that replaced
    // the directory meanwhile): the unlink's refusal is the answer.
    if (err == ENOTDIR || err == ELOOP) return Fail(PathError("unlinkat", shown, unlinkErr));
    return Fail(PathError("openat", shown, err));
  }
  auto names = ReadDirNames(dir->get(), shown);
  if (!names) return Fail(names.error());

  std::optional<Error> firstErr;
  for (const auto& child : *names) {
    auto removed = removeAllAt(dir->get(), child, shown + "/" + child);
    if (!removed && !firstErr) firstErr = removed.error();
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (firstErr) return Fail(*firstErr);
  return Fail(PathError("unlinkat", shown, errno));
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

Result<std::vector<TreeEntry>> ListDir(const std::string& uploadDir, const std::string& relPath) {
  if (relPath.starts_with("..")) return Fail(ErrOutsideUploadDir);
  auto root = path::Abs(uploadDir);
  if (!root) return Fail(Wrap("failed to resolve upload dir", root.error()));
  auto target = path::Abs(relPath.empty() ? *root : *root + "/" + relPath);
  if (!target) return Fail(Wrap("failed to resolve target path", target.error()));

  if (!path::IsWithin(*target, *root)) return Fail(ErrOutsideUploadDir);
  if (auto realTarget = resolved(*target)) {
    const std::string realRoot = resolved(*root).value_or(*root);
    if (!path::IsWithin(*realTarget, realRoot)) return Fail(ErrOutsideUploadDir);
  }

  std::vector<TreeEntry> entries;
  auto fd = UniqueFd::Open(*target, O_RDONLY);
  if (!fd) {
    if (ErrnoOf(fd.error()) == ENOENT) return entries;
    return Fail(Wrap("failed to read directory", fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Wrap("failed to read directory", PathError("readdirent", *target, ENOTDIR)));
  }
  auto names = ReadDirNames(fd->get(), *target);
  if (!names) return Fail(Wrap("failed to read directory", names.error()));
  std::sort(names->begin(), names->end());

  entries.reserve(names->size());
  for (auto& name : *names) {
    struct stat entry;
    if (::fstatat(fd->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(TreeEntry{.name = std::move(name),
                                .isDir = S_ISDIR(entry.st_mode),
                                .sizeBytes = static_cast<int64_t>(entry.st_size),
                                .modTime = entry.st_mtim.tv_sec});
  }
  return entries;
}

Result<TreeTarget> FindTreeTarget(const std::string& uploadDir, const std::string& relPath) {
  auto absRoot = path::Abs(uploadDir);
  if (!absRoot) return Fail(ErrUploadDirUnresolved);
  const std::string clean = path::Clean(relPath);
  if (clean.starts_with("..")) return Fail(ErrOutsideUploadDir);
  // A leading "/" of the path does not make it absolute: /a names <root>/a.
  auto absTarget = path::Abs(*absRoot + "/" + clean);
  if (!absTarget) return Fail(ErrUploadDirUnresolved);
  if (*absTarget == *absRoot) return Fail(ErrUploadRoot);
  if (!path::IsWithin(*absTarget, *absRoot)) return Fail(ErrOutsideUploadDir);

  // Containment with links resolved is checked on the directory that holds the target,
  // and everything after that works relative to that very directory, so a link swapped
  // in after the check cannot redirect the removal. The last element is never followed
  // for the check: a link there is removed as a link.
  // A NUL byte ends a path for the kernel: "a.zip\0.bak" would look up, and remove,
  // a.zip. No file's name holds one, so the look-up fails as the kernel fails for any
  // name it cannot take.
  if (absTarget->find('\0') != std::string::npos) return Fail(PathError("stat", *absTarget, EINVAL));
  const std::string parentPath = path::Dir(*absTarget);
  std::string name = path::Base(*absTarget);
  auto parent = UniqueFd::Open(parentPath, O_PATH | O_DIRECTORY);
  if (!parent) {
    // The look-up of the target fails at its parent in the same way.
    const int err = ErrnoOf(parent.error());
    if (err == ENOENT) return Fail(ErrPathNotFound);
    return Fail(PathError("stat", *absTarget, err));
  }
  const std::string realRoot = resolved(*absRoot).value_or(*absRoot);
  auto realParent = resolvedLocation(parent->get(), parentPath);
  if (!realParent || !path::IsWithin(*realParent, realRoot)) return Fail(ErrOutsideUploadDir);

  // The look-up follows links: a link to a directory counts as a directory, and a link
  // whose target is gone is not found.
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(ErrPathNotFound);
    return Fail(PathError("stat", *absTarget, err));
  }
  return TreeTarget(std::move(*parent), std::move(name), std::move(*absTarget), S_ISDIR(st.st_mode));
}

Result<> RemoveTree(const TreeTarget& target) { return removeAllAt(target.parent_.get(), target.name_, target.path_); }

}  // namespace parcelry::storage
