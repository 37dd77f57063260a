#include "admin/handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "admin/session.h"
#include "handler/errors.h"
#include "handler/response.h"
#include "http/multipart.h"
#include "http/query.h"
#include "service/browse.h"
#include "storage/backend.h"
#include "util/io.h"
#include "util/json.h"
#include "util/path.h"
#include "util/secret_compare.h"
#include "util/unique_fd.h"
#include "util/utf8.h"
#include "web/assets.h"

namespace parcelry::admin {

namespace {

constexpr std::string_view kFilesPrefix = "/admin/api/files/";
constexpr std::string_view kAPIPrefix = "/admin/api/";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// Writes `encode`'s value as the answer: Content-Type "application/json", status
// `code`, compact JSON with < > & escaped, one line feed. Objects built from a map
// list their members in ascending key order; records in their declared order. A
// failure while writing the body (the client went away) is ignored.
void writeJSON(http::ResponseWriter& w, int code, const handler::JSONEncoder& encode) {
  handler::WriteJSON(w, code, encode);
}

// {"error": message}
void writeError(http::ResponseWriter& w, int code, std::string_view message) {
  writeJSON(w, code, [message](json::Writer& out) { out.BeginObject().Key("error").String(message).EndObject(); });
}

void encodeFileInfo(json::Writer& out, const service::FileInfo& info) {
  out.BeginObject()
      .Key("cache_key").String(info.CacheKey)
      .Key("object_path").String(info.ObjectPath)
      .Key("size_bytes").Int(info.SizeBytes)
      .Key("updated_at").String(info.UpdatedAt)
      .EndObject();
}

void encodeBrowseResult(json::Writer& out, const service::BrowseResult& result) {
  out.BeginObject().Key("rel_path").String(result.RelPath).Key("entries").BeginArray();
  for (const auto& entry : result.Entries) {
    out.BeginObject()
        .Key("name").String(entry.Name)
        .Key("is_dir").Bool(entry.IsDir)
        .Key("size_bytes").Int(entry.SizeBytes)
        .Key("updated_at").String(entry.UpdatedAt)
        .EndObject();
  }
  out.EndArray().EndObject();
}

// The values of a URL-encoded or multipart/form-data request body, or nullopt when the
// body is over kMaxLoginBodyBytes: by its Content-Length whatever its type, or, for
// the two form types, by what a chunked body delivers. Otherwise anything else (no or
// another Content-Type, a body that cannot be read, a malformed multipart body) gives
// no values; the caller then falls back to the query. File parts are not form values.
std::optional<http::Values> bodyForm(http::Request& r) {
  if (r.contentLength > static_cast<int64_t>(kMaxLoginBodyBytes)) return std::nullopt;
  auto media = http::ParseMediaType(r.header.Get("Content-Type"));
  if (!media) return http::Values{};
  const bool urlEncoded = media->type == "application/x-www-form-urlencoded";
  const bool multipart = media->type == "multipart/form-data";
  if (!urlEncoded && !multipart) return http::Values{};

  // An endless chunked body costs no more than the limit: reading stops past it.
  auto body = ReadAll(r.body(), kMaxLoginBodyBytes);
  if (!body) {
    if (Is(body.error(), ErrStreamTooLong)) return std::nullopt;
    return http::Values{};
  }
  if (urlEncoded) return http::ParseQuery(*body);

  auto boundary = http::BoundaryFromContentType(r.header.Get("Content-Type"), /*allowMixed=*/false);
  if (!boundary) return http::Values{};
  StringReader source(std::move(*body));
  http::MultipartReader reader(source, *boundary);
  http::Values values;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return http::Values{};
    if (*part == nullptr) return values;
    std::string name = (*part)->FormName();
    if (name.empty() || !(*part)->FileName().empty()) continue;
    auto value = ReadAll(**part, kMaxLoginBodyBytes);
    if (!value) return http::Values{};
    values.Add(std::move(name), std::move(*value));
  }
}

// The user name as the login records show it: cut to kMaxLoggedUsernameBytes bytes
// (perhaps inside a UTF-8 sequence; the logger escapes what is left) followed by "...".
std::string loggedUsername(const std::string& username) {
  if (username.size() <= kMaxLoggedUsernameBytes) return username;
  return username.substr(0, kMaxLoggedUsernameBytes) + "...";
}

// A login form value: the body's when the body has the name, else the query's, else "".
std::string formValue(const http::Values& body, const http::Values& query, std::string_view name) {
  return body.Has(name) ? body.Get(name) : query.Get(name);
}

// The location of the directory open at `fd` with every symbolic link resolved, as the
// kernel reports it; `fallback` resolved with realpath when /proc is unavailable.
std::optional<std::string> resolvedLocation(int fd, const std::string& fallback) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return std::string(buf, n);
  if (::realpath(fallback.c_str(), buf) != nullptr) return std::string(buf);
  return std::nullopt;
}

// Removes `name` in the directory `dirFd` and, when it is a directory, everything below
// it first. Symbolic links are removed as links and never followed: directories are
// opened with O_NOFOLLOW relative to their parent. Something already gone counts as
// removed. `shown` is the path used in error texts. On failure the first error is
// returned and whatever could not be removed stays.
Result<> removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  // Linux refuses unlink(2) of a directory with EISDIR; POSIX also allows EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return Fail(PathError("unlinkat", shown, unlinkErr));

  int opened;
  do opened = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all (a file that may not be unlinked, or one that replaced
    // the directory meanwhile): the unlink's refusal is the answer.
    if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError("unlinkat", shown, unlinkErr));
    return Fail(PathError("openat", shown, errno));
  }
  UniqueFd dir(opened);

  std::vector<std::string> names;
  {
    int listFd = ::dup(dir.get());
    if (listFd < 0) return Fail(PathError("readdirent", shown, errno));
    DIR* stream = ::fdopendir(listFd);
    if (stream == nullptr) {
      const int err = errno;
      ::close(listFd);
      return Fail(PathError("readdirent", shown, err));
    }
    ScopeGuard closeStream([stream] { ::closedir(stream); });
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    if (errno != 0) return Fail(PathError("readdirent", shown, errno));
  }

  std::optional<Error> firstErr;
  for (const auto& child : names) {
    auto removed = removeAllAt(dir.get(), child, shown + "/" + child);
    if (!removed && !firstErr) firstErr = removed.error();
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (firstErr) return Fail(*firstErr);
  return Fail(PathError("unlinkat", shown, errno));
}

}  // namespace

Handler::Handler(std::string username, std::string password, std::string apiKey, std::string serverID,
                 service::ParcelryService& svc, handler::Handler& fileHandler, log::Logger& logger,
                 int64_t loginFailuresPerMinute)
    : username_(std::move(username)),
      password_(std::move(password)),
      apiKey_(std::move(apiKey)),
      serverID_(std::move(serverID)),
      svc_(svc),
      fileHandler_(fileHandler),
      logger_(logger),
      brake_(loginFailuresPerMinute) {}

std::unique_ptr<Handler> NewHandler(std::string username, std::string password, std::string apiKey,
                                    std::string serverID, service::ParcelryService& svc,
                                    handler::Handler& fileHandler, log::Logger& logger,
                                    int64_t loginFailuresPerMinute) {
  return std::make_unique<Handler>(std::move(username), std::move(password), std::move(apiKey), std::move(serverID),
                                   svc, fileHandler, logger, loginFailuresPerMinute);
}

void Handler::RegisterRoutes(http::ServeMux& mux) {
  auto bind = [this](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  mux.Handle("/admin/login", bind(&Handler::handleLogin));
  mux.Handle("/admin/logout", bind(&Handler::handleLogout));
  mux.Handle("/admin/", requireAuth(bind(&Handler::handleDashboard)));
  mux.Handle("/admin/api/health", requireAuth(bind(&Handler::apiHealth)));
  mux.Handle("/admin/api/files/", requireAuth(bind(&Handler::apiFiles)));
  mux.Handle("/admin/api/browse", requireAuth(bind(&Handler::apiBrowse)));
  mux.Handle("/admin/api/delete", requireAuth(bind(&Handler::apiDelete)));
}

http::Handler Handler::requireAuth(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (ValidSession(getSessionToken(r))) {
      next(w, r);
      return;
    }
    const std::string key = r.header.Get("X-API-Key");
    if (!key.empty()) {
      if (ConstantTimeEqual(key, apiKey_)) {
        next(w, r);
        return;
      }
      writeError(w, 403, "invalid API key");
      return;
    }
    if (r.path.starts_with(kAPIPrefix)) {
      writeError(w, 401, "missing API key or session");
      return;
    }
    http::Redirect(w, r, "/admin/login", 302);
  };
}

void Handler::handleLogin(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    std::string page(web::LoginPage());
    const std::string_view box = http::Query(r).Get("error") == "1" ? web::kLoginErrorBox : std::string_view();
    if (auto at = page.find(web::kLoginErrorMarker); at != std::string::npos) {
      page.replace(at, web::kLoginErrorMarker.size(), box);
    }
    w.header().Set("Content-Type", std::string(kHTMLType));
    w.writeHeader(200);
    (void)w.write(page);  // a client that went away needs no answer
    return;
  }

  // A braked address is refused before its body is read or its credentials compared.
  const std::string address = ClientAddress(r.remoteAddr);
  if (const int64_t wait = brake_.RetryAfter(address); wait > 0) {
    logger_.Warn("admin login throttled", {log::String("remote_addr", address)});
    w.header().Set("Retry-After", std::to_string(wait));
    http::PlainError(w, "too many failed logins", 429);
    return;
  }
  auto fail = [&](const std::string& username) {
    brake_.RecordFailure(address);
    logger_.Warn("admin login failed", {log::String("username", loggedUsername(username))});
    http::Redirect(w, r, "/admin/login?error=1", 302);
  };

  const std::optional<http::Values> body = bodyForm(r);
  if (!body) {
    fail("");
    return;
  }
  const http::Values query = http::Query(r);
  const std::string username = formValue(*body, query, "username");
  const std::string password = formValue(*body, query, "password");
  // Both comparisons always run, so the answer time does not tell which one failed.
  const bool userOK = ConstantTimeEqual(username, username_);
  const bool passwordOK = ConstantTimeEqual(password, password_);
  if (!(userOK && passwordOK)) {
    fail(username);
    return;
  }

  auto token = CreateSession();
  if (!token) {
    http::PlainError(w, "internal error", 500);
    return;
  }
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + *token + "; Path=/admin; HttpOnly; SameSite=Lax");
  logger_.Info("admin login success", {log::String("username", loggedUsername(username))});
  http::Redirect(w, r, "/admin/", 302);
}

void Handler::handleLogout(http::ResponseWriter& w, http::Request& r) {
  DeleteSession(getSessionToken(r));
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/admin; Max-Age=0");
  http::Redirect(w, r, "/admin/login", 302);
}

void Handler::handleDashboard(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", std::string(kHTMLType));
  w.writeHeader(200);
  (void)w.write(web::DashboardPage());  // a client that went away needs no answer
}

// The health report of the public API, unchanged: same status, headers and body.
void Handler::apiHealth(http::ResponseWriter& w, http::Request& r) { fileHandler_.HandleHealth(w, r); }

void Handler::apiFiles(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kFilesPrefix)) rest.remove_prefix(kFilesPrefix.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::string key(rest.substr(0, rest.find('/')));
  if (key.empty()) {
    writeError(w, 400, "missing cache_key");
    return;
  }

  if (r.method == "GET") {
    auto files = svc_.ListFiles(r.ctx(), key);
    if (!files) {
      logger_.Error("admin list files failed", {log::String("cache_key", key), log::Err(files.error())});
      writeError(w, 500, "internal error");
      return;
    }
    // Members in ascending key order.
    writeJSON(w, 200, [&](json::Writer& out) {
      out.BeginObject().Key("cache_key").String(key).Key("file_count").Int(static_cast<int64_t>(files->size()));
      out.Key("files").BeginArray();
      for (const auto& info : *files) encodeFileInfo(out, info);
      out.EndArray().Key("server_id").String(serverID_).EndObject();
    });
    return;
  }

  if (r.method == "DELETE") {
    auto deleted = svc_.DeleteFile(r.ctx(), key);
    if (deleted) {
      writeJSON(w, 200, [&](json::Writer& out) {
        out.BeginObject().Key("cache_key").String(key).Key("message").String("file deleted").EndObject();
      });
      return;
    }
    const handler::ErrorAnswer answer = handler::AnswerFor(handler::ErrorRoute::kAdminDeleteObject, deleted.error());
    writeError(w, answer.status, answer.message);
    return;
  }

  writeError(w, 405, "method not allowed");
}

void Handler::apiBrowse(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  const std::string relPath = http::Query(r).Get("path");
  auto result = svc_.BrowseDir(relPath);
  if (!result) {
    logger_.Warn("browse dir failed", {log::String("path", relPath), log::Err(result.error())});
    writeError(w, 400, result.error().Message());
    return;
  }
  writeJSON(w, 200, [&](json::Writer& out) { encodeBrowseResult(out, *result); });
}

void Handler::apiDelete(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "DELETE") {
    writeError(w, 405, "method not allowed");
    return;
  }
  const std::string relPath = http::Query(r).Get("path");
  if (utf8::TrimSpace(relPath).empty()) {
    writeError(w, 400, "missing path parameter");
    return;
  }
  auto absRoot = path::Abs(svc_.LocalUploadDir());
  if (!absRoot) {
    writeError(w, 500, "internal error");
    return;
  }
  const std::string clean = path::Clean(relPath);
  if (clean.starts_with("..")) {
    writeError(w, 400, service::kEscapeMessage);
    return;
  }
  // A leading "/" of the parameter does not make it absolute: /a names <root>/a.
  auto absTarget = path::Abs(*absRoot + "/" + clean);
  if (!absTarget) {
    writeError(w, 500, "internal error");
    return;
  }
  if (*absTarget == *absRoot) {
    writeError(w, 400, "cannot delete the upload root directory");
    return;
  }
  if (!path::IsWithin(*absTarget, *absRoot)) {
    writeError(w, 400, service::kEscapeMessage);
    return;
  }

  // Containment with links resolved is checked on the directory that holds the target,
  // and everything after that works relative to that very directory, so a link swapped
  // in after the check cannot redirect the removal. The last element is never followed
  // for the check: a link there is removed as a link.
  // A NUL byte (sent as %00) ends a path for the kernel: "a.zip%00.bak" would look up,
  // and remove, a.zip. No file's name holds one, so the look-up fails as the kernel
  // fails for any name it cannot take.
  if (absTarget->find('\0') != std::string::npos) {
    writeError(w, 500, PathError("stat", *absTarget, EINVAL).Message());
    return;
  }
  const std::string parentPath = path::Dir(*absTarget);
  const std::string name = path::Base(*absTarget);
  auto parent = UniqueFd::Open(parentPath, O_PATH | O_DIRECTORY);
  if (!parent) {
    // The look-up of the target fails at its parent in the same way.
    const int err = ErrnoOf(parent.error());
    if (err == ENOENT) {
      writeError(w, 404, "path not found");
    } else {
      writeError(w, 500, PathError("stat", *absTarget, err).Message());
    }
    return;
  }
  char rootBuf[PATH_MAX];
  const std::string realRoot = ::realpath(absRoot->c_str(), rootBuf) != nullptr ? std::string(rootBuf) : *absRoot;
  auto realParent = resolvedLocation(parent->get(), parentPath);
  if (!realParent || !path::IsWithin(*realParent, realRoot)) {
    writeError(w, 400, service::kEscapeMessage);
    return;
  }

  // The look-up follows links: a link to a directory counts as a directory, and a link
  // whose target is gone is not found.
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, 0) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      writeError(w, 404, "path not found");
    } else {
      writeError(w, 500, PathError("stat", *absTarget, err).Message());
    }
    return;
  }
  const std::string kind = S_ISDIR(st.st_mode) ? "directory" : "file";

  auto removed = removeAllAt(parent->get(), name, *absTarget);
  if (!removed) {
    logger_.Error("admin delete failed", {log::String("path", relPath), log::Err(removed.error())});
    writeError(w, 500, removed.error().Message());
    return;
  }
  logger_.Info("admin deleted", {log::String("path", relPath), log::String("kind", kind)});
  writeJSON(w, 200, [&](json::Writer& out) {
    out.BeginObject().Key("message").String(kind + " deleted").Key("path").String(relPath).EndObject();
  });
}

}  // namespace parcelry::admin
