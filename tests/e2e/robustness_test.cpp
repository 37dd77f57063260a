// The real binary under hostile input and faults: traversal and injection attempts
// through every handler that takes a key or a path, a whole session's log searched for
// secrets, a crash in the middle of an upload, a full disk, and the upload directory
// removed while running.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "support/file_api_requests.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/small_file_system.h"

namespace parcelry::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretContent = "outside the upload directory";

std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra = "") {
  std::string out =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + kTestAPIKey + "\r\n" + extra;
  if (!body.empty()) {
    out += "Content-Type: " + FormDataType() + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

// Every path below `root`, for comparing the tree before and after.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    out.insert(entry.path().string());
  }
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's directory holds config.yaml and uploads/; the secrets sit beside
    // uploads/, one level up, where any escape would land.
    fs::create_directories(proc.uploads() + "/sub");
    std::ofstream(proc.dir() / "secret.zip") << kSecretContent;
    std::ofstream(proc.uploads() + "/sub/keep.zip") << "keep";
    // Links planted in the upload directory by someone who can write there.
    fs::create_symlink("../secret.zip", proc.uploads() + "/planted.zip");
    fs::create_symlink(proc.dir() / "secret.zip", proc.uploads() + "/absolute.zip");
    fs::create_directory_symlink("..", proc.uploads() + "/up");
    before = listing(proc.dir().path());
  }

  void ExpectNothingOutsideChanged() {
    std::ifstream in(proc.dir() / "secret.zip");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, kSecretContent);
    // Nothing was created or removed outside the upload directory.
    std::set<std::string> now = listing(proc.dir().path());
    for (const auto& p : now) {
      if (!p.starts_with(proc.uploads() + "/") && !before.contains(p)) ADD_FAILURE() << "created outside: " << p;
    }
    for (const auto& p : before) {
      if (!now.contains(p) && !p.starts_with(proc.uploads() + "/")) ADD_FAILURE() << "removed outside: " << p;
    }
    EXPECT_TRUE(fs::exists(proc.dir() / "config.yaml"));
  }

  ServiceProcess proc;
  std::set<std::string> before;
};

TEST_F(HostileTest, TraversalAndInjectionNeverLeaveTheUploadDirectory) {
  struct Case {
    const char* name;
    std::string request;
    bool answered = false;  // a 200 is right: the path names something inside
  } cases[] = {
      {"download dot-dot", request("GET", "/download/../secret")},
      {"download encoded dot-dot", request("GET", "/download/%2e%2e/secret")},
      {"download encoded slash", request("GET", "/download/..%2fsecret")},
      {"download encoded backslash", request("GET", "/download/..%5csecret")},
      {"download NUL", request("GET", "/download/secret%00")},
      {"download overlong dots", request("GET", "/download/%c0%ae%c0%ae%2fsecret")},
      {"download query dot-dot", request("GET", "/download?cache_key=../secret")},
      {"download query absolute", request("GET", "/download?cache_key=/tmp/secret")},
      {"download header split", request("GET", "/download/a%0d%0aSet-Cookie:%20x=y")},
      {"download header split in query", request("GET", "/download?cache_key=a%0d%0aSet-Cookie:%20x=y")},
      {"upload dot-dot key", request("POST", "/upload?cache_key=../secret", UploadBody("overwrite"))},
      {"upload encoded key", request("POST", "/upload?cache_key=..%2fsecret", UploadBody("overwrite"))},
      {"upload dot-dot header key", request("POST", "/upload", UploadBody("overwrite"), "X-Cache-Key: ../secret\r\n")},
      {"upload backslash key", request("POST", "/upload?cache_key=..%5csecret", UploadBody("overwrite"))},
      {"upload NUL key", request("POST", "/upload?cache_key=secret%00x", UploadBody("overwrite"))},
      {"upload CRLF key", request("POST", "/upload?cache_key=a%0d%0aSet-Cookie:%20x=y", UploadBody("x"))},
      {"upload dot key", request("POST", "/upload?cache_key=..", UploadBody("overwrite"))},
      {"browse dot-dot", request("GET", "/admin/api/browse?path=..")},
      {"browse encoded", request("GET", "/admin/api/browse?path=%2e%2e%2f")},
      {"browse deep", request("GET", "/admin/api/browse?path=sub/../../")},
      {"browse absolute names a folder inside", request("GET", "/admin/api/browse?path=/etc"), true},
      {"delete dot-dot", request("DELETE", "/admin/api/delete?path=../secret.zip")},
      {"delete deep", request("DELETE", "/admin/api/delete?path=sub/../../secret.zip")},
      {"delete dotted name", request("DELETE", "/admin/api/delete?path=..secret.zip")},
      {"delete root", request("DELETE", "/admin/api/delete?path=.")},
      {"delete config", request("DELETE", "/admin/api/delete?path=/../config.yaml")},
      {"files key traversal", request("DELETE", "/admin/api/files/..")},
      {"download planted link", request("GET", "/download/planted")},
      {"download planted absolute link", request("GET", "/download/absolute")},
      {"download planted link in query", request("GET", "/download?cache_key=planted")},
      {"files planted link lists nothing", request("GET", "/admin/api/files/planted"), true},
      {"browse planted folder link", request("GET", "/admin/api/browse?path=up")},
      {"delete through planted folder link", request("DELETE", "/admin/api/delete?path=up/secret.zip")},
      {"delete planted link removes the link only", request("DELETE", "/admin/api/delete?path=planted.zip"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = proc.Request(c.request);
    ASSERT_TRUE(resp);
    if (c.answered) {
      EXPECT_EQ(resp->status, 200) << resp->body;
    } else {
      EXPECT_NE(resp->status, 200) << resp->body;
    }
    EXPECT_EQ(resp->body.find(kSecretContent), std::string::npos);
    EXPECT_FALSE(resp->Get("Set-Cookie").has_value()) << resp->head;
    for (const auto& [name, value] : resp->headers) {
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
  ExpectNothingOutsideChanged();
  EXPECT_TRUE(fs::exists(proc.uploads() + "/sub/keep.zip"));
  EXPECT_FALSE(fs::is_symlink(proc.uploads() + "/planted.zip"));
}

TEST_F(HostileTest, SecretsNeverReachTheLog) {
  const std::string wrongPassword = "wrong-password-9f3a";
  const std::string wrongKey = "wrong-api-key-77c1d0e5";
  const std::string form = "username=" + std::string(kTestAdminUser) + "&password=";
  auto login = [&](const std::string& password) {
    const std::string body = form + password;
    return "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  EXPECT_EQ(proc.Request(login(wrongPassword))->Get("Location"), "/admin/login?error=1");
  EXPECT_EQ(proc.Request(login(kTestAdminPassword))->Get("Location"), "/admin/");
  EXPECT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("PK")))->status, 200);
  EXPECT_EQ(proc.Request(request("GET", "/download/k"))->status, 200);
  EXPECT_EQ(proc.Request("GET /download/k HTTP/1.1\r\nHost: x\r\nX-API-Key: " + wrongKey + "\r\n\r\n")->status, 403);
  EXPECT_EQ(proc.Request("GET /admin/api/health HTTP/1.1\r\nHost: x\r\nX-API-Key: " + wrongKey + "\r\n\r\n")->status,
            403);
  EXPECT_EQ(proc.Request(request("DELETE", "/admin/api/delete?path=k.zip"))->status, 200);

  const std::string log = proc.Stderr() + proc.Stdout();
  EXPECT_NE(log.find("admin login failed"), std::string::npos);
  for (const std::string& secret :
       {std::string(kTestAPIKey), std::string(kTestAdminPassword), wrongPassword, wrongKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
  }
}

}  // namespace
}  // namespace parcelry::testing

namespace parcelry::testing {
namespace {

// A SIGKILL in the middle of a streamed upload that replaces an object: after a
// restart the old object is whole, and the next upload of the key succeeds and leaves
// no temporary file behind.
TEST(CrashTest, KillDuringUploadKeepsTheOldObject) {
  ServiceProcess proc;
  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("old content")))->status, 200);

  const std::string head = FilePartHead();
  const size_t archiveSize = 200u << 20;
  const std::string tail = "\r\n" + FormEnd();
  RawClient client(proc.port());
  ASSERT_TRUE(client.Send("POST /upload?cache_key=k HTTP/1.1\r\nHost: x\r\nX-API-Key: " + std::string(kTestAPIKey) +
                          "\r\nContent-Type: " + FormDataType() + "\r\nContent-Length: " +
                          std::to_string(head.size() + archiveSize + tail.size()) + "\r\n\r\n" + head));
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client.Send(block));
  const std::string tmp = proc.uploads() + "/k.zip.tmp";
  for (int i = 0; i < 500 && !(fs::exists(tmp) && fs::file_size(tmp) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(fs::file_size(tmp), 0u) << "the upload never reached the disk";

  proc.Signal(SIGKILL);
  ASSERT_TRUE(proc.Wait().has_value());
  std::ifstream old(proc.uploads() + "/k.zip");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), {}), "old content");

  proc.Start();
  auto resp = proc.Request(request("POST", "/upload?cache_key=k", UploadBody("new content")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_FALSE(fs::exists(tmp));
  std::ifstream now(proc.uploads() + "/k.zip");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), {}), "new content");
}

}  // namespace
}  // namespace parcelry::testing

namespace parcelry::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool noTemporaryFiles(const std::string& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().string().ends_with(".tmp")) return false;
    if (entry.path().string().find("/.multipart-buffer/") != std::string::npos) return false;
  }
  return true;
}

// A full file system: the upload fails with 500 "internal server error", the previous
// object stays whole, no temporary file remains, and a smaller upload then succeeds.
TEST(FaultTest, DiskFull) {
  ServiceProcess proc;
  SmallFileSystem small(proc.uploads());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << "); this test needs root";

  const std::string old(1 << 20, 'o');
  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody(old)))->status, 200);
  auto full = proc.Request(request("POST", "/upload?cache_key=k", UploadBody(std::string(6 << 20, 'n'))));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 500);
  EXPECT_NE(full->body.find(R"("error":"internal server error")"), std::string::npos) << full->body;
  EXPECT_EQ(readAll(proc.uploads() + "/k.zip"), old);
  EXPECT_TRUE(noTemporaryFiles(proc.uploads()));

  auto smaller = proc.Request(request("POST", "/upload?cache_key=k", UploadBody(std::string(512 << 10, 's'))));
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->status, 200) << smaller->body;
  EXPECT_EQ(readAll(proc.uploads() + "/k.zip"), std::string(512 << 10, 's'));
  EXPECT_TRUE(noTemporaryFiles(proc.uploads()));
}

// The upload directory's file system made read-only while the service runs: uploads
// fail with 500 and leave the stored object alone; once it is writable again uploads
// succeed without a restart.
TEST(FaultTest, UploadDirectoryReadOnlyWhileRunning) {
  ServiceProcess proc;
  SmallFileSystem small(proc.uploads());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << "); this test needs root";
  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("kept")))->status, 200);

  ASSERT_TRUE(small.SetReadOnly(true)) << std::strerror(errno);
  auto refused = proc.Request(request("POST", "/upload?cache_key=k", UploadBody("lost")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(proc.Request(request("GET", "/download/k"))->body, "kept");

  ASSERT_TRUE(small.SetReadOnly(false)) << std::strerror(errno);
  EXPECT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("fresh")))->status, 200);
  EXPECT_EQ(proc.Request(request("GET", "/download/k"))->body, "fresh");
  EXPECT_TRUE(noTemporaryFiles(proc.uploads()));
}

// The upload directory removed while the service runs: downloads find nothing, and the
// next upload recreates the directory without a restart.
TEST(FaultTest, UploadDirectoryRemovedWhileRunning) {
  ServiceProcess proc;
  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("first")))->status, 200);
  fs::remove_all(proc.uploads());

  EXPECT_EQ(proc.Request(request("GET", "/download/k"))->status, 404);
  auto health = proc.Request("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("file_count":0)"), std::string::npos) << health->body;

  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("second")))->status, 200);
  auto again = proc.Request(request("GET", "/download/k"));
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "second");
}

}  // namespace
}  // namespace parcelry::testing

namespace parcelry::testing {
namespace {

// More connections than the service may open files: it delays the ones it cannot
// accept yet, never crashes, and serves again once the load is gone.
TEST(FaultTest, FileDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes need descriptors of their own (UndefinedBehaviorSanitizer
  // probes memory through a pipe), so without spare ones they report errors that are
  // not there. This test runs in the plain build.
  GTEST_SKIP() << "descriptor exhaustion is tested without sanitizers";
#endif
  ServiceProcess::Options options;
  options.maxOpenFiles = 48;
  ServiceProcess proc(options);
  ASSERT_EQ(proc.Request(request("POST", "/upload?cache_key=k", UploadBody("content")))->status, 200);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<RawClient>(proc.port()));
    clients.back()->Send(request("GET", "/download/k"));
  }
  // Under the limit some requests are served and some refused (a download whose file
  // cannot be opened is a 500); none may take the service down.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    if (auto resp = clients[i]->ReadResponse(); resp && (resp->status == 200 || resp->status == 500)) ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_FALSE(proc.Exited());
  clients.clear();

  // The connections the service had not accepted yet still wait in its backlog with
  // their requests; once it has worked through them and every closed connection has
  // given back its descriptor, requests are served again.
  int inARow = 0;
  for (int i = 0; i < 400 && inARow < 10; ++i) {
    auto resp = proc.Request(request("GET", "/download/k"));
    if (resp && resp->status == 200) {
      EXPECT_EQ(resp->body, "content");
      ++inARow;
    } else {
      inARow = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(inARow, 10) << "the service did not recover";
  EXPECT_FALSE(proc.Exited());
}

}  // namespace
}  // namespace parcelry::testing
