// libFuzzer target for the path cleaners: the router's CleanPath, the file browser's
// cleanRelPath and BrowseDir. The whole input is one path, as a request would carry it
// after decoding (any bytes, NUL included).
//
// CleanPath must give an absolute path with no empty, "." or ".." element (a trailing
// slash aside) and be idempotent, so that the router's 301 never loops.
// cleanRelPath must be idempotent and never leave a ".." element except as a leading
// run. BrowseDir runs against a real upload directory holding a subfolder, a link into
// it and a link out of it; whatever it accepts must, as the kernel resolves it (up to
// the first NUL), lie inside the upload directory, and it must never list the
// directory outside.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/mux.h"
#include "service/browse.h"
#include "util/path.h"

namespace {

std::string uploadDir;
std::string realUploadDir;

bool hasBadElement(std::string_view path, bool allowLeadingDotDot) {
  bool leading = true;
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    bool last = end == path.size();
    if (element == "..") {
      if (!(allowLeadingDotDot && leading)) return true;
    } else {
      leading = false;
      if (element == ".") return true;
      if (element.empty() && !last) return true;  // "//" somewhere
    }
    start = end + 1;
  }
  return false;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "parcelry-path-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  fs::path root(pattern);
  fs::create_directories(root / "outside");
  fs::create_directories(root / "upload" / "sub" / "deeper");
  fs::create_symlink("../outside", root / "upload" / "link-out");
  fs::create_symlink("sub", root / "upload" / "link-in");
  fs::create_symlink(root / "outside", root / "upload" / "sub" / "abs-out");
  std::FILE* secret = std::fopen((root / "outside" / "secret.zip").c_str(), "w");
  if (secret == nullptr) __builtin_trap();
  std::fclose(secret);
  uploadDir = (root / "upload").string();
  realUploadDir = realPath(uploadDir);
  static std::string made = root.string();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::string routed = parcelry::http::CleanPath(input);
  if (!routed.starts_with('/')) __builtin_trap();
  if (hasBadElement(routed, false)) __builtin_trap();
  if (parcelry::http::CleanPath(routed) != routed) __builtin_trap();

  std::string rel = parcelry::service::cleanRelPath(input);
  if (parcelry::service::cleanRelPath(rel) != rel && !(rel.empty() && parcelry::service::cleanRelPath(rel).empty())) {
    __builtin_trap();
  }
  if (hasBadElement(rel, !rel.starts_with('/'))) __builtin_trap();

  auto listed = parcelry::service::BrowseDir(parcelry::storage::FileTree(uploadDir), input);
  if (!listed) return 0;
  if (listed->RelPath != rel) __builtin_trap();
  std::string target = realPath(uploadDir + "/" + listed->RelPath);
  if (!target.empty() && !parcelry::path::IsWithin(target, realUploadDir)) __builtin_trap();
  for (const auto& entry : listed->Entries) {
    if (entry.Name == "secret.zip") __builtin_trap();
  }
  return 0;
}
