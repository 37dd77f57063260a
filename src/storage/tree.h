// The upload directory as a tree of files, beside the objects that LocalBackend keeps in
// it: the figures of the health report (the file system that holds the directory, the
// totals of everything under it), one level of the tree for the admin file browser, and
// the removal of a file or a whole sub-tree for the admin console. With LocalBackend
// this is the only code that reads directories or removes files in the upload
// directory; callers above the storage layer know no file-system calls.
//
// Every function takes the upload directory as configured (a relative one is resolved
// from the working directory at each call) and works whether or not a backend could be
// created. A path relative to the upload directory never leads out of it: not
// lexically, and not through a symbolic link on the way.
//
// Stateless; every function may run on any number of threads at once. TreeTarget owns
// one descriptor; it is move-only and closes it when destroyed.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace parcelry::storage {

// The path leads out of the upload directory, lexically or through a symbolic link.
inline const Error ErrOutsideUploadDir = Error::New("invalid path: must not escape upload directory");
// Nothing exists at the path (a symbolic link whose target is gone included).
inline const Error ErrPathNotFound = Error::New("path not found");
// The path names the upload directory itself, which is never removed.
inline const Error ErrUploadRoot = Error::New("cannot delete the upload root directory");
// The upload directory could not be made absolute (the working directory is gone).
inline const Error ErrUploadDirUnresolved = Error::New("failed to resolve upload dir");

// The file system that holds the upload directory.
struct DiskInfo {
  std::string MountPath;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // blocks not available to ordinary users
  uint64_t FreeBytes = 0;  // blocks available to ordinary users
  std::string UsedPct;     // "42.17%"; "" in the fallback value
};

// The totals of the files under the upload directory.
struct UploadDirInfo {
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
};

// statfs of the nearest existing ancestor of `path` (made absolute and cleaned); the
// fallback (path as given, zeros, empty percentage) when nothing can be measured.
// Never fails.
DiskInfo getDiskInfo(const std::string& path);

// The bytes free to ordinary users on the file system that holds `dir` (statfs of
// `dir` itself), or nullopt when they cannot be told. The one free-space probe: the
// capacity keeper's floor and the health report's figures read the same blocks.
std::optional<int64_t> FreeBytes(const std::string& dir);

// Depth-first walk of `dir` in lexical order without following symbolic links: every
// entry that is not a directory counts once with its own size. Unreadable entries are
// skipped with everything below them. Never fails: a missing directory gives zeros.
UploadDirInfo getUploadDirInfo(const std::string& dir);

// One entry of a directory, as lstat(2) sees it.
struct TreeEntry {
  std::string name;
  bool isDir = false;     // a symbolic link is never a directory
  int64_t sizeBytes = 0;  // a link's own size; whatever the file system says for a directory
  std::time_t modTime = 0;
};

// The entries of the directory `relPath` (already cleaned; "" for the upload directory
// itself) in ascending byte order of their names; an entry that vanishes while being
// listed is left out. A missing directory gives an empty list. Errors:
// ErrOutsideUploadDir itself; "failed to resolve upload dir: %w", "failed to resolve
// target path: %w", "failed to read directory: %w" (a target that is no directory
// included).
[[nodiscard]] Result<std::vector<TreeEntry>> ListDir(const std::string& uploadDir, const std::string& relPath);

// A file or directory inside the upload directory, found by FindTreeTarget and removed
// by RemoveTree. It holds its parent directory open, so a symbolic link swapped in on
// the way after the look-up cannot redirect the removal.
class TreeTarget {
 public:
  TreeTarget(UniqueFd parent, std::string name, std::string path, bool isDir)
      : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)), isDir_(isDir) {}

  // The absolute path, as error texts show it.
  const std::string& path() const { return path_; }
  // Whether the look-up (which follows a final symbolic link) found a directory.
  bool isDir() const { return isDir_; }

 private:
  friend Result<> RemoveTree(const TreeTarget& target);
  UniqueFd parent_;
  std::string name_;
  std::string path_;
  bool isDir_;
};

// Looks up `relPath` below the upload directory for removal. The path is cleaned; a
// leading "/" does not make it absolute ("/a" names <upload dir>/a). Errors:
// ErrOutsideUploadDir, ErrUploadRoot, ErrPathNotFound and ErrUploadDirUnresolved
// themselves; otherwise "stat <absolute path>: <reason>".
[[nodiscard]] Result<TreeTarget> FindTreeTarget(const std::string& uploadDir, const std::string& relPath);

// Removes the target and, when it is a directory, everything below it first. Symbolic
// links are removed as links and never followed. Something already gone counts as
// removed. On failure the first error ("unlinkat <path>: <reason>", "openat ...",
// "readdirent ...") is returned and whatever could not be removed stays.
[[nodiscard]] Result<> RemoveTree(const TreeTarget& target);

// The tree of one upload directory as a backend offers it (Backend::Tree): the
// functions above bound to the directory.
class FileTree {
 public:
  explicit FileTree(std::string root) : root_(std::move(root)) {}

  // The upload directory as configured.
  const std::string& root() const { return root_; }
  [[nodiscard]] Result<std::vector<TreeEntry>> List(const std::string& relPath) const {
    return ListDir(root_, relPath);
  }
  [[nodiscard]] Result<TreeTarget> Find(const std::string& relPath) const { return FindTreeTarget(root_, relPath); }
  [[nodiscard]] Result<> Remove(const TreeTarget& target) const { return RemoveTree(target); }
  UploadDirInfo Totals() const { return getUploadDirInfo(root_); }

 private:
  const std::string root_;
};

}  // namespace parcelry::storage
