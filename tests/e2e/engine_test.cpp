// The real binary against clients that stall, leave, or come in greater numbers than
// it may start threads: a stalled upload releases its key, a waiter whose client
// leaves stops waiting, and a refused thread start never takes the service down.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBoundary = "engineBoundary5";

std::string uploadBody(const std::string& content) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" + content + "\r\n--" +
         kBoundary + "--\r\n";
}

std::string uploadHead(const std::string& key, size_t bodySize) {
  return "POST /upload?cache_key=" + key + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + kTestAPIKey +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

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
  const std::string stalledBody = uploadBody(std::string(4096, 's'));
  RawClient staller(proc.port());
  ASSERT_TRUE(staller.Send(uploadHead("k", stalledBody.size()) + stalledBody.substr(0, 1000)));
  ASSERT_TRUE(eventually([&] { return fs::exists(proc.uploads() + "/k.zip.tmp"); }));

  // Waits for the staller's key lock, then goes through once the staller is cut.
  const std::string body = uploadBody("second");
  auto answer = proc.Request(uploadHead("k", body.size()) + body);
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
  const std::string stalledBody = uploadBody("first");
  RawClient holder(proc.port());
  ASSERT_TRUE(holder.Send(uploadHead("k", stalledBody.size()) + stalledBody.substr(0, stalledBody.size() - 20)));
  ASSERT_TRUE(eventually([&] { return fs::exists(proc.uploads() + "/k.zip.tmp"); }));

  // The waiter sends all but the end of its body, then leaves: its body can never end.
  const std::string body = uploadBody("second");
  {
    RawClient waiter(proc.port());
    ASSERT_TRUE(waiter.Send(uploadHead("k", body.size()) + body.substr(0, body.size() - 20)));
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
  const std::string body = uploadBody("content");
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(proc.port()));
    ASSERT_TRUE(holders.back()->Send(uploadHead("k" + std::to_string(i), body.size()) + body.substr(0, 10)));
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
  const std::string body = uploadBody(std::string(4096, 's'));
  RawClient staller(proc.port());
  ASSERT_TRUE(staller.Send(uploadHead("k", body.size()) + body.substr(0, 1000)));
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

}  // namespace
}  // namespace parcelry::testing
