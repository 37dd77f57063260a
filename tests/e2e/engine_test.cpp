// The real binary against clients that stall, leave, or come in greater numbers than
// it may start threads: a stalled upload releases its key, a waiter whose client
// leaves stops waiting, and a refused thread start never takes the service down. And
// against clients without credentials that try to wear it down: framing values that
// overflow, bodies trickled a byte at a time, request heads made of tiny lines.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/file_api_requests.h"
#include "support/raw_client.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

namespace fs = std::filesystem;

std::string configWith(const std::string& serverKeys) {
  return "server:\n  port: %PORT%\n" + serverKeys + "auth:\n  api_key: " + std::string(kTestAPIKey) +
         "\n  admin_username: " + kTestAdminUser + "\n  admin_password: " + kTestAdminPassword +
         "\nstorage:\n  upload_dir: %UPLOADS%\n";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records of standard error with message `msg`.
std::vector<nlohmann::json> records(const ServiceProcess& proc, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& line : proc.StderrLines()) {
    if (!line.starts_with("{")) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record["msg"] == msg) out.push_back(record);
  }
  return out;
}

template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(EngineTest, StalledUploadIsCutAndTheNextUploadOfItsKeyProceeds) {
  ServiceProcess::Options options;
  options.configText = configWith("  body_stall_timeout_sec: 1\n");
  ServiceProcess proc(options);
  const std::string stalledBody = UploadBody(std::string(4096, 's'));
  RawClient staller(proc.port());
  ASSERT_TRUE(staller.Send(UploadHead("/upload?cache_key=k", stalledBody.size()) + stalledBody.substr(0, 1000)));
  ASSERT_TRUE(eventually([&] { return fs::exists(proc.uploads() + "/k.zip.tmp"); }));

  // Waits for the staller's key lock, then goes through once the staller is cut.
  const std::string body = UploadBody("second");
  auto answer = proc.Request(UploadHead("/upload?cache_key=k", body.size()) + body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(readFile(proc.uploads() + "/k.zip"), "second");
  EXPECT_FALSE(fs::exists(proc.uploads() + "/k.zip.tmp"));
  ASSERT_TRUE(eventually([&] { return records(proc, "upload failed").size() == 1; })) << proc.Stderr();
  auto failed = records(proc, "upload failed");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("i/o timeout"), std::string::npos) << failed[0].dump();
}

TEST(EngineTest, UploadWaitingForItsKeyStopsWhenItsClientLeaves) {
  ServiceProcess proc;
  const std::string stalledBody = UploadBody("first");
  RawClient holder(proc.port());
  ASSERT_TRUE(holder.Send(UploadHead("/upload?cache_key=k", stalledBody.size()) +
                          stalledBody.substr(0, stalledBody.size() - 20)));
  ASSERT_TRUE(eventually([&] { return fs::exists(proc.uploads() + "/k.zip.tmp"); }));

  // The waiter sends all but the end of its body, then leaves: its body can never end.
  const std::string body = UploadBody("second");
  {
    RawClient waiter(proc.port());
    ASSERT_TRUE(waiter.Send(UploadHead("/upload?cache_key=k", body.size()) + body.substr(0, body.size() - 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(eventually([&] { return records(proc, "upload failed").size() == 1; }));
  EXPECT_NE(records(proc, "upload failed")[0]["error"].get<std::string>().find("context canceled"), std::string::npos);

  // The holder still holds the key and finishes normally.
  ASSERT_TRUE(holder.Send(stalledBody.substr(stalledBody.size() - 20)));
  auto answer = holder.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(readFile(proc.uploads() + "/k.zip"), "first");
}

TEST(EngineTest, RefusedThreadStartsNeverEndTheService) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes start threads of their own (the leak check at exit), which
  // the process limit would refuse, and write their reports where the unprivileged
  // user may not. This test runs in the plain build.
  GTEST_SKIP() << "refused thread starts are tested without sanitizers";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "the process limit binds only another user; this test needs root";
  // The service runs as an unprivileged user, so its binary must be reachable by it.
  TempDir binDir;
  const std::string binary = binDir / "parcelry";
  fs::copy_file(PARCELRY_BINARY, binary);
  fs::permissions(binDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  ServiceProcess::Options options;
  options.binary = binary;
  options.runAsUid = 65534;
  // The main thread, the signal thread, the acceptor and the watchdog, and room for
  // two workers at most.
  options.maxProcesses = 6;
  ServiceProcess proc(options);
  ASSERT_FALSE(proc.Exited()) << proc.Stderr();

  // Uploads that hold their workers until their bodies come, and more requests behind
  // them than workers could ever start.
  const std::string body = UploadBody("content");
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(proc.port()));
    ASSERT_TRUE(
        holders.back()->Send(UploadHead("/upload?cache_key=k" + std::to_string(i), body.size()) + body.substr(0, 10)));
  }
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(std::make_unique<RawClient>(proc.port()));
    ASSERT_TRUE(others.back()->Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return !records(proc, "worker thread could not be started").empty(); }))
      << proc.Stderr();
  for (auto& holder : holders) ASSERT_TRUE(holder->Send(body.substr(10)));
  for (auto& holder : holders) {
    auto answer = holder->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  for (auto& other : others) {
    auto answer = other->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_FALSE(proc.Exited());
  EXPECT_EQ(records(proc, "worker thread could not be started").size(), 1u);
}

// A stop that overruns its grace period abandons the uploads still running; their
// temporary files go with the process instead of outliving it.
TEST(EngineTest, ForcedExitRemovesTheTemporaryFilesOfAbandonedUploads) {
  ServiceProcess proc;
  const std::string body = UploadBody(std::string(4096, 's'));
  RawClient staller(proc.port());
  ASSERT_TRUE(staller.Send(UploadHead("/upload?cache_key=k", body.size()) + body.substr(0, 1000)));
  ASSERT_TRUE(eventually([&] { return fs::exists(proc.uploads() + "/k.zip.tmp"); }));
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(records(proc, "server shutdown failed").size(), 1u);
  EXPECT_FALSE(fs::exists(proc.uploads() + "/k.zip.tmp"));
  EXPECT_FALSE(fs::exists(proc.uploads() + "/k.zip"));
}

// What the service holds: resident memory in KiB and open descriptors.
std::pair<long, size_t> holdings(pid_t pid) {
  long rss = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  size_t fds = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++fds;
  return {rss, fds};
}

TEST(EngineTest, ErrorRecordsFromManyConnectionsLeaveMemoryAndDescriptorsFlat) {
  ServiceProcess proc;
  // An object that cannot be opened: a link to itself. Its download is a 500 with an
  // error record, stack trace included.
  fs::create_directories(proc.uploads());
  fs::create_symlink("loop.zip", proc.uploads() + "/loop.zip");
  const std::string request =
      "GET /download/loop HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
      "\r\nConnection: close\r\n\r\n";
  auto first = proc.Request(request);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 500);
  const auto [rssBefore, fdsBefore] = holdings(proc.pid());
  for (int i = 0; i < 1000; ++i) {
    auto answer = proc.Request(request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 500);
  }
  ASSERT_TRUE(eventually([&] { return holdings(proc.pid()).second <= fdsBefore; }));
  const auto [rssAfter, fdsAfter] = holdings(proc.pid());
  EXPECT_LE(fdsAfter, fdsBefore);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer keeps freed memory in quarantine: RSS tells nothing there.)
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "KiB grown over 1,000 error records";
#else
  (void)rssAfter;
  (void)rssBefore;
#endif
  EXPECT_FALSE(records(proc, "download failed").empty());
}

// Everything that arrives on `client` until the server closes; `closed` false when the
// safety timeout hit first.
std::string untilClosed(RawClient& client, bool& closed) { return client.ReadToEnd(&closed); }

size_t statusLines(const std::string& received) {
  size_t count = 0;
  for (size_t at = received.find("HTTP/1."); at != std::string::npos; at = received.find("HTTP/1.", at + 1)) {
    if (at == 0 || received.compare(at - 2, 2, "\r\n") == 0) ++count;
  }
  return count;
}

// A request whose framing cannot hold, with a second request behind it that would be
// answered if the first one's body were taken for something else: at most the first
// is answered, and the connection ends.
TEST(EngineTest, FramingThatCannotHoldEndsTheConnectionAfterOneAnswerAtMost) {
  ServiceProcess proc;
  const std::string hidden = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto login = [](const std::string& framing) {
    return "POST /admin/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           framing + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"Content-Length 2^63-1", login("Content-Length: 9223372036854775807\r\n") + hidden},
      {"Content-Length 2^63", login("Content-Length: 9223372036854775808\r\n") + hidden},
      {"Content-Length 2^64-1", login("Content-Length: 18446744073709551615\r\n") + hidden},
      {"Content-Length 2^64", login("Content-Length: 18446744073709551616\r\n") + hidden},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /admin/login HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n5\r\na=b&c\r\n0\r\n\r\n" +
           hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proc.port());
    ASSERT_TRUE(client.Send(c.request));
    bool closed = false;
    const std::string received = untilClosed(client, closed);
    EXPECT_TRUE(closed);
    EXPECT_LE(statusLines(received), 1u) << received;
    EXPECT_EQ(received.find("\"status\""), std::string::npos) << "the hidden request was answered: " << received;
  }
  EXPECT_FALSE(proc.Exited());
}

// Sends one byte of each of its requests' bodies every 100 ms, from a thread of its
// own, until it is destroyed.
class Trickler {
 public:
  explicit Trickler(uint16_t port) : port_(port) {}
  ~Trickler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Opens a connection, sends `head` and starts trickling `body`; its index.
  size_t Add(const std::string& head, const std::string& body) {
    std::lock_guard lock(mu_);
    clients_.push_back(std::make_unique<RawClient>(port_));
    (void)clients_.back()->Send(head);
    bodies_.push_back(body);
    offsets_.push_back(0);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return clients_.size() - 1;
  }
  RawClient& client(size_t i) {
    std::lock_guard lock(mu_);
    return *clients_[i];
  }
  void Stop(size_t i) {
    std::lock_guard lock(mu_);
    offsets_[i] = bodies_[i].size();
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < clients_.size(); ++i) {
          if (offsets_[i] < bodies_[i].size() && clients_[i]->Send(bodies_[i].substr(offsets_[i], 1))) ++offsets_[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  uint16_t port_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::vector<std::string> bodies_;
  std::vector<size_t> offsets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bodies trickled a byte at a time on every kind of route, more of them than there are
// workers: the health report and the console still answer, and a form read whole is
// cut at the head limit. A request that finds every worker taken by uploads gets 503
// with Retry-After, and the pool's exhaustion is logged.
TEST(EngineTest, TrickledBodiesHoldNoWorkerThatHealthAndTheConsoleNeed) {
  ServiceProcess::Options options;
  options.configText = configWith("  max_workers: 4\n  read_header_timeout_sec: 4\n");
  ServiceProcess proc(options);
  Trickler trickler(proc.port());
  const std::string form = "username=" + std::string(59990, 'u');
  auto post = [](const std::string& target, const std::string& framing, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           extra + framing + "\r\n";
  };
  std::vector<size_t> chunkedLogins;
  for (int i = 0; i < 6; ++i) {
    // A login form with a Content-Length: read while its connection waits for bytes.
    trickler.Add(post("/admin/login", "Content-Length: 60000\r\n"), form);
    // A console call the guard refuses, a body it never reads.
    trickler.Add(post("/admin/api/delete?path=x", "Content-Length: 60000\r\n"), form);
    // An upload without a key: refused before its body is read.
    trickler.Add(post("/upload?cache_key=k", "Content-Length: 1000000\r\n"), std::string(1000000, 'z'));
    // The health report with a body nobody reads.
    trickler.Add(post("/health", "Content-Length: 10000000\r\n"), std::string(10000000, 'z'));
    // A chunked login form: read whole by the login, on a worker.
    chunkedLogins.push_back(
        trickler.Add(post("/admin/login", "Transfer-Encoding: chunked\r\n"), "ea60\r\n" + form + "\r\n0\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string key = "X-API-Key: " + std::string(kTestAPIKey) + "\r\n";
  struct Probe {
    const char* name;
    std::string request;
    int want;
  } probes[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"login page", "GET /admin/login HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"console call", "GET /admin/api/health HTTP/1.1\r\nHost: localhost\r\n" + key + "\r\n", 200},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    auto answer = proc.Request(probe.request);
    ASSERT_TRUE(answer) << "no answer while bodies trickle";
    EXPECT_EQ(answer->status, probe.want);
  }
  // The chunked forms hold their workers until the head limit runs out: still open.
  char peek;
  EXPECT_EQ(::recv(trickler.client(chunkedLogins[0]).fd(), &peek, 1, MSG_DONTWAIT | MSG_PEEK), -1);

  // A form read whole must have arrived within the head limit: its connection ends.
  for (size_t i : chunkedLogins) {
    bool closed = false;
    (void)untilClosed(trickler.client(i), closed);
    EXPECT_TRUE(closed);
  }

  // Uploads with the key hold their workers while their archives trickle in (the
  // stall limit cuts only silence). A download then waits for a worker, and is told
  // to come back; the health report still answers.
  for (int i = 0; i < 4; ++i) {
    const std::string body = UploadBody(std::string(100000, 'a'));
    trickler.Add(UploadHead("/upload?cache_key=held" + std::to_string(i), body.size()), body);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto busy = proc.Request("GET /download/k HTTP/1.1\r\nHost: localhost\r\n" + key + "\r\n");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Get("Retry-After"), "1");
  EXPECT_EQ(busy->Get("Connection"), "close");
  auto health = proc.Request("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_TRUE(eventually([&] { return !records(proc, "worker pool exhausted").empty(); })) << proc.Stderr();
  EXPECT_EQ(records(proc, "worker pool exhausted").size(), 1u);
}

// The resident memory of `pid` in KiB.
long residentKiB(pid_t pid) { return holdings(pid).first; }

// Request heads of a megabyte each, made of tiny header lines and never finished, cost
// about their bytes while they arrive, and memory goes back once they close. A
// complete head with more header lines than the server takes is answered 431.
TEST(EngineTest, HeadsOfTinyLinesCostAboutTheirBytes) {
  ServiceProcess proc;
  {
    auto many = [](int fields) {
      std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
      for (int i = 0; i < fields; ++i) head += "a:\r\n";
      return head + "\r\n";
    };
    auto served = proc.Request(many(999));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    auto refused = proc.Request(many(1000));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
  }
#if !defined(__SANITIZE_ADDRESS__)
  constexpr int kConns = 20;
  constexpr size_t kHeadBytes = 1'000'000;
  std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  while (head.size() < kHeadBytes) head += "a:\r\n";
  const long before = residentKiB(proc.pid());
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConns; ++i) {
      clients.push_back(std::make_unique<RawClient>(proc.port()));
      ASSERT_TRUE(clients.back()->Send(head));
    }
    // Everything sent has been read once the sockets hold nothing more for the server.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long held = residentKiB(proc.pid()) - before;
    EXPECT_LT(held, static_cast<long>(2 * kConns * kHeadBytes / 1024)) << "KiB held by " << kConns << " heads";
  }
  // Once they close, memory goes back within a few MiB.
  EXPECT_TRUE(eventually([&] { return residentKiB(proc.pid()) - before < 4 * 1024; }))
      << residentKiB(proc.pid()) - before << " KiB kept";
#endif
}

// Accept errors when the process runs out of descriptors are records like every
// other line on standard error.
TEST(EngineTest, AcceptErrorsAreLogRecords) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes need descriptors of their own (UndefinedBehaviorSanitizer
  // probes memory through a pipe), and report errors that are not there without them.
  GTEST_SKIP() << "descriptor exhaustion is tested without sanitizers";
#endif
  ServiceProcess::Options options;
  options.configText = configWith("  max_connections: 1000\n");
  options.maxOpenFiles = 64;
  ServiceProcess proc(options);
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<RawClient>(proc.port()));
    ASSERT_TRUE(eventually([&] { return !records(proc, "http server error").empty(); })) << proc.Stderr();
  }
  const auto failed = records(proc, "http server error");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("Accept error"), std::string::npos) << failed[0].dump();
  auto answer = proc.Request("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  for (const auto& line : proc.StderrLines()) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

}  // namespace
}  // namespace parcelry::testing
