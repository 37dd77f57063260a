// The whole binary as an operator and a client meet it: command line, start-up
// failures, the credential bootstrap, routing through both routers, and the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/raw_client.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

using namespace std::chrono_literals;

// The argument extra must consist of whole header lines, each ending in CRLF, because the blank
// line that closes the head is appended directly after it.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Picks the JSON log records out of standard error and skips lines that do not start with a brace.
// The tests call it after Wait has returned, so that the last records of the process are included.
// A damaged record makes parse throw, which fails the test.
std::vector<nlohmann::json> records(const ServiceProcess& proc) {
  std::vector<nlohmann::json> out;
  for (const auto& line : proc.StderrLines()) {
    if (line.starts_with("{")) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// None of these starts gets as far as serving. The exit status tells the reasons apart: 1 for a
// configuration that cannot be loaded, 2 for a command line that is wrong, and 0 for a request for
// help. Standard output stays empty in each case, as the messages and the usage text go to
// standard error.
TEST(EntryTest, CommandLineAndStartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantStderrStart;
  } cases[] = {
      {"missing config file",
       {"-config", "missing.yaml"},
       1,
       "failed to load configuration: failed to read config file \"missing.yaml\": open missing.yaml: no such "
       "file or directory\n"},
      {"missing default config",
       {},
       1,
       "failed to load configuration: failed to read config file \"./config.yaml\": open ./config.yaml: no such "
       "file or directory\n"},
      {"equals form",
       {"-config=other.txt"},
       1,
       "failed to load configuration: failed to read config file \"other.txt\": Unsupported Config Type \"txt\"\n"},
      {"double dash",
       {"--config", ""},
       1,
       "failed to load configuration: failed to read config file \"\": Config File \"config\" Not Found in \"[]\"\n"},
      {"help", {"-h"}, 0, "Usage of "},
      {"unknown option", {"-port", "1"}, 2, "flag provided but not defined: -port\nUsage of "},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config\nUsage of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess::Options options;
    options.configText = "";
    options.args = c.args;
    // The process is expected to exit by itself, so there is no serving state to wait for; Wait
    // collects the status instead.
    options.waitUntilServing = false;
    ServiceProcess proc(options);
    EXPECT_EQ(proc.Wait(), c.wantStatus);
    EXPECT_EQ(proc.Stdout(), "");
    // Only the start is compared, since the usage text goes on with the name of the program after
    // "Usage of ".
    EXPECT_TRUE(proc.Stderr().starts_with(c.wantStderrStart)) << proc.Stderr();
  }
}

TEST(EntryTest, UsageNamesTheOption) {
  ServiceProcess::Options options;
  options.args = {"-help"};
  options.waitUntilServing = false;
  ServiceProcess proc(options);
  EXPECT_EQ(proc.Wait(), 0);
  // The search begins at the colon that ends the usage line, which leaves the program's name
  // before it out of the comparison.
  EXPECT_NE(proc.Stderr().find(":\n  -config string\n    \tpath to configuration file (default \"./config.yaml\")\n"),
            std::string::npos)
      << proc.Stderr();
}

TEST(EntryTest, ListenFailuresEndWithStatusOne) {
  // Keeps its port bound until the end of the test, so that the first case meets an address in
  // use. It must be serving before that port is handed to another process.
  ServiceProcess first;
  ASSERT_TRUE(first.WaitServing());
  struct Case {
    const char* name;
    // Kept as text because it is passed on as an environment variable; 99999 is above 65535, the
    // highest TCP port.
    std::string port;
    std::string wantError;
  } cases[] = {
      {"port in use", std::to_string(first.port()),
       "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use"},
      {"port out of range", "99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess::Options options;
    options.env["SERVER_PORT"] = c.port;
    options.waitUntilServing = false;
    ServiceProcess proc(options);
    EXPECT_EQ(proc.Wait(), 1);
    auto recs = records(proc);
    // The start is announced before listening is tried, so a failed start leaves two records: the
    // announcement, with the addresses it would have used, and then the error.
    ASSERT_EQ(recs.size(), 2u) << proc.Stderr();
    EXPECT_EQ(recs[0]["msg"], "server starting");
    EXPECT_EQ(recs[0]["addr"], ":" + c.port);
    EXPECT_EQ(recs[0]["admin_panel"], "http://localhost:" + c.port + "/admin/");
    EXPECT_EQ(recs[0]["api_docs"], "http://localhost:" + c.port + "/docs/");
    EXPECT_EQ(recs[1]["msg"], "server failed to start");
    EXPECT_EQ(recs[1]["level"], "error");
    EXPECT_EQ(recs[1]["error"], c.wantError);
    EXPECT_TRUE(recs[1].contains("stacktrace"));
  }
}

// The file sets an API key but no admin user name or password, so the start has to generate both,
// print them and save them. The test takes the printed values and looks for the same ones in the
// file.
TEST(EntryTest, BootstrapWritesAndPrintsCredentials) {
  ServiceProcess::Options options;
  options.configText = "server:\n  port: %PORT%\nauth:\n  api_key: " + std::string(kTestAPIKey) +
                       "\nstorage:\n  upload_dir: %UPLOADS%\n";
  options.configName = "settings.yml";
  ServiceProcess proc(options);
  const std::string out = proc.Stdout();
  std::smatch m;
  // A regex_match has to cover the whole text, so nothing else may appear on standard output. The
  // two groups capture the user name and the password for the checks on the file.
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("Admin credentials generated\nUsername: (admin-[0-9a-f]{8})\n"
                                          "Password: ([0-9a-f]{24})\nSaved to config.yaml\n")))
      << out;
  std::ifstream in(proc.configPath());
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(saved.find("admin_username: " + m[1].str()), std::string::npos) << saved;
  EXPECT_NE(saved.find("admin_password: " + m[2].str()), std::string::npos) << saved;
  // The key was given with two spaces of indentation and is looked for with four: the file was
  // written anew by the bootstrap, and the existing key survived.
  EXPECT_NE(saved.find("    api_key: " + std::string(kTestAPIKey)), std::string::npos) << saved;
  // After the bootstrap the same process goes on to serve requests.
  EXPECT_EQ(proc.Request(get("/favicon.ico"))->status, 204);
}

// Paths that the outer router does not answer itself fall through to the API, which checks the key
// before it looks for a route. An unknown path therefore gives 401 without a key, 403 with a wrong
// one and 404 only with the right one. In this table the replies that come from the API carry a
// request id, while redirects, OPTIONS, health, favicon and the admin page do not.
TEST(EntryTest, Routing) {
  ServiceProcess proc;
  const std::string key = std::string("X-API-Key: ") + kTestAPIKey + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
    // Empty leaves the header unchecked.
    std::string wantLocation;
    // Looked for anywhere in the body; empty leaves the body unchecked, except that a 204 must
    // have none.
    std::string wantBody;
    // Checked both ways: where this is false, the header must be absent.
    bool wantRequestID;
  } cases[] = {
      {"favicon", get("/favicon.ico"), 204, "", "", false},
      {"favicon any method", "DELETE /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", "", false},
      {"health without key", get("/health"), 200, "", "", false},
      {"health subtree falls to the api", get("/health/"), 401, "", R"("error":"missing API key")", true},
      {"health subtree with key", get("/health/", key), 404, "", "404 page not found\n", true},
      {"unknown without key", get("/nothing"), 401, "", R"("error":"missing API key")", true},
      {"unknown with wrong key", get("/nothing", "X-API-Key: wrong-key-wrong-key\r\n"), 403, "",
       R"("error":"invalid API key")", true},
      {"unknown with key", get("/nothing", key), 404, "", "404 page not found\n", true},
      {"docs redirect", get("/docs"), 301, "/docs/", "", false},
      {"admin redirect", get("/admin?x=1"), 301, "/admin/?x=1", "", false},
      {"dot segments", get("/a/../health"), 301, "/health", "", false},
      {"double slash", get("//health"), 301, "/health", "", false},
      {"options anywhere", "OPTIONS /whatever HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", "", false},
      {"options on the api without key", "OPTIONS /upload HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", "", false},
      {"admin page without credentials", get("/admin/"), 302, "/admin/login", "", false},
      {"lower-case key header", get("/download/none", "x-api-key: " + std::string(kTestAPIKey) + "\r\n"), 404, "",
       R"({"error":"file not found","request_id":")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = proc.Request(c.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.wantStatus);
    if (!c.wantLocation.empty()) {
      EXPECT_EQ(resp->Get("Location"), c.wantLocation);
    }
    if (!c.wantBody.empty()) {
      EXPECT_NE(resp->body.find(c.wantBody), std::string::npos) << resp->body;
    }
    EXPECT_EQ(resp->Get("X-Request-ID").has_value(), c.wantRequestID);
    EXPECT_TRUE(resp->Get("Date").has_value());
    if (c.wantStatus == 204) {
      EXPECT_EQ(resp->body, "");
    }
    if (c.wantRequestID && resp->Get("Content-Type") == "application/json") {
      // The body names the same request as the header.
      EXPECT_EQ(nlohmann::json::parse(resp->body)["request_id"], *resp->Get("X-Request-ID"));
    }
  }
  auto notFound = proc.Request(get("/x", key));
  EXPECT_EQ(notFound->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound->Get("X-Content-Type-Options"), "nosniff");
}

// Sends several requests over one connection, where a reply with a wrong length or a body left
// unread would spoil the exchange after it.
TEST(EntryTest, KeepAliveChunkedBodiesAndHeaderLimit) {
  ServiceProcess proc;
  RawClient client(proc.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(get("/favicon.ico")));
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 204);
  }
  ASSERT_TRUE(
      client.Send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse()->status, 200);
  // Shows that the chunked body was consumed up to its closing zero chunk; bytes left over would
  // be taken for the start of this request.
  ASSERT_TRUE(client.Send(get("/favicon.ico")));
  EXPECT_EQ(client.ReadResponse()->status, 204);

  RawClient big(proc.port());
  // The header value alone is 1126400 bytes (1100 times 1024), more than the server accepts in a
  // request head. The result of Send is not checked, because the server may answer and close
  // before it has taken in everything.
  big.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n");
  auto resp = big.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 431);
  EXPECT_TRUE(big.ServerClosed());
}

TEST(EntryTest, SignalStopsGracefully) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess proc;
    RawClient idle(proc.port());  // an idle keep-alive connection must not hold the stop
    // A complete exchange comes first, so that the connection is open but has no request in
    // progress when the signal arrives.
    ASSERT_TRUE(idle.Send(get("/favicon.ico")));
    ASSERT_TRUE(idle.ReadResponse());
    proc.Signal(c.sig);
    EXPECT_EQ(proc.Wait(), 0);
    auto recs = records(proc);
    // The first record is the announcement of the start; the signal and the end of the stop follow
    // it.
    ASSERT_EQ(recs.size(), 3u) << proc.Stderr();
    EXPECT_EQ(recs[1]["msg"], "received shutdown signal");
    EXPECT_EQ(recs[1]["signal"], c.name);
    EXPECT_EQ(recs[2]["msg"], "server stopped gracefully");
    std::vector<std::string> members;
    for (auto& [k, v] : recs[2].items()) members.push_back(k);
    // The json type keeps object members sorted by name, so the list is alphabetical. Comparing it
    // whole shows that the record carries no further fields.
    EXPECT_EQ(members, (std::vector<std::string>{"caller", "level", "msg", "ts"}));
  }
}

TEST(EntryTest, RequestStillRunningAfterGraceFailsTheStop) {
  ServiceProcess proc;
  RawClient busy(proc.port());
  // A request whose body is still arriving keeps its connection active: the server
  // reads the announced body to its end after the answer to keep the connection.
  ASSERT_TRUE(busy.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Gives the server time to take up the request; a signal sent too early could find a connection
  // without one.
  std::this_thread::sleep_for(200ms);
  proc.Signal(SIGTERM);
  // The limit of 15 seconds has to be longer than the grace period of the stop, because the
  // process ends only after that has run out.
  EXPECT_EQ(proc.Wait(15s), 1);
  auto recs = records(proc);
  ASSERT_GE(recs.size(), 3u) << proc.Stderr();
  // Taken from the back, since the count above is only a lower bound and the failure has to be the
  // last thing recorded.
  EXPECT_EQ(recs.back()["msg"], "server shutdown failed");
  EXPECT_EQ(recs.back()["error"], "context deadline exceeded");
}

}  // namespace
}  // namespace parcelry::testing
