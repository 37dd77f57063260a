// Capacity limits of the real binary: the size cap evicts the least recently used
// objects (a download refreshes one), the age limit evicts unused ones, uploads that
// cannot fit are refused before their bodies are read (a declared length near 2^63
// included), an archive buffered before its key is held to the cap and the free-space
// floor while it is buffered, and two processes sharing one directory stay under the
// cap without ever serving a damaged archive.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/file_api_requests.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace parcelry::testing {
namespace {

namespace fs = std::filesystem;

// A configuration with `storageExtra` lines added to the storage section.
std::string configWith(const std::string& storageExtra, const std::string& uploads = "%UPLOADS%") {
  return "server:\n  port: %PORT%\n  server_id: test-node\nauth:\n  api_key: " + std::string(kTestAPIKey) +
         "\n  admin_username: " + kTestAdminUser + "\n  admin_password: " + kTestAdminPassword +
         "\nstorage:\n  upload_dir: " + uploads + "\n" + storageExtra + "log:\n  level: info\n";
}

ServiceProcess::Options optionsWith(const std::string& storageExtra, const std::string& uploads = "%UPLOADS%") {
  ServiceProcess::Options options;
  options.configText = configWith(storageExtra, uploads);
  return options;
}

// The object files in `dir` and their sizes.
std::map<std::string, uintmax_t> objects(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".zip") out[entry.path().filename()] = entry.file_size();
  }
  return out;
}

// Polls until `done` holds or five seconds have passed.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void setTimes(const std::string& path, time_t accessed, time_t modified) {
  const struct timespec times[2] = {{accessed, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const std::regex kTimeFormat(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST(CapacityTest, UploadsPastTheCapEvictTheLeastRecentlyUsed) {
  ServiceProcess proc(optionsWith("  max_size_bytes: 1000\n"));
  // File times come from the kernel's coarse clock, a few milliseconds a tick: the
  // pauses keep each step's time apart from the one before.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  for (const char* key : {"a", "b", "c"}) {
    auto up = proc.Request(UploadRequest(key, std::string(300, key[0])));
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->status, 200) << up->body;
    pause();
  }
  auto down = proc.Request(GetRequest("/download/a"));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->body, std::string(300, 'a'));
  pause();
  auto up = proc.Request(UploadRequest("d", std::string(300, 'd')));
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->status, 200) << up->body;

  // 1,200 bytes passed the cap: b, the least recently used, goes, which brings the
  // total to 90 % of the cap; a was downloaded after c was stored, so c comes next.
  EXPECT_EQ(objects(proc.uploads()),
            (std::map<std::string, uintmax_t>{{"a.zip", 300}, {"c.zip", 300}, {"d.zip", 300}}));
  auto evicted = RecordsOf(proc, "object evicted");
  ASSERT_EQ(evicted.size(), 1u) << proc.Stderr();
  EXPECT_EQ(evicted[0]["level"], "info");
  EXPECT_EQ(evicted[0]["cache_key"], "b");
  EXPECT_EQ(evicted[0]["size_bytes"], 300);
  EXPECT_EQ(evicted[0]["reason"], "size");
  EXPECT_TRUE(std::regex_match(evicted[0]["last_access"].get<std::string>(), kTimeFormat)) << evicted[0];

  auto listed = proc.Request(GetRequest("/admin/api/objects?sort=-last_access"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto page = nlohmann::json::parse(listed->body);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["total_bytes"], 900);
  EXPECT_EQ(page["max_size_bytes"], 1000);
  std::vector<std::string> keys;
  for (const auto& object : page["objects"]) {
    keys.push_back(object["cache_key"]);
    EXPECT_EQ(object["size_bytes"], 300);
    EXPECT_TRUE(std::regex_match(object["updated_at"].get<std::string>(), kTimeFormat)) << object;
    EXPECT_TRUE(std::regex_match(object["last_access"].get<std::string>(), kTimeFormat)) << object;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "a", "c"})) << listed->body;

  // Larger than the cap: refused before the body is read when the length is declared,
  // and as soon as it passes the cap when it is not. Nothing stored moves.
  const std::string large(1001, 'L');
  auto declared = proc.Request(UploadRequest("large", large));
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->status, 413);
  EXPECT_TRUE(std::regex_match(
      declared->body,
      std::regex(R"(\{"error":"archive larger than the storage limit","request_id":"req-[0-9a-f]{16}"\}\n)")))
      << declared->body;
  std::string chunked =
      "POST /upload?cache_key=large HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
      "\r\nContent-Type: " + FormDataType() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = UploadBody(large);
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  chunked += size + body + "\r\n0\r\n\r\n";
  auto streamed = proc.Request(chunked);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 413) << streamed->body;
  EXPECT_TRUE(std::regex_match(
      streamed->body,
      std::regex(R"(\{"error":"archive larger than the storage limit","request_id":"req-[0-9a-f]{16}"\}\n)")))
      << streamed->body;
  EXPECT_EQ(objects(proc.uploads()).size(), 3u);
  EXPECT_FALSE(fs::exists(proc.uploads() + "/large.zip.tmp"));
  EXPECT_EQ(RecordsOf(proc, "object evicted").size(), 1u);

  // The rescan thread takes no stop signal: the service still stops gracefully.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0) << proc.Stderr();
}

TEST(CapacityTest, ObjectsUnusedForLongerThanTheAgeLimitAreEvicted) {
  TempDir shared;
  const std::string uploads = shared / "uploads";
  fs::create_directories(uploads);
  const time_t now = ::time(nullptr);
  const time_t day = 86400;
  struct Case {
    const char* name;
    time_t accessed, modified;
    bool kept;
  };
  const Case cases[] = {
      {"old.zip", now - 10 * day, now - 10 * day, false},
      {"read-lately.zip", now - day, now - 10 * day, true},  // downloaded a day ago
      {"future.zip", now + 30 * day, now + 30 * day, true},  // the clock was set back
      {"notes.txt", now - 10 * day, now - 10 * day, true},   // not an object
  };
  for (const auto& c : cases) {
    shared.Write(std::string("uploads/") + c.name, "content");
    setTimes(uploads + "/" + c.name, c.accessed, c.modified);
  }
  ServiceProcess proc(optionsWith("  max_unused_days: 7\n", uploads));
  ASSERT_TRUE(eventually([&] { return !RecordsOf(proc, "object evicted").empty(); })) << proc.Stderr();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(uploads + "/" + c.name), c.kept) << c.name;
  auto evicted = RecordsOf(proc, "object evicted");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["cache_key"], "old");
  EXPECT_EQ(evicted[0]["size_bytes"], 7);
  EXPECT_EQ(evicted[0]["reason"], "age");
  char when[32];
  const time_t old = now - 10 * day;
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&old));
  EXPECT_EQ(evicted[0]["last_access"], when);
}

TEST(CapacityTest, UploadBelowTheFreeSpaceFloorIsRefused) {
  // No file system has an exbibyte free; evicting the one object would not help, so it
  // stays.
  TempDir shared;
  shared.Write("uploads/kept.zip", "kept");
  ServiceProcess proc(optionsWith("  min_free_bytes: 1152921504606846976\n", shared / "uploads"));
  auto refused = proc.Request(UploadRequest("k", "archive"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 507);
  EXPECT_TRUE(std::regex_match(refused->body,
                               std::regex(R"(\{"error":"insufficient storage","request_id":"req-[0-9a-f]{16}"\}\n)")))
      << refused->body;
  EXPECT_EQ(objects(shared / "uploads"), (std::map<std::string, uintmax_t>{{"kept.zip", 4}}));
  EXPECT_TRUE(RecordsOf(proc, "object evicted").empty());
  auto failed = RecordsOf(proc, "upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "insufficient storage");
}

// A declared length near the top of the int64_t range needs more room than any file
// system has: refused before the body is read, whatever the floor (it once wrapped
// into a negative need that every file system met).
TEST(CapacityTest, DeclaredLengthNearTheTopOfTheRangeIsRefused) {
  struct Case {
    const char* name;
    std::string storage;
    std::string length;
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"floor of one byte, the largest length", "  min_free_bytes: 1\n", "9223372036854775807", 507,
       "insufficient storage"},
      {"floor of 1 MiB, a length just below the largest", "  min_free_bytes: 1048576\n", "9223372036853727232", 507,
       "insufficient storage"},
      {"the largest cap, a length above it", "  max_size_bytes: 9223372036854775806\n", "9223372036854775807", 413,
       "archive larger than the storage limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess proc(optionsWith(c.storage));
    auto refused = proc.Request(
        "POST /upload?cache_key=huge HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
        "\r\nContent-Type: " + FormDataType() + "\r\nContent-Length: " + c.length + "\r\n\r\n");
    ASSERT_TRUE(refused.has_value()) << proc.Stderr();
    EXPECT_EQ(refused->status, c.wantStatus) << refused->body;
    EXPECT_TRUE(std::regex_match(
        refused->body, std::regex(R"(\{"error":")" + c.wantError + R"(","request_id":"req-[0-9a-f]{16}"\}\n)")))
        << refused->body;
    auto failed = RecordsOf(proc, "upload failed");
    ASSERT_EQ(failed.size(), 1u) << proc.Stderr();
    EXPECT_EQ(failed[0]["error"], c.wantError);
    EXPECT_TRUE(objects(proc.uploads()).empty());
  }
}

// An upload whose archive part comes before its cache_key field, sent chunked (no
// declared length) 64 KiB at a time; the client stops sending as soon as an answer has
// arrived. The answer, and how many archive bytes went out before it.
struct KeyAfterFileUpload {
  std::optional<RawResponse> answer;
  size_t sent = 0;
};

KeyAfterFileUpload uploadKeyAfterFile(const ServiceProcess& proc, size_t archiveBytes) {
  KeyAfterFileUpload out;
  RawClient client(proc.port());
  if (!client.connected()) return out;
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  client.Send("POST /upload HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
              "\r\nContent-Type: " + FormDataType() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(FilePartHead()));
  const std::string piece = chunk(std::string(64 << 10, 'x'));
  auto answered = [&] {
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  while (out.sent < archiveBytes && !answered()) {
    if (!client.Send(piece)) break;
    out.sent += 64 << 10;
  }
  if (out.sent == archiveBytes) {
    client.Send(chunk("\r\n" + FieldPart("cache_key", "late") + FormEnd()) + "0\r\n\r\n");
  }
  out.answer = client.ReadResponse();
  return out;
}

// The files left in the buffer directory of `uploads` (none when it does not exist).
std::vector<std::string> bufferFiles(const std::string& uploads) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(uploads + "/.multipart-buffer", ec)) {
    out.push_back(entry.path().filename());
  }
  return out;
}

// An archive that arrives before its key is buffered under the same limits as one that
// streams: the buffer stops at the size cap (413) and at the free-space floor (507), the
// answer comes while the client is still sending, and nothing stays behind.
TEST(CapacityTest, ArchiveBufferedBeforeItsKeyKeepsTheLimits) {
  // Far more than the cap, the floor and the socket buffers between client and service
  // together: an answer given only at the end of the body comes after all of it is sent.
  constexpr size_t kArchiveBytes = size_t{64} << 20;
  struct Case {
    const char* name;
    std::string storage;
    bool smallFileSystem;  // the upload directory on a 4 MiB tmpfs
    int wantStatus;
    std::string wantError;
    std::string wantLevel;
  } cases[] = {
      {"size cap", "  max_size_bytes: 1048576\n", false, 413, "archive larger than the storage limit", "info"},
      {"free-space floor on a small file system", "  min_free_bytes: 1048576\n", true, 507, "insufficient storage",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess proc(optionsWith(c.storage));
    std::optional<SmallFileSystem> small;
    if (c.smallFileSystem) {
      small.emplace(proc.uploads());
      if (!small->mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << small->error() << "); this test needs root";
      }
    }
    auto upload = uploadKeyAfterFile(proc, kArchiveBytes);
    ASSERT_TRUE(upload.answer.has_value()) << proc.Stderr();
    EXPECT_EQ(upload.answer->status, c.wantStatus) << upload.answer->body;
    EXPECT_TRUE(std::regex_match(
        upload.answer->body, std::regex(R"(\{"error":")" + c.wantError + R"(","request_id":"req-[0-9a-f]{16}"\}\n)")))
        << upload.answer->body;
    EXPECT_LT(upload.sent, kArchiveBytes) << "the answer waited for the whole body";

    EXPECT_TRUE(eventually([&] { return bufferFiles(proc.uploads()).empty(); }))
        << ::testing::PrintToString(bufferFiles(proc.uploads()));
    EXPECT_TRUE(objects(proc.uploads()).empty());
    auto failed = RecordsOf(proc, "upload failed");
    ASSERT_EQ(failed.size(), 1u) << proc.Stderr();
    EXPECT_EQ(failed[0]["level"], c.wantLevel);
    EXPECT_EQ(failed[0]["error"], c.wantError);

    // The limits refuse only what does not fit: a small archive buffered before its key
    // is stored.
    const std::string body = UploadBody("small", "", FieldPart("cache_key", "k"));
    auto stored = proc.Request(UploadHead("/upload", body.size()) + body);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, 200) << stored->body;
    EXPECT_EQ(objects(proc.uploads()), (std::map<std::string, uintmax_t>{{"k.zip", 5}}));
    EXPECT_TRUE(bufferFiles(proc.uploads()).empty());
  }
}

// A download cut short reads its archive without completing it: the kernel moves the
// file's access time (tmpfs mounts relatime, which marks the first read after a write)
// and the object index never hears of it. The free-space floor then needs exactly that
// archive: the next upload must evict it at once, not be refused with 507 and leave the
// eviction to a retry.
TEST(CapacityTest, FreeSpaceFloorEvictsAnArchiveWhoseDownloadWasCutShort) {
  TempDir shared;
  const std::string uploads = shared / "uploads";
  fs::create_directories(uploads);
  if (::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); this test needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{uploads};
  // 64 MiB, a floor of 24: a first archive of 24 MiB leaves 40 free, so a second one of
  // 20 MiB fits only once the first is gone. The first is far larger than what the
  // loopback's socket buffers take in, so its download is still being sent when the
  // client leaves.
  ServiceProcess proc(optionsWith("  min_free_bytes: 25165824\n", uploads));
  const std::string first(24 << 20, 'f');
  auto stored = proc.Request(UploadRequest("first", first));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->status, 200) << stored->body;

  {
    RawClient client(proc.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(GetRequest("/download/first")));
    char head[64];
    ASSERT_GT(::recv(client.fd(), head, sizeof head, MSG_WAITALL), 0);
  }  // gone with most of the archive unread
  ASSERT_TRUE(eventually([&] { return !RecordsOf(proc, "error streaming download").empty(); }));

  auto second = proc.Request(UploadRequest("second", std::string(20 << 20, 's')));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(objects(uploads), (std::map<std::string, uintmax_t>{{"second.zip", 20 << 20}}));
  auto evicted = RecordsOf(proc, "object evicted");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["cache_key"], "first");
}

// The archive of one upload: its key and round, then bytes that follow from both, so a
// download shows whether what it got is one upload's archive, whole.
std::string archiveOf(const std::string& key, int round) {
  std::string out = key + ":" + std::to_string(round) + ":";
  for (size_t i = 0; out.size() < 1000; ++i) out += static_cast<char>('a' + (i * 7 + key.size() + round) % 26);
  return out;
}

bool isWholeArchive(const std::string& body) {
  const size_t first = body.find(':');
  const size_t second = body.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  return body == archiveOf(body.substr(0, first), std::stoi(body.substr(first + 1, second - first - 1)));
}

TEST(CapacityTest, TwoProcessesOnOneDirectoryStayUnderTheCap) {
  TempDir shared;
  const std::string uploads = shared / "uploads";
  constexpr int kKeys = 40;
  constexpr uintmax_t kCap = 12'000;
  const std::string limits = "  max_size_bytes: 12000\n  rescan_interval_sec: 1\n";
  ServiceProcess first(optionsWith(limits, uploads));
  ServiceProcess second(optionsWith(limits, uploads));
  ServiceProcess* procs[] = {&first, &second};

  // Both processes store every key (the same keys at the same time), while a reader
  // downloads them through either process.
  std::atomic<bool> uploading{true};
  std::atomic<int> damaged{0}, served{0};
  std::thread reader([&] {
    for (int i = 0; uploading; ++i) {
      auto got = procs[i % 2]->Request(GetRequest("/download/k" + std::to_string(i % kKeys)));
      if (!got || (got->status == 200 && !isWholeArchive(got->body))) ++damaged;
      if (got && got->status == 200) ++served;
    }
  });
  std::vector<std::thread> uploaders;
  for (int round = 0; round < 2; ++round) {
    uploaders.emplace_back([&, round] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(k);
        auto up = procs[round]->Request(UploadRequest(key, archiveOf(key, round)));
        if (!up || up->status != 200) ++damaged;
      }
    });
  }
  for (auto& t : uploaders) t.join();
  uploading = false;
  reader.join();
  EXPECT_EQ(damaged, 0);
  EXPECT_GT(served, 0);

  // Each process knows the other's objects after its next rescan at the latest.
  auto total = [&] {
    uintmax_t sum = 0;
    for (const auto& [name, size] : objects(uploads)) sum += size;
    return sum;
  };
  EXPECT_TRUE(eventually([&] { return total() <= kCap; })) << total();
  for (const auto& entry : fs::directory_iterator(uploads)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    if (entry.path().extension() == ".zip") {
      std::ifstream in(entry.path(), std::ios::binary);
      EXPECT_TRUE(isWholeArchive(std::string(std::istreambuf_iterator<char>(in), {}))) << entry.path();
    }
  }
  EXPECT_FALSE(RecordsOf(first, "object evicted").empty() && RecordsOf(second, "object evicted").empty());
}

}  // namespace
}  // namespace parcelry::testing
