// Downloads beyond the whole archive on the real binary (download.resumable): the
// stored digest as validators, If-None-Match, one byte range, HEAD, and curl resuming
// an interrupted download; read-only keys that restore but never store; a file system
// without user extended attributes (a ramfs). Without the setting a download stays the
// whole archive.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/file_api_requests.h"
#include "support/service_process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace parcelry::testing {
namespace {

constexpr const char* kReadOnlyKey = "read-only-key-0123456789";

std::string get(const std::string& target, const std::string& extra, const std::string& key = kTestAPIKey,
                const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + key + "\r\n" + extra + "\r\n";
}

ServiceProcess::Options resumable() {
  ServiceProcess::Options options;
  options.env = {{"DOWNLOAD_RESUMABLE", "true"}, {"AUTH_READ_ONLY_API_KEYS", kReadOnlyKey}};
  return options;
}

// An archive whose bytes differ from position to position, so a misplaced range shows.
std::string archiveOf(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(ResumableTest, ValidatorsConditionsRangesAndHead) {
  ServiceProcess proc(resumable());
  const std::string archive = archiveOf(100'000);
  const std::string sum = Sha256Hex(archive);
  ASSERT_EQ(proc.Request(UploadRequest("k", archive))->status, 200);
  char stored[65] = {};
  if (::getxattr((proc.uploads() + "/k.zip").c_str(), "user.parcelry.sha256", stored, 64) == 64) {
    EXPECT_EQ(std::string(stored), sum);
  }
  const std::string etag = "\"" + sum + "\"";

  auto whole = proc.Request(get("/download/k", ""));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, archive);
  EXPECT_EQ(whole->Get("ETag"), etag);
  EXPECT_EQ(whole->Get("X-Checksum-SHA256"), sum);

  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  } cases[] = {
      {"current digest", "If-None-Match: " + etag + "\r\n", 304, "", std::nullopt},
      {"weak, in a list", "If-None-Match: \"other\", W/" + etag + "\r\n", 304, "", std::nullopt},
      {"another digest", "If-None-Match: \"other\"\r\n", 200, archive, std::nullopt},
      {"malformed condition", "If-None-Match: " + sum + "\r\n", 200, archive, std::nullopt},
      {"a range", "Range: bytes=10-19\r\n", 206, archive.substr(10, 10), "bytes 10-19/100000"},
      {"the end", "Range: bytes=-5\r\n", 206, archive.substr(99'995), "bytes 99995-99999/100000"},
      {"from an offset", "Range: bytes=99990-\r\n", 206, archive.substr(99'990), "bytes 99990-99999/100000"},
      {"unsatisfiable", "Range: bytes=100000-\r\n", 416, "", "bytes */100000"},
      {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, archive, std::nullopt},
      {"malformed range", "Range: bytes=x-y\r\n", 200, archive, std::nullopt},
      {"range of the same content", "Range: bytes=0-3\r\nIf-Range: " + etag + "\r\n", 206, archive.substr(0, 4),
       "bytes 0-3/100000"},
      {"range of another content", "Range: bytes=0-3\r\nIf-Range: \"other\"\r\n", 200, archive, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proc.Request(get("/download/k", c.headers));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status != 416) EXPECT_EQ(got->body, c.body);
    // An error body is no archive: it names no file to save it as.
    EXPECT_EQ(got->Get("Content-Disposition").has_value(), c.status != 416);
    EXPECT_EQ(got->Get("Content-Range"), c.contentRange);
    EXPECT_EQ(got->Get("ETag"), etag);
    if (c.status == 206) EXPECT_EQ(got->Get("Content-Length"), std::to_string(c.body.size()));
  }

  // HEAD: the head a GET sends, with the length, and no body.
  auto head = proc.Request(get("/download/k", "", kTestAPIKey, "HEAD"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "100000");
  EXPECT_EQ(head->Get("ETag"), etag);
  EXPECT_EQ(head->Get("Content-Disposition"), "attachment; filename=\"k.zip\"");
  EXPECT_TRUE(head->body.empty());
}

TEST(ResumableTest, ReadOnlyKeyRestoresButNeverStores) {
  ServiceProcess proc(resumable());
  ASSERT_EQ(proc.Request(UploadRequest("k", "archive"))->status, 200);
  std::string upload = UploadRequest("k", "replaced");
  upload.replace(upload.find(kTestAPIKey), std::string(kTestAPIKey).size(), kReadOnlyKey);
  auto refused = proc.Request(upload);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(std::regex_match(refused->body,
                               std::regex(R"(\{"error":"read-only API key","request_id":"req-[0-9a-f]{16}"\}\n)")))
      << refused->body;
  auto restored = proc.Request(get("/download/k", "", kReadOnlyKey));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200);
  EXPECT_EQ(restored->body, "archive");
  // The console takes only the full key (or a session).
  auto console = proc.Request(get("/admin/api/health", "", kReadOnlyKey));
  ASSERT_TRUE(console);
  EXPECT_EQ(console->status, 403);
  EXPECT_EQ(proc.Stderr().find(kReadOnlyKey), std::string::npos) << "a key in the log";
}

TEST(ResumableTest, CurlResumesAnInterruptedDownload) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  ServiceProcess proc(resumable());
  const std::string archive = archiveOf(100 << 20);
  auto up = proc.Request(UploadRequest("big", archive));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);
  const std::string out = proc.dir() / "restored.zip";
  const std::string curl = "curl -s -H 'X-API-Key: " + std::string(kTestAPIKey) + "' -o '" + out +
                           "' http://127.0.0.1:" + std::to_string(proc.port()) + "/download/big";
  // Cut short by its time limit, at a rate that cannot fetch it all in time.
  (void)std::system((curl + " --limit-rate 20M --max-time 1").c_str());
  const auto partial = std::filesystem::file_size(out);
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, archive.size());
  ASSERT_EQ(std::system((curl + " -C -").c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(Sha256Hex(std::string(std::istreambuf_iterator<char>(in), {})), Sha256Hex(archive));
}

TEST(ResumableTest, WithoutTheSettingDownloadsStayWhole) {
  ServiceProcess proc;
  ASSERT_EQ(proc.Request(UploadRequest("k", std::string(1000, 'z')))->status, 200);
  auto got = proc.Request(get("/download/k", "Range: bytes=0-9\r\nIf-None-Match: *\r\n"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), 1000u);
  EXPECT_FALSE(got->Get("ETag"));
  EXPECT_FALSE(got->Get("Accept-Ranges"));
  EXPECT_EQ(::getxattr((proc.uploads() + "/k.zip").c_str(), "user.parcelry.sha256", nullptr, 0), -1);
}

// A ramfs mounted on a fresh directory for the life of the object: a real file system
// that refuses user extended attributes (tmpfs keeps them on current kernels). Mounting
// needs root (CAP_SYS_ADMIN); `error` says why when it failed. The destructor unmounts
// (lazily, should a file still be open) on every path.
class RamfsMount {
 public:
  RamfsMount() : path_(dir_ / "ramfs") {
    std::filesystem::create_directory(path_);
    if (::mount("parcelry-test", path_.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~RamfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  RamfsMount(const RamfsMount&) = delete;
  RamfsMount& operator=(const RamfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;  // first in, last out: removed after the unmount
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Where user extended attributes are refused, resumable downloads lose their validators
// and nothing else: uploads store, downloads, ranges and HEAD answer, and verification
// reports the archives as having no digest rather than as damaged.
TEST(ResumableTest, FileSystemWithoutUserAttributesKeepsServing) {
  RamfsMount mount;
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a ramfs (needs root): " << mount.error();
  const std::string probe = mount.path() + "/probe";
  std::ofstream(probe) << "";
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 || errno != EOPNOTSUPP) {
    GTEST_SKIP() << "this kernel's ramfs keeps user extended attributes";
  }
  std::filesystem::remove(probe);

  ServiceProcess::Options options = resumable();
  const std::string uploads = mount.path() + "/uploads";
  options.configText.replace(options.configText.find("%UPLOADS%"), 9, uploads);
  ServiceProcess proc(options);
  const std::string archive = archiveOf(10'000);
  auto up = proc.Request(UploadRequest("k", archive));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  ASSERT_TRUE(std::filesystem::exists(uploads + "/k.zip"));

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  } cases[] = {
      {"whole", get("/download/k", ""), 200, archive, std::nullopt},
      {"a range", get("/download/k", "Range: bytes=10-19\r\n"), 206, archive.substr(10, 10), "bytes 10-19/10000"},
      {"unsatisfiable", get("/download/k", "Range: bytes=10000-\r\n"), 416, "", "bytes */10000"},
      {"any condition misses", get("/download/k", "If-None-Match: *\r\n"), 200, archive, std::nullopt},
      {"head", get("/download/k", "", kTestAPIKey, "HEAD"), 200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proc.Request(c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status != 416) EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->Get("Content-Range"), c.contentRange);
    EXPECT_EQ(got->Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(got->Get("ETag"));
    EXPECT_FALSE(got->Get("X-Checksum-SHA256"));
  }

  ServiceProcess::Options verify;
  verify.configText = "";
  verify.args = std::vector<std::string>{"-config", proc.configPath(), "-verify"};
  verify.waitUntilServing = false;
  ServiceProcess check(verify);
  EXPECT_EQ(check.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(check.Stderr(), "");
  EXPECT_EQ(check.Stdout(),
            R"({"cache_key":"k","object_path":"k.zip","problem":"missing_digest","size_bytes":10000})"
            "\n"
            R"({"checked":1,"ok":0,"corrupt":0,"missing_digest":1,"invalid_digest":0,"unreadable":0,"removed":0})"
            "\n");
}

}  // namespace
}  // namespace parcelry::testing
