// libFuzzer target for the admin console's delete call (DELETE /admin/api/delete). The
// whole input is the value of the `path` query parameter as a client sends it (still
// percent-encoded), and the request goes through the real routes and access guard with
// a logged-in session.
//
// The tree, made once per process: an outside directory holding a sentinel file and a
// folder, and an upload directory holding files, a subfolder, a link into it, links to
// the outside directory (relative and absolute) and a link to the sentinel. After every
// request:
//   - the outside directory, its folder and the sentinel are the same files as before,
//     the sentinel with its content, and the upload directory itself is still there;
//   - whatever disappeared from the upload directory is the named target or lies below
//     it, where the target is the named entry in its parent directory as the kernel
//     resolves that parent; a cleaned path that still holds a NUL byte names nothing,
//     so nothing may disappear;
//   - a 200 answer means the target is gone; any other answer means nothing was removed.
// Removed entries are put back before the next input.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/handler.h"
#include "admin/session.h"
#include "http/mux.h"
#include "http/query.h"
#include "log/logger.h"
#include "service/parcelry.h"
#include "support/local_service.h"
#include "support/recorder.h"
#include "util/error.h"
#include "util/path.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { kDir, kFile, kLink };

// One entry of the upload directory, relative to it; parents come before children.
struct Entry {
  const char* rel;
  Kind kind;
  std::string target;  // links: where they point
};

struct Fixture {
  std::string root;        // the temporary directory holding both trees
  std::string uploadDir;   // root/upload
  std::string outsideDir;  // root/outside
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, struct stat>> outside;  // path, identity at start
  std::string sessionCookie;

  parcelry::UniqueFd logSink;
  std::unique_ptr<parcelry::log::Logger> logger;
  std::unique_ptr<parcelry::service::ParcelryService> svc;
  std::unique_ptr<parcelry::admin::Handler> console;
  parcelry::http::ServeMux mux;
};

Fixture* fixture = nullptr;
constexpr std::string_view kSentinel = "sentinel: must survive every deletion\n";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "delete_fuzz: %s: %s\n", what, parcelry::Quote(detail).c_str());
  __builtin_trap();
}

void writeFile(const std::string& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) fail("cannot create", path);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Recreates every entry of the upload directory that is missing.
void restore() {
  for (const auto& e : fixture->entries) {
    const std::string path = fixture->uploadDir + "/" + e.rel;
    if (exists(path)) continue;
    switch (e.kind) {
      case Kind::kDir:
        if (::mkdir(path.c_str(), 0755) != 0) fail("cannot make directory", path);
        break;
      case Kind::kFile: writeFile(path, e.rel); break;
      case Kind::kLink:
        if (::symlink(e.target.c_str(), path.c_str()) != 0) fail("cannot make link", path);
        break;
    }
  }
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The absolute location the handler may remove for the parameter `rel`: the path
// cleaned lexically (so "x/.." drops x whatever it holds), its parent then resolved as
// the kernel does. Empty when it names nothing: the upload directory itself, a NUL byte
// left after cleaning, a parent that does not exist.
std::string expectedTarget(const std::string& rel) {
  const std::string clean = parcelry::path::Clean(fixture->uploadDir + "/" + parcelry::path::Clean("/" + rel));
  if (clean == fixture->uploadDir || clean.find('\0') != std::string::npos) return {};
  const std::string parent = realPath(parcelry::path::Dir(clean));
  if (parent.empty()) return {};
  return parent + "/" + parcelry::path::Base(clean);
}

void checkOutside() {
  for (const auto& [path, before] : fixture->outside) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) fail("removed outside the upload directory", path);
    if (st.st_ino != before.st_ino || st.st_dev != before.st_dev || st.st_mode != before.st_mode) {
      fail("replaced outside the upload directory", path);
    }
  }
  std::string content(kSentinel.size() + 1, '\0');
  std::FILE* f = std::fopen((fixture->outsideDir + "/sentinel.txt").c_str(), "r");
  if (f == nullptr) fail("sentinel unreadable", fixture->outsideDir);
  content.resize(std::fread(content.data(), 1, content.size(), f));
  std::fclose(f);
  if (content != kSentinel) fail("sentinel changed", content);
  struct stat st;
  if (::lstat(fixture->uploadDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail("upload directory removed", fixture->uploadDir);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when the machine has /dev/shm: every input touches the tree a few
  // dozen times, and a busy disk must not turn that into a timeout.
  std::error_code ec;
  const fs::path base = ::access("/dev/shm", W_OK | X_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
  std::string pattern = (base / "parcelry-delete-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  fixture = new Fixture;
  fixture->root = realPath(pattern);
  fixture->uploadDir = fixture->root + "/upload";
  fixture->outsideDir = fixture->root + "/outside";
  fs::create_directories(fixture->outsideDir + "/folder");
  writeFile(fixture->outsideDir + "/sentinel.txt", kSentinel);
  writeFile(fixture->outsideDir + "/folder/kept.zip", "kept");
  fs::create_directories(fixture->uploadDir);
  for (const char* rel : {"", "/outside", "/outside/folder", "/outside/folder/kept.zip", "/outside/sentinel.txt"}) {
    struct stat st;
    const std::string path = fixture->root + rel;
    if (::lstat(path.c_str(), &st) != 0) fail("cannot stat", path);
    fixture->outside.emplace_back(path, st);
  }
  fixture->entries = {
      {"a.zip", Kind::kFile, ""},
      {"b.zip", Kind::kFile, ""},
      {"sub", Kind::kDir, ""},
      {"sub/c.zip", Kind::kFile, ""},
      {"sub/deeper", Kind::kDir, ""},
      {"sub/deeper/d.zip", Kind::kFile, ""},
      {"sub/abs-out", Kind::kLink, fixture->outsideDir},
      {"link", Kind::kLink, "../outside"},
      {"link-in", Kind::kLink, "sub"},
      {"sentinel-link", Kind::kLink, fixture->outsideDir + "/sentinel.txt"},
  };
  restore();

  // Records go nowhere: millions of them would only fill memory.
  auto sink = parcelry::UniqueFd::Open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!sink) __builtin_trap();
  fixture->logSink = std::move(*sink);
  fixture->logger = std::make_unique<parcelry::log::Logger>(parcelry::log::Level::kInfo, fixture->logSink.get());
  fixture->svc = parcelry::testing::NewLocalService(fixture->uploadDir, *fixture->logger);
  fixture->console =
      parcelry::admin::NewHandler("admin", "password", "api-key", "node-1", *fixture->svc, *fixture->logger,
                                  /*loginFailuresPerMinute=*/0);
  fixture->console->RegisterRoutes(fixture->mux);
  auto token = parcelry::admin::CreateSession();
  if (!token) __builtin_trap();
  fixture->sessionCookie = std::string(parcelry::admin::kSessionCookie) + "=" + *token;

  static std::string made = fixture->root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(made, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string rawValue(reinterpret_cast<const char*>(data), size);
  const std::string rawQuery = "path=" + rawValue;
  const std::string rel = parcelry::http::ParseQuery(rawQuery).Get("path");

  std::vector<bool> before;
  for (const auto& e : fixture->entries) before.push_back(exists(fixture->uploadDir + "/" + e.rel));
  const std::string target = expectedTarget(rel);

  parcelry::testing::TestRequest req("DELETE", "/admin/api/delete?" + rawQuery);
  req.request.header.Set("Cookie", fixture->sessionCookie);
  parcelry::testing::ResponseRecorder rec;
  fixture->mux.ServeHTTP(rec, req.request);
  if (rec.status() == 401 || rec.status() == 403 || rec.status() == 302) fail("guard refused the session", rec.body());

  checkOutside();
  bool removedAny = false;
  for (size_t i = 0; i < fixture->entries.size(); ++i) {
    const std::string path = fixture->uploadDir + "/" + fixture->entries[i].rel;
    if (!before[i] || exists(path)) continue;
    removedAny = true;
    if (target.empty() || !within(path, target)) fail("removed what was not named", path + " for " + rel);
  }
  if (rec.status() == 200) {
    if (target.empty() || exists(target)) fail("answered 200 but the target stays", rel + ": " + rec.body());
  } else if (removedAny) {
    fail("removed something but answered an error", rel + ": " + rec.body());
  }
  restore();
  return 0;
}
