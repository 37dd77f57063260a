#include "util/filepath.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace parcelry::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    elements.push_back(element);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, slash + 1));
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }

  // Make sure the parent exists, then create this element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing separators
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;  // the last element
  if (start > 1) {
    std::string parent = path.substr(0, start - 1);
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "dir/." and the like: the directory may exist although mkdir refused the name,
    // and a concurrent creator may have won the race.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace parcelry::filepath
