/*
 * Rewrites slash-separated paths as text, without resolving symbolic links. Abs, Dir and Join
 * build or cut a string and pass it through Clean, while Base and IsWithin take the text as given.
 * Only Abs queries the system, so only it can fail.
 */
#include "util/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace parcelry::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one: "../../a" stays whole, while "a/../b"
      // pops "a" and gives "b". In a rooted path with nothing to pop, ".." is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Wrap("getwd", Error::FromErrno(errno)));
  return Join(buf, path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; without it the empty rest would become ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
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

bool IsWithin(std::string_view target, std::string_view root) {
  if (target == root) return true;
  std::string rootSlash(root);
  // The closing slash keeps root "/a" from matching "/ab"; root "/" already ends in one.
  if (!rootSlash.ends_with('/')) rootSlash += '/';
  return (std::string(target) + "/").starts_with(rootSlash);
}

}  // namespace parcelry::path
