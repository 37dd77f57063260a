// The admin console over HTTP: the access guard, login and logout, the dashboard page
// and the JSON calls behind it, routed through the real ServeMux. Wire-level cases run
// the real Server on 127.0.0.1:0, so that Set-Cookie, Location and Content-Type are
// checked exactly as a browser receives them.
#include "admin/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "admin/session.h"
#include "support/keys.h"
#include "support/local_service.h"
#include "support/log_capture.h"
#include "support/raw_client.h"
#include "support/recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "web/assets.h"

namespace parcelry::admin {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::RawClient;
using testing::RawResponse;
using testing::ResponseRecorder;
using testing::TempDir;
using testing::TestRequest;
using testing::TestServer;

// Many request bodies and expected records below spell out these values, as in
// "username=admin&password=s3cret-pass". Changing a constant means changing those texts too.
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret-pass";
// The guard table's wrong key, "key-12", is this key without its last character, so a comparison
// that accepts a prefix would be noticed.
constexpr const char* kAPIKey = "key-123";
constexpr const char* kServerID = "node-7";
// The failure limit of the fixture's own handler. No test sends that handler more than seven
// failed logins, so none of them meets a 429 by accident; the brake tests build handlers with
// their own limits.
constexpr int64_t kLoginFailuresPerMinute = 30;
constexpr const char* kEscape = "invalid path: must not escape upload directory";
// 2024-03-05T14:07:09Z
constexpr time_t kMTime = 1709647629;

// The record from its "msg" member on, without an error record's stack trace.
std::string fromMsg(const std::string& line) {
  // What precedes "msg" is dropped so that the rest can be compared exactly. A record without
  // "msg" makes substr throw, which fails the test. The closing brace goes with the stack trace
  // and is put back.
  std::string out = line.substr(line.find("\"msg\""));
  if (auto st = out.find(",\"stacktrace\""); st != std::string::npos) out = out.substr(0, st) + "}";
  return out;
}

std::string levelOf(const std::string& line) {
  std::smatch m;
  // A record without a level gives an empty string, so the caller's comparison fails with a
  // readable message.
  return std::regex_search(line, m, std::regex(R"re("level":"(\w+)")re")) ? m[1].str() : "";
}

// AT_SYMLINK_NOFOLLOW stamps a link itself and not its target, which is what lets the dangling
// link of TreeTest have a time at all. The two entries are the access and the modification time,
// in this order.
void setMTime(const std::string& path) {
  timespec times[2] = {{kMTime, 0}, {kMTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The login page as served: the marker replaced by `box`.
std::string loginPage(std::string_view box) {
  std::string page(web::LoginPage());
  // Replaces the first marker and relies on the page holding one: without it, find returns npos
  // and replace throws.
  page.replace(page.find(web::kLoginErrorMarker), web::kLoginErrorMarker.size(), box);
  return page;
}

// Builds a handler on a real service over a temporary directory, with its log captured and its
// routes in a real ServeMux. Sessions live in `store`, which is no member of the fixture and so
// carries over from one test to the next. Members are destroyed in reverse order, so the handler
// goes before the service and the log it was built with.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uploads = tmp / "uploads";
    outside = tmp / "outside";
    fs::create_directories(uploads);
    fs::create_directories(outside);
    svc = testing::NewLocalService(uploads, logs.logger());
    console = NewHandler(kUser, kPassword, kAPIKey, kServerID, *svc, logs.logger(), kLoginFailuresPerMinute);
    console->RegisterRoutes(mux);
    // Sessions now age by `now`, so the tests can let one expire without waiting. The fixture's
    // handler keeps its own clock for the login brake.
    store.SetClock([this] { return now; });
  }
  void TearDown() override {
    // The store outlives this fixture, and the clock set in SetUp reads the fixture's `now`. Left
    // in place, it would read a destroyed object when a later test uses the store.
    store.SetClock([] { return std::chrono::steady_clock::now(); });
  }

  // A copy of what the recorder saw, because the recorder itself ends with serve().
  struct Sent {
    int status;
    http::Header header;
    std::string body;
  };

  // One request through the router; `headers` are "Name: value" lines.
  Sent serve(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = "") {
    TestRequest req(std::move(method), std::move(target), std::move(body));
    // The name is passed on as the test wrote it, so that "x-api-key" shows whether header names
    // are matched without regard to case.
    for (auto& [k, v] : headers) req.request.header.Add(k, v);
    ResponseRecorder rec;
    mux.ServeHTTP(rec, req.request);
    return {rec.status(), rec.sentHeader(), rec.body()};
  }

  // The right key passes the guard without a session, so the tests of the JSON calls need no
  // login.
  Sent withKey(std::string method, std::string target) {
    return serve(std::move(method), std::move(target), {{"X-API-Key", kAPIKey}});
  }

  // Creates a session directly, without a login request and its log record. After a failure it
  // returns an empty token, so the test goes on and fails at its own check.
  std::string newToken() {
    auto token = CreateSession();
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }

  TempDir tmp;
  std::string uploads;
  std::string outside;
  LogCapture logs;
  std::unique_ptr<service::ParcelryService> svc;
  std::unique_ptr<Handler> console;
  http::ServeMux mux;
  // Moves only when a test changes it, so a step to just past a limit is exact.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

// ---------------------------------------------------------------------------------
// The guard

TEST_F(ConsoleTest, GuardTable) {
  // Crosses 15 combinations of cookie and key with 7 paths. A valid cookie passes whatever the key
  // is. Without one the key decides: the right key passes, another non-empty key gives 403, and an
  // empty or absent key counts as no credentials at all. An expired or unknown cookie is treated
  // like a missing one, not as an error of its own.
  enum Cookie { kNone, kValid, kExpired, kUnknown };
  enum Key { kAbsent, kEmpty, kRight, kRightLowerName, kWrong };
  enum Outcome { kPass, kForbidden, kDenied };  // kDenied: 401 on /admin/api/, else 302
  struct Row {
    const char* name;
    Cookie cookie;
    Key key;
    Outcome want;
  } rows[] = {
      {"valid cookie, no key", kValid, kAbsent, kPass},
      {"valid cookie, right key", kValid, kRight, kPass},
      {"valid cookie, wrong key is not examined", kValid, kWrong, kPass},
      {"no cookie, right key", kNone, kRight, kPass},
      {"no cookie, right key in x-api-key", kNone, kRightLowerName, kPass},
      {"no cookie, wrong key", kNone, kWrong, kForbidden},
      {"no cookie, empty key", kNone, kEmpty, kDenied},
      {"no cookie, no key", kNone, kAbsent, kDenied},
      {"expired cookie, right key", kExpired, kRight, kPass},
      {"expired cookie, wrong key", kExpired, kWrong, kForbidden},
      {"expired cookie, no key", kExpired, kAbsent, kDenied},
      {"unknown cookie, right key", kUnknown, kRight, kPass},
      {"unknown cookie, wrong key", kUnknown, kWrong, kForbidden},
      {"unknown cookie, empty key", kUnknown, kEmpty, kDenied},
      {"unknown cookie, no key", kUnknown, kAbsent, kDenied},
  };
  struct Path {
    const char* path;
    bool api;
  } paths[] = {
      {"/admin/", false},          {"/admin/x", false},
      {"/admin/api", false},  // below "/admin/", not "/admin/api/"
      {"/admin/login/", false},    {"/admin/api/browse", true},
      {"/admin/api/health", true}, {"/admin/api/files/abc", true},
  };
  for (const auto& row : rows) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(row.name) + " on " + p.path);
      std::vector<std::pair<std::string, std::string>> headers;
      // Kept so that the expired case, which moves the clock, can be undone after the request and
      // each combination starts at the same time.
      const auto issuedAt = now;
      switch (row.cookie) {
        case kNone: break;
        // Another cookie comes first, so the session has to be found by its name within the
        // header.
        case kValid: headers.push_back({"Cookie", "theme=dark; admin_session=" + newToken()}); break;
        case kExpired:
          headers.push_back({"Cookie", "admin_session=" + newToken()});
          // The token is created before the clock moves. The extra second is needed because a
          // session is still valid when its age is exactly sessionTTL.
          now += sessionTTL + std::chrono::seconds(1);
          break;
        // It has the shape of a real token, 32 hex digits, but no session was created for it, so
        // the lookup must fail and not a check of the form.
        case kUnknown: headers.push_back({"Cookie", "admin_session=0123456789abcdef0123456789abcdef"}); break;
      }
      switch (row.key) {
        case kAbsent: break;
        case kEmpty: headers.push_back({"X-API-Key", ""}); break;
        case kRight: headers.push_back({"X-API-Key", kAPIKey}); break;
        case kRightLowerName: headers.push_back({"x-api-key", kAPIKey}); break;
        case kWrong: headers.push_back({"X-API-Key", "key-12"}); break;
      }
      Sent got = serve("GET", p.path, headers);
      now = issuedAt;
      switch (row.want) {
        // With the guard passed, each path of the table answers 200. Pages below /admin/ serve the
        // dashboard even for odd paths, and a listing for a key without archives is an empty
        // success, not a 404.
        case kPass: EXPECT_EQ(got.status, 200) << got.body; break;
        case kForbidden:
          EXPECT_EQ(got.status, 403);
          EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
          EXPECT_EQ(got.body, "{\"error\":\"invalid API key\"}\n");
          break;
        case kDenied:
          if (p.api) {
            EXPECT_EQ(got.status, 401);
            EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
            EXPECT_EQ(got.body, "{\"error\":\"missing API key or session\"}\n");
          } else {
            EXPECT_EQ(got.status, 302);
            EXPECT_EQ(got.header.Get("Location"), "/admin/login");
          }
          break;
      }
    }
  }
  EXPECT_EQ(logs.Lines().size(), 0u) << "the guard writes no record";
}

// An expired session is deleted by the request that presents it, and not just refused.
TEST_F(ConsoleTest, ExpiredTokenIsRemovedWhenPresented) {
  const std::string token = newToken();
  const std::string cookie = "admin_session=" + token;
  EXPECT_EQ(serve("GET", "/admin/", {{"Cookie", cookie}}).status, 200);
  now += sessionTTL + std::chrono::seconds(1);
  const size_t before = store.Size();
  EXPECT_EQ(serve("GET", "/admin/api/browse", {{"Cookie", cookie}}).status, 401);
  // Compared with the size before the request, since the store may still hold sessions of other
  // tests.
  EXPECT_EQ(store.Size(), before - 1);
  // The clock now stands one second after the token was issued, well within its lifetime. If the
  // entry had been kept, the session would be valid again.
  now -= sessionTTL;  // even back in time the entry is gone
  EXPECT_EQ(serve("GET", "/admin/", {{"Cookie", cookie}}).status, 302);
}

// ---------------------------------------------------------------------------------
// Login page, login, logout, dashboard, on the wire

class ConsoleWireTest : public ConsoleTest {
 protected:
  void SetUp() override {
    // The base class fills the mux first, so the server starts with its routes in place.
    ConsoleTest::SetUp();
    server = std::make_unique<TestServer>(mux.AsHandler());
  }
  void TearDown() override {
    // The server stops before the base class resets the store's clock, so no request is being
    // served while that changes.
    server.reset();
    ConsoleTest::TearDown();
  }

  RawResponse exchange(const std::string& method, const std::string& target, const std::string& extraHeaders = "",
                       const std::string& body = "") {
    // Each exchange opens a connection of its own and asks the server to close it, so no state of
    // a connection passes from one request to the next.
    RawClient client(server->port());
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extraHeaders;
    // A POST without a body still states its length, 0, so the server need not guess whether a
    // body follows. Other methods send the header when there is a body.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    EXPECT_TRUE(client.Send(request));
    // A response to HEAD may state a Content-Length but carries no body, so the client has to be
    // told not to wait for one.
    auto response = client.ReadResponse(method == "HEAD");
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(RawResponse{});
  }

  static std::string formHeaders() { return "Content-Type: application/x-www-form-urlencoded\r\n"; }

  // Logs in with the right credentials and returns the session token.
  std::string login() {
    RawResponse r = exchange("POST", "/admin/login", formHeaders(), "username=admin&password=s3cret-pass");
    std::smatch m;
    std::string cookie = r.Get("Set-Cookie").value_or("");
    // Matches the whole header value. It has no Max-Age or Expires, so the browser keeps the
    // cookie for its own session, and the 8-hour limit is applied by the server's store.
    EXPECT_TRUE(
        std::regex_match(cookie, m, std::regex("admin_session=([0-9a-f]{32}); Path=/admin; HttpOnly; SameSite=Lax")))
        << cookie;
    // After a failed match m has no groups, so the size is checked before the token is taken.
    // Callers see an empty token.
    return m.size() > 1 ? m[1].str() : "";
  }

  std::unique_ptr<TestServer> server;
};

TEST_F(ConsoleWireTest, LoginPageShowsTheErrorBoxOnlyForError1) {
  // The box depends on the first `error` value being exactly "1". The last two rows show that
  // methods other than POST get the page too, with the same rule for the box.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool box;
  } cases[] = {
      {"plain", "GET", "/admin/login", false},
      {"error=1", "GET", "/admin/login?error=1", true},
      {"error=true", "GET", "/admin/login?error=true", false},
      {"error=2", "GET", "/admin/login?error=2", false},
      {"first error value counts", "GET", "/admin/login?error=1&error=2", true},
      {"PUT shows the page", "PUT", "/admin/login", false},
      {"DELETE shows the page", "DELETE", "/admin/login?error=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = exchange(c.method, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, loginPage(c.box ? web::kLoginErrorBox : ""));
    // loginPage() replaces the first marker, so a second one in the page would pass the comparison
    // above if the handler treats it alike. This check catches it.
    EXPECT_EQ(r.body.find("<!--ERROR-->"), std::string::npos);
  }
}

TEST_F(ConsoleWireTest, LoginForms) {
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nadmin\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ns3cret-pass\r\n--XyZ--\r\n";
  // The file name turns the password into a file part. Its content is the right password, yet the
  // form then has no password value and the login fails with the user name still known.
  const std::string multipartFile =
      "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nadmin\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"password\"; filename=\"p.txt\"\r\n\r\ns3cret-pass\r\n"
      "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string contentType;
    // Sent as it stands, escapes included: adm%69n and s3cret%2Dpass have to be decoded to match
    // the credentials.
    std::string body;
    bool ok;
    // The user name as the handler understood it, which shows the source it came from. With
    // username=admin in the query and an empty username in the body, the record holds the empty
    // one, so the body won.
    std::string loggedUser;
  } cases[] = {
      {"url-encoded", "/admin/login", "application/x-www-form-urlencoded", "username=admin&password=s3cret-pass", true,
       "admin"},
      {"url-encoded with charset", "/admin/login", "application/x-www-form-urlencoded; charset=UTF-8",
       "password=s3cret%2Dpass&username=adm%69n", true, "admin"},
      {"multipart", "/admin/login", "multipart/form-data; boundary=XyZ", multipart, true, "admin"},
      {"values from the query", "/admin/login?username=admin&password=s3cret-pass", "", "", true, "admin"},
      {"body value before the query", "/admin/login?password=s3cret-pass", "application/x-www-form-urlencoded",
       "username=admin", true, "admin"},
      {"an empty body value beats the query", "/admin/login?username=admin", "application/x-www-form-urlencoded",
       "username=&password=s3cret-pass", false, ""},
      {"wrong password", "/admin/login", "application/x-www-form-urlencoded", "username=admin&password=s3cret-pasS",
       false, "admin"},
      {"wrong user name", "/admin/login", "application/x-www-form-urlencoded", "username=root&password=s3cret-pass",
       false, "root"},
      {"password prefix", "/admin/login", "application/x-www-form-urlencoded", "username=admin&password=s3cret", false,
       "admin"},
      {"password longer", "/admin/login", "application/x-www-form-urlencoded",
       "username=admin&password=s3cret-pass-and-more", false, "admin"},
      {"nothing sent", "/admin/login", "", "", false, ""},
      {"a file part is not a value", "/admin/login", "multipart/form-data; boundary=XyZ", multipartFile, false,
       "admin"},
      {"malformed multipart", "/admin/login?username=admin&password=s3cret-pass", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nbroken", true, "admin"},
      {"unknown content type keeps the query", "/admin/login?username=admin&password=s3cret-pass", "text/plain",
       "username=x", true, "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so the count is taken before each request, and each login must
    // add exactly one record.
    const size_t logged = logs.Lines().size();
    std::string headers = c.contentType.empty() ? "" : "Content-Type: " + c.contentType + "\r\n";
    RawResponse r = exchange("POST", c.target, headers, c.body);
    EXPECT_EQ(r.status, 302);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), logged + 1);
    if (c.ok) {
      EXPECT_EQ(r.Get("Location"), "/admin/");
      EXPECT_TRUE(std::regex_match(r.Get("Set-Cookie").value_or(""),
                                   std::regex("admin_session=[0-9a-f]{32}; Path=/admin; HttpOnly; SameSite=Lax")));
      EXPECT_EQ(levelOf(lines.back()), "info");
      EXPECT_EQ(fromMsg(lines.back()), R"("msg":"admin login success","username":")" + c.loggedUser + "\"}");
    } else {
      EXPECT_EQ(r.Get("Location"), "/admin/login?error=1");
      // A failed login must not set a cookie, since that could replace a session the browser
      // already has.
      EXPECT_FALSE(r.Get("Set-Cookie").has_value());
      EXPECT_EQ(levelOf(lines.back()), "warn");
      EXPECT_EQ(fromMsg(lines.back()), R"("msg":"admin login failed","username":")" + c.loggedUser + "\"}");
    }
  }
  // Each password sent above contains "s3cret", the wrong ones included, so one search over the
  // whole log covers them all.
  EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos) << "passwords are never logged";
}

// A url-encoded login body of exactly `size` bytes whose last pairs are the right
// credentials.
std::string paddedLogin(size_t size) {
  const std::string tail = "&username=admin&password=s3cret-pass";
  // The 4 is the length of "pad=", and the tail has 36 bytes, so 70,000 bytes hold 69,960 fillers.
  // A size below 40 would make the unsigned subtraction wrap around. With the credentials at the
  // end, a body that is cut short loses them.
  return "pad=" + std::string(size - tail.size() - 4, 'x') + tail;
}

// A body over the limit is answered like a wrong password, with a redirect and one "failed"
// record, and not with a status of its own. The limit itself is still allowed: the rows test
// kMaxLoginBodyBytes and one byte more.
TEST_F(ConsoleTest, LoginRefusesABodyOverTheLimitUnparsed) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int64_t contentLength;  // -1: chunked
    bool ok;
    bool leftUnread;  // refused by its Content-Length before a byte is read
  } cases[] = {
      {"declared 70,000 bytes", "/admin/login", paddedLogin(70'000), 70'000, false, true},
      {"declared one byte over", "/admin/login", paddedLogin(kMaxLoginBodyBytes + 1), kMaxLoginBodyBytes + 1, false,
       true},
      {"the query does not stand in", "/admin/login?username=admin&password=s3cret-pass", paddedLogin(70'000), 70'000,
       false, true},
      {"chunked, running past the limit", "/admin/login", paddedLogin(70'000), -1, false, false},
      {"chunked, 10 MiB", "/admin/login", paddedLogin(10 << 20), -1, false, false},
      {"exactly at the limit is read", "/admin/login", paddedLogin(kMaxLoginBodyBytes), kMaxLoginBodyBytes, true,
       false},
      {"chunked, exactly at the limit", "/admin/login", paddedLogin(kMaxLoginBodyBytes), -1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = logs.Lines().size();
    TestRequest req("POST", c.target, c.body);
    req.request.header.Add("Content-Type", "application/x-www-form-urlencoded");
    // Set by hand, apart from the real size of the body. A declared length lets the handler refuse
    // at once; with -1 it learns of the excess while reading.
    req.request.contentLength = c.contentLength;
    ResponseRecorder rec;
    mux.ServeHTTP(rec, req.request);
    EXPECT_EQ(rec.status(), 302);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), logged + 1);
    if (c.ok) {
      EXPECT_EQ(rec.sentHeader().Get("Location"), "/admin/");
      EXPECT_EQ(fromMsg(lines.back()), R"("msg":"admin login success","username":"admin"})");
    } else {
      EXPECT_EQ(rec.sentHeader().Get("Location"), "/admin/login?error=1");
      EXPECT_FALSE(rec.sentHeader().Has("Set-Cookie"));
      EXPECT_EQ(levelOf(lines.back()), "warn");
      // The logged user name is empty although body and query both offered "admin" in one of the
      // cases, so neither was used.
      EXPECT_EQ(fromMsg(lines.back()), R"("msg":"admin login failed","username":""})");
    }
    if (c.leftUnread) {
      // Reads what the handler left of the body. Getting the full size back proves that it
      // consumed no byte before refusing.
      auto rest = ReadAll(req.bodyReader, c.body.size());
      ASSERT_TRUE(rest.has_value());
      EXPECT_EQ(rest->size(), c.body.size());
    }
  }
}

TEST_F(ConsoleTest, LoginRecordsCutLongUserNames) {
  const std::string name128(128, 'u');
  // Two different letters, so the cut can be seen at the right place: the first 128 bytes are 100
  // a's and 28 b's.
  const std::string name200 = std::string(100, 'a') + std::string(100, 'b');
  struct Case {
    const char* name;
    std::string username;
    // The three dots come on top of the 128 bytes kept, so a name of 129 bytes is logged as 131.
    std::string logged;
  } cases[] = {
      {"short", "root", "root"},
      {"128 bytes unchanged", name128, name128},
      {"129 bytes cut", name128 + "v", name128 + "..."},
      {"200 bytes cut", name200, name200.substr(0, 128) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent got = serve("POST", "/admin/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "username=" + c.username + "&password=nope");
    EXPECT_EQ(got.header.Get("Location"), "/admin/login?error=1");
    EXPECT_EQ(fromMsg(logs.Lines().back()), R"("msg":"admin login failed","username":")" + c.logged + "\"}");
  }

  // The success record is cut the same way.
  auto longNamed = NewHandler(name200, kPassword, kAPIKey, kServerID, *svc, logs.logger(), 0);
  // The fixture's user name is too short to be cut, so a success with a long name needs a second
  // handler. The fixture's routes lead to the first one, so handleLogin is called directly, and
  // the limit of 0 switches the brake off.
  TestRequest req("POST", "/admin/login", "username=" + name200 + "&password=" + kPassword);
  req.request.header.Add("Content-Type", "application/x-www-form-urlencoded");
  ResponseRecorder rec;
  longNamed->handleLogin(rec, req.request);
  EXPECT_EQ(rec.sentHeader().Get("Location"), "/admin/");
  EXPECT_EQ(fromMsg(logs.Lines().back()),
            R"("msg":"admin login success","username":")" + name200.substr(0, 128) + "...\"}");
}

TEST(ClientAddressTest, DropsThePort) {
  // The brackets and the number of colons decide. "2001:db8::1" has no brackets, and cutting it at
  // the last colon as if a port followed would leave "2001:db8:", so it must come back whole.
  struct Case {
    const char* name;
    const char* remoteAddr;
    const char* want;
  } cases[] = {
      {"IPv4", "10.0.0.7:5123", "10.0.0.7"},       {"IPv6", "[2001:db8::1]:443", "2001:db8::1"},
      {"IPv6 loopback", "[::1]:5123", "::1"},      {"no port", "10.0.0.7", "10.0.0.7"},
      {"bare IPv6", "2001:db8::1", "2001:db8::1"}, {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddress(c.remoteAddr), c.want);
  }
}

// The failed-login brake, driven by a fake clock: each step is one POST /admin/login.
class LoginBrakeTest : public ConsoleTest {
 protected:
  // The wanted status also selects the checks: 429 looks at Retry-After, any other status at
  // Location.
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;  // added to the clock before the request
    const char* remoteAddr;
    bool rightCredentials;
    int wantStatus;
    const char* want;  // Location for 302, Retry-After for 429
  };

  // One handler serves all steps, so failures add up from step to step. Its brake reads the
  // fixture's `now`, which each step advances before its request; the times in a table are
  // therefore relative to the step before.
  void run(int64_t failuresPerMinute, const std::vector<Step>& steps) {
    auto braked = NewHandler(kUser, kPassword, kAPIKey, kServerID, *svc, logs.logger(), failuresPerMinute);
    braked->SetBrakeClock([this] { return now; });
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      now += step.advance;
      const size_t logged = logs.Lines().size();
      TestRequest req("POST", "/admin/login",
                      std::string("username=admin&password=") + (step.rightCredentials ? kPassword : "wrong"));
      req.request.header.Add("Content-Type", "application/x-www-form-urlencoded");
      req.request.remoteAddr = step.remoteAddr;
      ResponseRecorder rec;
      // Goes past the mux, whose login route belongs to the fixture's handler with its own limit.
      braked->handleLogin(rec, req.request);
      EXPECT_EQ(rec.status(), step.wantStatus);
      auto lines = logs.Lines();
      // A throttled attempt writes one record as well, so each step can be checked by the last
      // line of the log.
      ASSERT_EQ(lines.size(), logged + 1);
      if (step.wantStatus == 429) {
        EXPECT_EQ(rec.sentHeader().Get("Retry-After"), step.want);
        EXPECT_EQ(rec.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(rec.sentHeader().Has("Set-Cookie"));
        EXPECT_EQ(rec.body(), "too many failed logins\n");
        EXPECT_EQ(levelOf(lines.back()), "warn");
        // The record names the address without its port, which is what the brake counts by, and
        // not the user name that was sent.
        EXPECT_EQ(fromMsg(lines.back()),
                  R"("msg":"admin login throttled","remote_addr":")" + ClientAddress(step.remoteAddr) + "\"}");
      } else {
        EXPECT_EQ(rec.sentHeader().Get("Location"), step.want);
        EXPECT_FALSE(rec.sentHeader().Has("Retry-After"));
        EXPECT_EQ(fromMsg(lines.back()), step.rightCredentials ? R"("msg":"admin login success","username":"admin"})"
                                                               : R"("msg":"admin login failed","username":"admin"})");
      }
    }
  }
};

// The window opens at an address's first failure and lasts 60 seconds. Failures at 0, 10 and 10
// seconds reach the limit of 3, so at 10 the wait is 50 seconds and at 39 it is 21. At 59.5 the
// half second is rounded up to 1, and at 60 the address may try again. The second window opens at
// 60, so at 61 the wait is 59.
TEST_F(LoginBrakeTest, ThrottlesAnAddressAfterItsFailures) {
  using std::chrono::seconds;
  run(3, {
             {"failure 1", seconds(0), "10.0.0.1:4000", false, 302, "/admin/login?error=1"},
             {"failure 2", seconds(10), "10.0.0.1:4001", false, 302, "/admin/login?error=1"},
             {"failure 3", seconds(0), "10.0.0.1:4002", false, 302, "/admin/login?error=1"},
             {"the right credentials are not checked", seconds(0), "10.0.0.1:4003", true, 429, "50"},
             {"seconds left in the window", seconds(29), "10.0.0.1:4004", false, 429, "21"},
             {"another address logs in", seconds(0), "[::1]:5000", true, 302, "/admin/"},
             {"another address fails", seconds(0), "10.0.0.2:4000", false, 302, "/admin/login?error=1"},
             {"at least one second", std::chrono::milliseconds(20'500), "10.0.0.1:4005", true, 429, "1"},
             {"the window is over", std::chrono::milliseconds(500), "10.0.0.1:4006", true, 302, "/admin/"},
             {"new window, failure 1", seconds(0), "10.0.0.1:4007", false, 302, "/admin/login?error=1"},
             {"a success in the window", seconds(0), "10.0.0.1:4008", true, 302, "/admin/"},
             {"new window, failure 2", seconds(0), "10.0.0.1:4009", false, 302, "/admin/login?error=1"},
             {"new window, failure 3", seconds(0), "10.0.0.1:4010", false, 302, "/admin/login?error=1"},
             {"the success did not clear the count", seconds(1), "10.0.0.1:4011", true, 429, "59"},
         });
}

TEST_F(LoginBrakeTest, ZeroNeverThrottles) {
  std::vector<Step> steps;
  // All 50 failures fall on the same instant, so no window can end between them and hide a limit.
  for (int i = 0; i < 50; ++i)
    steps.push_back({"failure", std::chrono::seconds(0), "10.0.0.1:4000", false, 302, "/admin/login?error=1"});
  steps.push_back({"then the right credentials", std::chrono::seconds(0), "10.0.0.1:4000", true, 302, "/admin/"});
  run(0, steps);
}

// Oversized bodies are refused without being parsed, but they still use up attempts; otherwise
// they would be a way to send requests without end.
TEST_F(LoginBrakeTest, OversizedBodiesCountAsFailures) {
  auto braked = NewHandler(kUser, kPassword, kAPIKey, kServerID, *svc, logs.logger(), 1);
  braked->SetBrakeClock([this] { return now; });
  // With a limit of 1, the first refusal is the ordinary redirect and fills the count, and the
  // second request meets the brake.
  const int want[] = {302, 429};
  for (int status : want) {
    TestRequest req("POST", "/admin/login", paddedLogin(70'000));
    req.request.header.Add("Content-Type", "application/x-www-form-urlencoded");
    req.request.contentLength = 70'000;
    ResponseRecorder rec;
    braked->handleLogin(rec, req.request);
    EXPECT_EQ(rec.status(), status);
  }
}

// Follows two sessions over real connections: both work at once, logging out ends one of them, and
// the other lasts until its time is up. The order matters, since each step relies on the state and
// the clock left by the steps before it.
TEST_F(ConsoleWireTest, LoginDashboardLogout) {
  const std::string first = login();
  const std::string second = login();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);

  for (const auto& token : {first, second}) {
    RawResponse page = exchange("GET", "/admin/", "Cookie: admin_session=" + token + "\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, web::DashboardPage());
  }
  // A path below /admin/ with no route of its own gets the same dashboard page.
  EXPECT_EQ(exchange("GET", "/admin/files/x", "Cookie: admin_session=" + first + "\r\n").body, web::DashboardPage());
  // No cookie is sent, and still the answer is the 301 to the path with a slash and not the
  // guard's 302 to the login page. The guard comes into play after that redirect.
  RawResponse slash = exchange("GET", "/admin");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Get("Location"), "/admin/");

  RawResponse out = exchange("GET", "/admin/logout", "Cookie: admin_session=" + first + "\r\n");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Get("Location"), "/admin/login");
  // Max-Age=0 tells the browser to drop the cookie. The path has to be the one the cookie was set
  // with, because a browser treats another path as another cookie.
  EXPECT_EQ(out.Get("Set-Cookie"), "admin_session=; Path=/admin; Max-Age=0");

  // The old token is sent again as if the browser had kept it. It is refused because the session
  // has ended on the server, whatever became of the cookie.
  RawResponse refused = exchange("GET", "/admin/", "Cookie: admin_session=" + first + "\r\n");
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.Get("Location"), "/admin/login");
  RawResponse api = exchange("GET", "/admin/api/browse", "Cookie: admin_session=" + first + "\r\n");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.Get("Content-Type"), "application/json");
  EXPECT_EQ(api.body, "{\"error\":\"missing API key or session\"}\n");
  EXPECT_EQ(exchange("GET", "/admin/", "Cookie: admin_session=" + second + "\r\n").status, 200)
      << "ending one session leaves the others";

  // Logging out without a session still clears the cookie.
  RawResponse anonymous = exchange("POST", "/admin/logout");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Get("Location"), "/admin/login");
  EXPECT_EQ(anonymous.Get("Set-Cookie"), "admin_session=; Path=/admin; Max-Age=0");

  // A session ends 8 hours after the login, used or not.
  now += sessionTTL;
  EXPECT_EQ(exchange("GET", "/admin/", "Cookie: admin_session=" + second + "\r\n").status, 200);
  now += std::chrono::seconds(1);
  // The successful request a second earlier did not extend the session, or this one would pass
  // too.
  EXPECT_EQ(exchange("GET", "/admin/", "Cookie: admin_session=" + second + "\r\n").status, 302);

  RawResponse forbidden = exchange("GET", "/admin/", "X-API-Key: nope\r\n");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.Get("Content-Type"), "application/json");
  EXPECT_EQ(forbidden.body, "{\"error\":\"invalid API key\"}\n");
}

// ---------------------------------------------------------------------------------
// The JSON API

TEST_F(ConsoleTest, InfoNamesTheNodeAndTheVersion) {
  Sent got = withKey("GET", "/admin/api/info");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  // The version macro is a string literal, so the compiler joins the neighbouring literals into
  // one expected body.
  EXPECT_EQ(got.body, R"({"server_id":"node-7","version":")" PARCELRY_TEST_VERSION R"("})"
                      "\n");
  // The key passes the guard, so this 405 comes from the call itself, while the request without
  // credentials below stops at the guard with 401.
  EXPECT_EQ(withKey("POST", "/admin/api/info").status, 405);
  EXPECT_EQ(serve("GET", "/admin/api/info").status, 401);
}

TEST_F(ConsoleTest, Files) {
  StringReader archive("zipbytes");
  // The content has 8 bytes, the size_bytes expected below, and the key abc is stored as abc.zip
  // whatever the uploaded file was called.
  ASSERT_TRUE(svc->Upload(BackgroundContext(), archive, "a.zip", storage::Key("abc")).has_value());
  // Fixes the time of the stored file, which would otherwise be the time of the test run, so that
  // updated_at can be compared as text.
  setMTime(uploads + "/abc.zip");
  const std::string listed =
      R"({"cache_key":"abc","file_count":1,"files":[{"cache_key":"abc","object_path":"abc.zip","size_bytes":8,)"
      R"("updated_at":"2024-03-05T14:07:09Z"}],"server_id":"node-7"})"
      "\n";
  // The steps run in order on one archive: the listings need it, the first DELETE removes it and
  // the second gets 404. An empty key is reported before a wrong method, so POST without a key
  // gives 400, not 405. Of the path after files/, the first element alone is the key, so abc/more
  // lists abc.
  struct Step {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } steps[] = {
      {"GET", "/admin/api/files/", 400, R"({"error":"missing cache_key"})"},
      {"POST", "/admin/api/files/", 400, R"({"error":"missing cache_key"})"},
      {"POST", "/admin/api/files/abc", 405, R"({"error":"method not allowed"})"},
      {"GET", "/admin/api/files/abc", 200, listed},
      {"GET", "/admin/api/files/abc/", 200, listed},
      {"GET", "/admin/api/files/abc/more", 200, listed},
      {"GET", "/admin/api/files/none", 200, R"({"cache_key":"none","file_count":0,"files":[],"server_id":"node-7"})"},
      {"GET", "/admin/api/files/a&b", 200,
       R"({"cache_key":"a\u0026b","file_count":0,"files":[],"server_id":"node-7"})"},
      {"GET", "/admin/api/files/a:b", 500, R"({"error":"internal error"})"},
      {"DELETE", "/admin/api/files/abc", 200, R"({"cache_key":"abc","message":"file deleted"})"},
      {"DELETE", "/admin/api/files/abc", 404, R"({"error":"file not found"})"},
      {"DELETE", "/admin/api/files/ ", 400, R"({"error":"missing required parameter: cache_key"})"},
      {"DELETE", "/admin/api/files/a:b", 500,
       R"({"error":"invalid cache_key: use a filename-safe key without path separators"})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.target);
    Sent got = withKey(s.method, s.target);
    EXPECT_EQ(got.status, s.status);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    // Most bodies in the table leave out the newline that ends a response; `listed` already has
    // it.
    EXPECT_EQ(got.body, s.body.ends_with('\n') ? s.body : s.body + "\n");
  }
  // The loop below skips unrelated records and would pass if it found none at all. The flag makes
  // sure that the failed listing was logged.
  bool sawListFailure = false;
  for (const auto& line : logs.Lines()) {
    if (line.find("admin list files failed") == std::string::npos) continue;
    sawListFailure = true;
    // The client got just "internal error" for the listing of a:b. The cause is kept for the log,
    // at error level, whereas a DELETE with the same key returns it to the client.
    EXPECT_EQ(levelOf(line), "error");
    EXPECT_EQ(
        fromMsg(line),
        R"("msg":"admin list files failed","cache_key":"a:b","error":"invalid cache_key: use a filename-safe key without path separators"})");
  }
  EXPECT_TRUE(sawListFailure);
}

// The archive listing's page and order parameters: a value it cannot use is answered
// 400 naming the parameter, checked in the order offset, limit, sort; empty values take
// the defaults (offset 0, limit 100, by cache key).
TEST_F(ConsoleTest, ObjectsRefusesBadPageAndSortValues) {
  struct Case {
    // Sent percent-encoded, so %2B1 arrives as "+1" and %20cache_key with a leading space, and
    // both are refused. A limit may be 1 to 1000. The 20-digit numbers do not fit in 64 bits and
    // must be refused, not wrapped or cut down. One "-" may precede a sort name; "-" alone or
    // "--cache_key" is an error.
    const char* query;
    int status;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", 200, nullptr},
      {"?offset=&limit=&sort=", 200, nullptr},
      {"?offset=0&limit=1", 200, nullptr},
      {"?offset=5&limit=1000", 200, nullptr},
      {"?sort=cache_key", 200, nullptr},
      {"?sort=-size_bytes", 200, nullptr},
      {"?sort=updated_at", 200, nullptr},
      {"?sort=-last_access", 200, nullptr},
      {"?offset=x", 400, "invalid offset"},
      {"?offset=-1", 400, "invalid offset"},
      {"?offset=%2B1", 400, "invalid offset"},
      {"?offset=1.5", 400, "invalid offset"},
      {"?offset=1x", 400, "invalid offset"},
      {"?offset=99999999999999999999", 400, "invalid offset"},
      {"?limit=0", 400, "invalid limit"},
      {"?limit=1001", 400, "invalid limit"},
      {"?limit=-1", 400, "invalid limit"},
      {"?limit=ten", 400, "invalid limit"},
      {"?limit=99999999999999999999", 400, "invalid limit"},
      {"?sort=size", 400, "invalid sort"},
      {"?sort=-", 400, "invalid sort"},
      {"?sort=--cache_key", 400, "invalid sort"},
      {"?sort=CACHE_KEY", 400, "invalid sort"},
      {"?sort=%20cache_key", 400, "invalid sort"},
      {"?offset=x&limit=0&sort=size", 400, "invalid offset"},
      {"?limit=0&sort=size", 400, "invalid limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Sent got = withKey("GET", std::string("/admin/api/objects") + c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    // For accepted values the status alone is checked; the archive directory is empty here, so
    // there is no order or page to see.
    if (c.error != nullptr) {
      EXPECT_EQ(got.body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
    }
  }
}

// Adds a small tree to the upload directory, with links that lead out of it, to another folder in
// it and to nothing. "outside" stands beside "uploads" and must survive whatever is done through
// the console.
class TreeTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    tmp.Write("uploads/alice/build.zip", "12345");
    tmp.Write("uploads/alice/notes & <b>.txt", "1234567");
    // Hidden names and names ending in .tmp are there to be left out: the listing of alice expects
    // neither this file nor x.zip.tmp.
    tmp.Write("uploads/alice/.hidden", "");
    tmp.Write("uploads/alice/x.zip.tmp", "");
    tmp.Write("uploads/alice/nested/deep.zip", "1");
    fs::create_directories(uploads + "/bob");
    tmp.Write("uploads/top.zip", "top");
    // An ordinary file whose name merely begins with two dots. Both calls refuse it as an escape,
    // and the listings leave it out.
    tmp.Write("uploads/..data", "secret");
    tmp.Write("uploads/tree/inner/f.txt", "f");
    tmp.Write("uploads/a&b.txt", "amp");
    tmp.Write("uploads/target_dir/t.txt", "t");
    tmp.Write("outside/keep.txt", "keep");
    // A link to a real directory outside, so the path "esc" looks harmless as text and can be
    // recognised by where it leads.
    fs::create_symlink(outside, uploads + "/esc");
    fs::create_symlink(uploads + "/target_dir", uploads + "/dirlink");
    fs::create_symlink(uploads + "/missing", uploads + "/dangling");
    // These two links lie inside a folder that the Delete test removes whole. Following either of
    // them would destroy something in "outside".
    fs::create_symlink(outside, uploads + "/tree/link_out");
    fs::create_symlink(outside + "/keep.txt", uploads + "/tree/inner/file_out");
    for (const char* p : {"alice", "alice/build.zip", "alice/notes & <b>.txt", "alice/nested", "bob", "top.zip", "tree",
                          "esc", "dirlink", "target_dir", "dangling", "a&b.txt"}) {
      // Comes after the whole tree is built, because creating an entry changes the modification
      // time of its directory: stamped earlier, alice would lose its time with the next file
      // written into it.
      setMTime(uploads + "/" + p);
    }
  }
};

// Compares whole response bodies, so the order of the entries, the escaping and the fields are
// fixed too. An absent, empty or "." path means the top level with its real directories alone,
// while a lone slash lists files and links as well.
TEST_F(TreeTest, Browse) {
  const std::string t = "\"updated_at\":\"2024-03-05T14:07:09Z\"";
  auto dir = [&](const char* name) {
    return std::string("{\"name\":\"") + name + "\",\"is_dir\":true,\"size_bytes\":0," + t + "}";
  };
  auto file = [&](const char* name, int size) {
    return std::string("{\"name\":\"") + name + "\",\"is_dir\":false,\"size_bytes\":" + std::to_string(size) + "," + t +
           "}";
  };
  // The links esc and dirlink lead to directories and are still missing here: in a listing a link
  // does not count as a directory.
  const std::string topDirs = dir("alice") + "," + dir("bob") + "," + dir("target_dir") + "," + dir("tree");
  // The size of a symbolic link is the length of the path it holds, and esc holds the path of
  // `outside`.
  const std::string linkSize = std::to_string(outside.size());
  struct Case {
    const char* name;
    const char* query;
    int status;
    // Paths are cleaned before they are judged. "a/.." becomes the top level, "a/../../x" becomes
    // "../x" and is refused, and "/../alice/" becomes "/alice" because a rooted path cannot climb
    // above its root. A missing directory is an empty success, but a file is an error.
    std::string body;
  } cases[] = {
      {"absent", "", 200, R"({"rel_path":"","entries":[)" + topDirs + "]}"},
      {"empty", "?path=", 200, R"({"rel_path":"","entries":[)" + topDirs + "]}"},
      {"dot", "?path=.", 200, R"({"rel_path":"","entries":[)" + topDirs + "]}"},
      {"a/..", "?path=a/..", 200, R"({"rel_path":"","entries":[)" + topDirs + "]}"},
      {"sub-directory", "?path=alice", 200,
       R"({"rel_path":"alice","entries":[)" + file("build.zip", 5) + "," + dir("nested") + "," +
           file("notes \\u0026 \\u003cb\\u003e.txt", 7) + "]}"},
      {"leading slash kept", "?path=/../alice/", 200,
       R"({"rel_path":"/alice","entries":[)" + file("build.zip", 5) + "," + dir("nested") + "," +
           file("notes \\u0026 \\u003cb\\u003e.txt", 7) + "]}"},
      {"empty directory", "?path=bob", 200, R"({"rel_path":"bob","entries":[]})"},
      {"missing directory", "?path=nobody", 200, R"({"rel_path":"nobody","entries":[]})"},
      {"two dots", "?path=..", 400, std::string(R"({"error":")") + kEscape + "\"}"},
      {"../x", "?path=../x", 400, std::string(R"({"error":")") + kEscape + "\"}"},
      {"a/../../x", "?path=a/../../x", 400, std::string(R"({"error":")") + kEscape + "\"}"},
      {"..data", "?path=..data", 400, std::string(R"({"error":")") + kEscape + "\"}"},
      {"link out of the directory", "?path=esc", 400, std::string(R"({"error":")") + kEscape + "\"}"},
      {"a file", "?path=top.zip", 400,
       R"({"error":"failed to read directory: readdirent )" + uploads + "/top.zip: not a directory\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent got = withKey("GET", std::string("/admin/api/browse") + c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.body, c.body + "\n");
  }

  // The lone slash lists the top level's files and links too.
  Sent root = withKey("GET", "/admin/api/browse?path=/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find(file("a\\u0026b.txt", 3)), std::string::npos) << root.body;
  // The link is shown as a plain entry with its own size and time and is_dir false, so the listing
  // reveals nothing about its target.
  EXPECT_NE(root.body.find("{\"name\":\"esc\",\"is_dir\":false,\"size_bytes\":" + linkSize + "," + t + "}"),
            std::string::npos)
      << root.body;
  EXPECT_EQ(root.body.find("..data"), std::string::npos);

  // The last record still belongs to the "a file" case, the last of the table, because the
  // successful listing after it wrote none. A case added behind it that logs something would break
  // this check.
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(levelOf(lines.back()), "warn");
  EXPECT_EQ(fromMsg(lines.back()),
            R"("msg":"browse dir failed","path":"top.zip","error":"failed to read directory: readdirent )" + uploads +
                "/top.zip: not a directory\"}");

  // HEAD is refused too and not treated as GET. The recorder keeps the body that was written,
  // which a client would not receive for HEAD.
  for (const char* method : {"DELETE", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    Sent got = withKey(method, "/admin/api/browse?path=alice");
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.body, "{\"error\":\"method not allowed\"}\n");
  }
}

TEST_F(TreeTest, Delete) {
  auto error = [](const std::string& text) { return "{\"error\":\"" + text + "\"}"; };
  // `path` is the parameter as the client sent it, not the cleaned path, and has to be given here
  // in its JSON-escaped form.
  auto deleted = [](const std::string& kind, const std::string& path) {
    return "{\"message\":\"" + kind + " deleted\",\"path\":\"" + path + "\"}";
  };
  // In order: each deletion changes the tree for the steps after it.
  struct Step {
    const char* name;
    // Escapes are decoded before the handler sees the path, so %00 is a real NUL byte. Cleaning
    // comes before the check for it: target_dir/x%00/../t.txt loses the element with the NUL and
    // deletes t.txt, while top.zip%00.bak keeps it and fails.
    std::string query;
    int status;
    // A link to a directory is reported as a directory because its kind is taken from the target,
    // but the removal affects the link. For the same reason a dangling link counts as not found:
    // its target has no kind.
    std::string body;
    std::vector<std::string> gone;   // below the temporary directory
    std::vector<std::string> stays;  // below the temporary directory
  } steps[] = {
      {"absent", "", 400, error("missing path parameter"), {}, {}},
      {"blank", "?path=%20%09", 400, error("missing path parameter"), {}, {}},
      {"two dots", "?path=..", 400, error(kEscape), {}, {}},
      {"../x", "?path=../outside", 400, error(kEscape), {}, {"outside/keep.txt"}},
      {"a/../../x", "?path=a/../../outside", 400, error(kEscape), {}, {"outside"}},
      {"..data", "?path=..data", 400, error(kEscape), {}, {"uploads/..data"}},
      {"dot", "?path=.", 400, error("cannot delete the upload root directory"), {}, {"uploads"}},
      {"a/..", "?path=a/..", 400, error("cannot delete the upload root directory"), {}, {"uploads"}},
      {"lone slash", "?path=/", 400, error("cannot delete the upload root directory"), {}, {"uploads"}},
      {"/..", "?path=/..", 400, error("cannot delete the upload root directory"), {}, {"uploads"}},
      {"through a link out of the directory", "?path=esc/keep.txt", 400, error(kEscape), {}, {"outside/keep.txt"}},
      {"missing", "?path=nothing", 404, error("path not found"), {}, {}},
      {"missing parent", "?path=nothing/x", 404, error("path not found"), {}, {}},
      {"below a file",
       "?path=top.zip/x",
       500,
       error("stat " + uploads + "/top.zip/x: not a directory"),
       {},
       {"uploads/top.zip"}},
      {"a dangling link is not found", "?path=dangling", 404, error("path not found"), {}, {}},
      // Found by delete_fuzz: the kernel ends a path at a NUL byte, so this removed top.zip.
      {"NUL byte in the name",
       "?path=top.zip%00.bak",
       500,
       error("stat " + uploads + "/top.zip\\u0000.bak: invalid argument"),
       {},
       {"uploads/top.zip"}},
      {"NUL byte in a folder's name",
       "?path=alice%00/build.zip",
       500,
       error("stat " + uploads + "/alice\\u0000/build.zip: invalid argument"),
       {},
       {"uploads/alice/build.zip"}},
      {"link out of the directory is removed as a link",
       "?path=esc",
       200,
       deleted("directory", "esc"),
       {"uploads/esc"},
       {"outside/keep.txt"}},
      {"link to a directory is removed as a link",
       "?path=dirlink",
       200,
       deleted("directory", "dirlink"),
       {"uploads/dirlink"},
       {"uploads/target_dir/t.txt"}},
      {"a NUL byte in an element that cleaning drops is no obstacle",
       "?path=target_dir/x%00/../t.txt",
       200,
       deleted("file", "target_dir/x\\u0000/../t.txt"),
       {"uploads/target_dir/t.txt"},
       {"uploads/target_dir"}},
      {"file", "?path=top.zip", 200, deleted("file", "top.zip"), {"uploads/top.zip"}, {}},
      {"second deletion", "?path=top.zip", 404, error("path not found"), {}, {}},
      {"nested file, parameter echoed as sent",
       "?path=alice//nested/./deep.zip",
       200,
       deleted("file", "alice//nested/./deep.zip"),
       {"uploads/alice/nested/deep.zip"},
       {"uploads/alice/nested"}},
      {"& echoed escaped", "?path=a%26b.txt", 200, deleted("file", "a\\u0026b.txt"), {"uploads/a&b.txt"}, {}},
      {"tree with links inside",
       "?path=tree",
       200,
       deleted("directory", "tree"),
       {"uploads/tree"},
       {"outside/keep.txt"}},
      {"leading slash names the entry below the upload directory",
       "?path=/alice",
       200,
       deleted("directory", "/alice"),
       {"uploads/alice"},
       {"uploads/bob"}},
      {"second deletion of a directory", "?path=/alice", 404, error("path not found"), {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Sent got = withKey("DELETE", "/admin/api/delete" + s.query);
    EXPECT_EQ(got.status, s.status);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.body, s.body + "\n");
    // symlink_status looks at the entry itself. Plain exists() follows links and would report a
    // link as gone when just its target is missing.
    for (const auto& p : s.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / p))) << p;
    for (const auto& p : s.stays) EXPECT_TRUE(fs::exists(tmp / p)) << p;
  }
  // The refused deletion must leave the link where it was. is_symlink does not follow it, so the
  // missing target does not matter.
  EXPECT_TRUE(fs::is_symlink(uploads + "/dangling"));
  EXPECT_EQ(fs::directory_entry(outside).exists(), true);
  // One entry, keep.txt, is all that "outside" held at the start, so nothing was removed there or
  // added.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);

  std::vector<std::string> records;
  for (const auto& line : logs.Lines()) {
    // The log also holds other records, so the deletions are picked out by their message.
    if (line.find("\"msg\":\"admin deleted\"") == std::string::npos) continue;
    EXPECT_EQ(levelOf(line), "info");
    records.push_back(fromMsg(line));
  }
  EXPECT_EQ(records, (std::vector<std::string>{
                         R"("msg":"admin deleted","path":"esc","kind":"directory"})",
                         R"("msg":"admin deleted","path":"dirlink","kind":"directory"})",
                         R"("msg":"admin deleted","path":"target_dir/x\u0000/../t.txt","kind":"file"})",
                         R"("msg":"admin deleted","path":"top.zip","kind":"file"})",
                         R"("msg":"admin deleted","path":"alice//nested/./deep.zip","kind":"file"})",
                         R"("msg":"admin deleted","path":"a&b.txt","kind":"file"})",
                         R"("msg":"admin deleted","path":"tree","kind":"directory"})",
                         R"("msg":"admin deleted","path":"/alice","kind":"directory"})",
                     }));

  // A wrong method is refused although the path names an existing folder, and the check after the
  // loop shows that the folder is still there.
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    Sent got = withKey(method, "/admin/api/delete?path=bob");
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.body, "{\"error\":\"method not allowed\"}\n");
  }
  EXPECT_TRUE(fs::exists(uploads + "/bob"));
}

// The upload directory reached through a link: containment compares resolved
// locations, so entries of the linked directory can still be deleted.
TEST_F(ConsoleTest, DeleteBelowALinkedUploadDirectory) {
  tmp.Write("real/sub/f.txt", "f");
  // The service is given the path "linked", but the folder really lies at "real/sub". Compared as
  // text, the resolved path would not begin with the upload directory and the deletion would be
  // refused.
  fs::create_symlink(tmp / "real", tmp / "linked");
  auto linkedSvc = testing::NewLocalService(tmp / "linked", logs.logger());
  auto linkedConsole =
      NewHandler(kUser, kPassword, kAPIKey, kServerID, *linkedSvc, logs.logger(), kLoginFailuresPerMinute);
  TestRequest req("DELETE", "/admin/api/delete?path=sub");
  ResponseRecorder rec;
  // Calls the handler method directly, without the mux and the guard, so the request needs no key.
  linkedConsole->apiDelete(rec, req.request);
  EXPECT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.body(), "{\"message\":\"directory deleted\",\"path\":\"sub\"}\n");
  // Checked through the real path, so it shows that the folder itself was removed and not just its
  // view through the link.
  EXPECT_FALSE(fs::exists(tmp / "real/sub"));
}

}  // namespace
}  // namespace parcelry::admin
