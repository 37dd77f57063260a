#include "admin/handler.h"

#include <charconv>
#include <optional>

#include "admin/session.h"
#include "http/json_answer.h"
#include "http/multipart.h"
#include "http/query.h"
#include "service/browse.h"
#include "storage/backend.h"
#include "storage/tree.h"
#include "util/io.h"
#include "util/json.h"
#include "util/secret_compare.h"
#include "util/timefmt.h"
#include "util/utf8.h"
#include "web/assets.h"

namespace parcelry::admin {

namespace {

constexpr std::string_view kFilesPrefix = "/admin/api/files/";
// Archives listed per page of /admin/api/objects unless asked otherwise, and at most.
constexpr int64_t kObjectsPageSize = 100;
constexpr int64_t kMaxObjectsPageSize = 1000;
constexpr std::string_view kAPIPrefix = "/admin/api/";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
// The program's version (the project's, set by the build).
constexpr std::string_view kVersion = PARCELRY_VERSION;

// The console's JSON answers go through http::WriteJSON: objects built from a map list
// their members in ascending key order, records in their declared order.

// {"error": message}
void writeError(http::ResponseWriter& w, int code, std::string_view message) {
  http::WriteJSON(w, code,
                  [message](json::Writer& out) { out.BeginObject().Key("error").String(message).EndObject(); });
}

// The console's calls that answer errors of the layers below.
enum class Call {
  kDeleteObject,  // DELETE /admin/api/files/<key>
  kDeletePath,    // DELETE /admin/api/delete?path=, looking the path up
};

struct ErrorAnswer {
  int status;
  std::string message;
};

// The console's one table from errors to answers. The operator sees the error's text
// wherever the failure is not a plain refusal (an invalid key included); rows are tried
// in order, so an error that carries two sentinels gets the first row naming one.
ErrorAnswer answerFor(Call call, const Error& err) {
  switch (call) {
    case Call::kDeleteObject:
      if (Is(err, service::ErrMissingCacheKey)) return {400, service::ErrMissingCacheKey.Message()};
      if (Is(err, storage::ErrNotFound)) return {404, "file not found"};
      return {500, err.Message()};
    case Call::kDeletePath:
      if (Is(err, storage::ErrUploadDirUnresolved)) return {500, "internal error"};
      if (Is(err, storage::ErrOutsideUploadDir)) return {400, storage::ErrOutsideUploadDir.Message()};
      if (Is(err, storage::ErrUploadRoot)) return {400, storage::ErrUploadRoot.Message()};
      if (Is(err, storage::ErrPathNotFound)) return {404, storage::ErrPathNotFound.Message()};
      return {500, err.Message()};
  }
  return {500, err.Message()};
}

void encodeFileInfo(json::Writer& out, const service::FileInfo& info) {
  // clang-format off
  out.BeginObject()
      .Key("cache_key").String(info.CacheKey)
      .Key("object_path").String(info.ObjectPath)
      .Key("size_bytes").Int(info.SizeBytes)
      .Key("updated_at").String(info.UpdatedAt)
      .EndObject();
  // clang-format on
}

void encodeBrowseResult(json::Writer& out, const service::BrowseResult& result) {
  out.BeginObject().Key("rel_path").String(result.RelPath).Key("entries").BeginArray();
  for (const auto& entry : result.Entries) {
    // clang-format off
    out.BeginObject()
        .Key("name").String(entry.Name)
        .Key("is_dir").Bool(entry.IsDir)
        .Key("size_bytes").Int(entry.SizeBytes)
        .Key("updated_at").String(entry.UpdatedAt)
        .EndObject();
    // clang-format on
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
  auto body = ReadAll(r.wholeBody(), kMaxLoginBodyBytes);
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

}  // namespace

Handler::Handler(std::string username, std::string password, std::string apiKey, std::string serverID,
                 service::ParcelryService& svc, log::Logger& logger, int64_t loginFailuresPerMinute,
                 const metrics::Recorder* stats)
    : username_(std::move(username)),
      password_(std::move(password)),
      apiKey_(std::move(apiKey)),
      serverID_(std::move(serverID)),
      svc_(svc),
      logger_(logger),
      brake_(loginFailuresPerMinute),
      ownStats_(stats != nullptr ? nullptr : std::make_unique<metrics::Recorder>(false, "", nullptr)),
      stats_(stats != nullptr ? *stats : *ownStats_) {}

std::unique_ptr<Handler> NewHandler(std::string username, std::string password, std::string apiKey,
                                    std::string serverID, service::ParcelryService& svc, log::Logger& logger,
                                    int64_t loginFailuresPerMinute, const metrics::Recorder* stats) {
  return std::make_unique<Handler>(std::move(username), std::move(password), std::move(apiKey), std::move(serverID),
                                   svc, logger, loginFailuresPerMinute, stats);
}

void Handler::RegisterRoutes(http::ServeMux& mux) {
  auto bind = [this](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  mux.Handle("/admin/login", bind(&Handler::handleLogin));
  mux.Handle("/admin/logout", bind(&Handler::handleLogout));
  mux.Handle("/admin/", requireAuth(bind(&Handler::handleDashboard)));
  mux.Handle("/admin/api/health", requireAuth(bind(&Handler::apiHealth)));
  mux.Handle("/admin/api/info", requireAuth(bind(&Handler::apiInfo)));
  mux.Handle("/admin/api/files/", requireAuth(bind(&Handler::apiFiles)));
  mux.Handle("/admin/api/objects", requireAuth(bind(&Handler::apiObjects)));
  mux.Handle("/admin/api/stats", requireAuth(bind(&Handler::apiStats)));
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
void Handler::apiHealth(http::ResponseWriter& w, http::Request&) { http::WriteJSON(w, 200, svc_.Health()); }

void Handler::apiInfo(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  // Members in ascending key order.
  http::WriteJSON(w, 200, [this](json::Writer& out) {
    out.BeginObject().Key("server_id").String(serverID_).Key("version").String(kVersion).EndObject();
  });
}

// GET /admin/api/objects?offset=&limit=&q=&sort=: one page of the stored archives from
// the object index, with the totals the console's capacity bar shows.
void Handler::apiObjects(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  const auto query = http::Query(r);
  // A count parameter: absent or empty gives `fallback`; else decimal digits only.
  auto count = [&](const char* name, int64_t fallback) -> std::optional<int64_t> {
    const std::string text = query.Get(name);
    if (text.empty()) return fallback;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
  };
  service::ObjectQuery page;
  auto offset = count("offset", 0);
  if (!offset) {
    writeError(w, 400, "invalid offset");
    return;
  }
  auto limit = count("limit", kObjectsPageSize);
  if (!limit || *limit < 1 || *limit > kMaxObjectsPageSize) {
    writeError(w, 400, "invalid limit");
    return;
  }
  if (!service::ParseObjectSort(query.Get("sort"), page)) {
    writeError(w, 400, "invalid sort");
    return;
  }
  page.offset = *offset;
  page.limit = *limit;
  page.filter = query.Get("q");
  const service::ObjectPage found = svc_.ListObjects(page);
  // Marks from the last verification pass, when one left a report.
  const auto verified = svc_.LastVerifyReport();
  const int64_t cap = svc_.Limits().maxSizeBytes;
  auto time = [](int64_t nanos) { return FormatRFC3339UTC(nanos / 1'000'000'000); };
  // clang-format off
  http::WriteJSON(w, 200, [&](json::Writer& out) {
    out.BeginObject()
        .Key("total").Int(found.matched)
        .Key("total_bytes").Int(found.totalBytes)
        .Key("max_size_bytes").Int(cap);
    if (verified) out.Key("verified_at").String(verified->verifiedAt);
    out.Key("objects").BeginArray();
    for (const auto& object : found.objects) {
      out.BeginObject()
          .Key("cache_key").String(object.key.shown())
          .Key("size_bytes").Int(object.version.sizeBytes)
          .Key("updated_at").String(time(object.version.modifiedNs))
          .Key("last_access").String(time(storage::LastUseNs(object.version)));
      if (verified && verified->Marks(object.key, object.version)) out.Key("corrupt").Bool(true);
      out.EndObject();
    }
    out.EndArray().EndObject();
  });
  // clang-format on
}

// GET /admin/api/stats: the last hour of per-minute transfer statistics, oldest first,
// for the console's charts.
void Handler::apiStats(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  const auto hour = stats_.LastHour();
  auto optional = [](json::Writer& out, const std::optional<double>& value) {
    if (value) {
      out.Double(*value);
    } else {
      out.Null();
    }
  };
  // clang-format off
  http::WriteJSON(w, 200, [&](json::Writer& out) {
    out.BeginObject().Key("interval_sec").Int(60).Key("samples").BeginArray();
    for (const auto& m : hour) {
      out.BeginObject()
          .Key("start").String(FormatRFC3339UTC(m.startSec))
          .Key("uploads").Int(m.uploads)
          .Key("downloads").Int(m.downloads)
          .Key("upload_bytes").Int(m.uploadBytes)
          .Key("download_bytes").Int(m.downloadBytes)
          .Key("hits").Int(m.hits)
          .Key("misses").Int(m.misses)
          .Key("p50_ms");
      optional(out, m.p50Ms);
      out.Key("p95_ms");
      optional(out, m.p95Ms);
      out.EndObject();
    }
    out.EndArray().EndObject();
  });
  // clang-format on
}

void Handler::apiFiles(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kFilesPrefix)) rest.remove_prefix(kFilesPrefix.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::string key(rest.substr(0, rest.find('/')));
  if (key.empty()) {
    writeError(w, 400, "missing cache_key");
    return;
  }

  // Key errors take the same way as the service's own errors.
  const auto parsed = service::validateStorageRequest(service::StorageRequest{key});
  if (r.method == "GET") {
    auto files =
        parsed ? svc_.ListFiles(r.ctx(), *parsed) : Result<std::vector<service::FileInfo>>(Fail(parsed.error()));
    if (!files) {
      logger_.Error("admin list files failed", {log::String("cache_key", key), log::Err(files.error())});
      writeError(w, 500, "internal error");
      return;
    }
    // Members in ascending key order.
    http::WriteJSON(w, 200, [&](json::Writer& out) {
      out.BeginObject().Key("cache_key").String(key).Key("file_count").Int(static_cast<int64_t>(files->size()));
      out.Key("files").BeginArray();
      for (const auto& info : *files) encodeFileInfo(out, info);
      out.EndArray().Key("server_id").String(serverID_).EndObject();
    });
    return;
  }

  if (r.method == "DELETE") {
    auto deleted = parsed ? svc_.DeleteFile(r.ctx(), *parsed) : Result<>(Fail(parsed.error()));
    if (deleted) {
      http::WriteJSON(w, 200, [&](json::Writer& out) {
        out.BeginObject().Key("cache_key").String(key).Key("message").String("file deleted").EndObject();
      });
      return;
    }
    const ErrorAnswer answer = answerFor(Call::kDeleteObject, deleted.error());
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
  http::WriteJSON(w, 200, [&](json::Writer& out) { encodeBrowseResult(out, *result); });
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
  auto target = svc_.FindPath(relPath);
  if (!target) {
    const ErrorAnswer answer = answerFor(Call::kDeletePath, target.error());
    writeError(w, answer.status, answer.message);
    return;
  }
  const std::string kind = target->isDir() ? "directory" : "file";
  if (auto removed = svc_.RemovePath(*target); !removed) {
    logger_.Error("admin delete failed", {log::String("path", relPath), log::Err(removed.error())});
    writeError(w, 500, removed.error().Message());
    return;
  }
  logger_.Info("admin deleted", {log::String("path", relPath), log::String("kind", kind)});
  http::WriteJSON(w, 200, [&](json::Writer& out) {
    out.BeginObject().Key("message").String(kind + " deleted").Key("path").String(relPath).EndObject();
  });
}

}  // namespace parcelry::admin
