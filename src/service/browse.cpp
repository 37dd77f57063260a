#include "service/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "util/path.h"
#include "util/timefmt.h"
#include "util/unique_fd.h"

namespace parcelry::service {

namespace {

// The location of `path` with every symbolic link resolved, or nullopt when it cannot
// be resolved (for instance because it does not exist).
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool hidden(std::string_view name) {
  return name.starts_with('.') || name.find("rename-") != std::string_view::npos || name.ends_with(".tmp");
}

}  // namespace

std::string cleanRelPath(const std::string& relPath) {
  std::string cleaned = path::Clean(relPath);
  return cleaned == "." ? "" : cleaned;
}

Result<BrowseResult> BrowseDir(const std::string& uploadDir, const std::string& relPath) {
  const std::string cleaned = cleanRelPath(relPath);
  if (cleaned.starts_with("..")) return Fail(Error::New(kEscapeMessage));

  auto root = path::Abs(uploadDir);
  if (!root) return Fail(Wrap("failed to resolve upload dir", root.error()));
  auto target = path::Abs(cleaned.empty() ? *root : *root + "/" + cleaned);
  if (!target) return Fail(Wrap("failed to resolve target path", target.error()));

  if (!path::IsWithin(*target, *root)) return Fail(Error::New(kEscapeMessage));
  if (auto realTarget = resolved(*target)) {
    std::string realRoot = resolved(*root).value_or(*root);
    if (!path::IsWithin(*realTarget, realRoot)) return Fail(Error::New(kEscapeMessage));
  }

  BrowseResult result{.RelPath = cleaned, .Entries = {}};
  auto fd = UniqueFd::Open(*target, O_RDONLY);
  if (!fd) {
    if (ErrnoOf(fd.error()) == ENOENT) return result;
    return Fail(Wrap("failed to read directory", fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Wrap("failed to read directory", PathError("readdirent", *target, ENOTDIR)));
  }
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return Fail(Wrap("failed to read directory", PathError("readdirent", *target, errno)));
  fd->release();  // owned by `dir` from here
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Fail(Wrap("failed to read directory", PathError("readdirent", *target, readErr)));
  std::sort(names.begin(), names.end());

  result.Entries.reserve(names.size());
  for (const auto& name : names) {
    struct stat entry;
    if (::lstat((*target + "/" + name).c_str(), &entry) != 0) continue;
    if (hidden(name)) continue;
    const bool isDir = S_ISDIR(entry.st_mode);
    if (cleaned.empty() && !isDir) continue;
    result.Entries.push_back(DirEntry{.Name = name,
                                      .IsDir = isDir,
                                      .SizeBytes = isDir ? 0 : static_cast<int64_t>(entry.st_size),
                                      .UpdatedAt = FormatRFC3339UTC(entry.st_mtim.tv_sec)});
  }
  return result;
}

}  // namespace parcelry::service
