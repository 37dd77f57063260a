// The service on an S3 bucket (storage.backend: s3), end to end against the real binary
// and a real gateway: the start-up checks that name what is wrong, the file API with its
// specified answers, the download features, the health figures from the listing, and a
// client that leaves mid-upload leaving no multipart upload behind. Runs only where the
// environment names a bucket (tests/s3/with-rgw.sh); skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_api_requests.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/sha256.h"

namespace parcelry::testing {
namespace {

struct Bucket {
  std::string endpoint, region, accessKey, secretKey, bucket;
};

std::optional<Bucket> TestBucket() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  };
  Bucket b{env("S3_TEST_ENDPOINT"), env("S3_TEST_REGION"), env("S3_TEST_ACCESS_KEY"), env("S3_TEST_SECRET_KEY"),
           env("S3_TEST_BUCKET")};
  if (b.endpoint.empty()) return std::nullopt;
  if (b.region.empty()) b.region = "us-east-1";
  return b;
}

std::string UniquePrefix(const std::string& name) {
  return "e2e-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "/";
}

// A configuration on the bucket; the secret goes through the environment, as the guide
// recommends. `extra` is appended inside the storage section's parent (top level).
ServiceProcess::Options OnBucket(const Bucket& b, const std::string& prefix, const std::string& extra = "",
                                 const std::string& bucket = "") {
  ServiceProcess::Options options;
  options.configText =
      "server:\n  port: %PORT%\n  server_id: test-node\nauth:\n  api_key: " + std::string(kTestAPIKey) +
      "\n  admin_username: " + kTestAdminUser + "\n  admin_password: " + kTestAdminPassword +
      "\nstorage:\n  upload_dir: %UPLOADS%\n  backend: s3\n  s3:\n    endpoint: " + b.endpoint +
      "\n    region: " + b.region + "\n    bucket: " + (bucket.empty() ? b.bucket : bucket) +
      "\n    prefix: " + prefix + "\n    access_key: " + b.accessKey + "\nlog:\n  level: info\n" + extra;
  options.env["STORAGE_S3_SECRET_KEY"] = b.secretKey;
  return options;
}

// A signed request to the gateway with curl's own SigV4; the body it answered.
std::string Gateway(const Bucket& b, const std::string& method, const std::string& pathAndQuery) {
  const std::string cmd = "curl -sS --aws-sigv4 aws:amz:" + b.region + ":s3 --user '" + b.accessKey + ":" +
                          b.secretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X " + method + " '" +
                          b.endpoint + "/" + b.bucket + pathAndQuery + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Archive(size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

std::string HexOf(const std::string& data) {
  Sha256 sum;
  sum.Update(data.data(), data.size());
  return sum.Hex();
}

// A TCP relay between the service and the gateway that a test can cut: each connection
// is relayed byte for byte until Cut closes every one at once; while refusing, new
// connections are closed as soon as they arrive. Counts the bytes sent to the gateway.
class Relay {
 public:
  explicit Relay(uint16_t targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stopping_ = true;
    Cut();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  int64_t toGateway() const { return toGateway_.load(); }
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (refusing_) {
        ::close(client);
        continue;
      }
      int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(targetPort_);
      if (::connect(gateway, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(gateway);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        open_.insert(client);
        open_.insert(gateway);
      }
      pumps_.emplace_back([this, client, gateway] { pump(client, gateway); });
    }
  }
  void pump(int client, int gateway) {
    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{client, POLLIN, 0}, {gateway, POLLIN, 0}};
    for (bool open = true; open && !stopping_;) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0 || !writeAll(fds[1 - i].fd, buf.data(), static_cast<size_t>(n))) open = false;
        if (i == 0 && n > 0) toGateway_ += n;
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(client);
    open_.erase(gateway);
    ::close(client);
    ::close(gateway);
  }
  static bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  const uint16_t targetPort_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int64_t> toGateway_{0};
  std::mutex mu_;
  std::set<int> open_;  // guarded by mu_
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it
};

uint16_t PortOf(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

class S3ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = TestBucket();
    if (!b) GTEST_SKIP() << "no S3 bucket named in the environment (run through tests/s3/with-rgw.sh)";
    bucket_ = *b;
  }
  Bucket bucket_;
};

// Each way the store can be unusable ends the start with a message that names it, and
// never shows the secret.
TEST_F(S3ServiceTest, StartUpNamesWhatIsWrongWithTheStore) {
  struct Case {
    const char* name;
    std::string endpoint, bucket, secret, expected;
  } cases[] = {
      {"missing bucket", bucket_.endpoint, "no-such-bucket-here", bucket_.secretKey,
       "failed to initialize storage backend: s3: bucket \"no-such-bucket-here\" does not exist"},
      {"wrong secret", bucket_.endpoint, bucket_.bucket, "wrong-secret-key-00000000000000000000000",
       "failed to initialize storage backend: s3: credentials refused"},
      {"nothing listens", "http://127.0.0.1:1", bucket_.bucket, bucket_.secretKey,
       "failed to initialize storage backend: s3: endpoint \"http://127.0.0.1:1\" unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bucket b = bucket_;
    b.endpoint = c.endpoint;
    auto options = OnBucket(b, UniquePrefix("start"), "", c.bucket);
    options.env["STORAGE_S3_SECRET_KEY"] = c.secret;
    options.waitUntilServing = false;
    ServiceProcess proc(options);
    EXPECT_EQ(proc.Wait(std::chrono::seconds(60)), 1);
    const std::string err = proc.Stderr();
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << "the secret was shown";
  }
}

// The file API on a bucket answers as on a disk: a small and a multipart archive come
// back whole, a missing key is the specified 404, deletion through the console works,
// and /health counts the objects under the prefix.
TEST_F(S3ServiceTest, FileApiAndHealthOnABucket) {
  const std::string prefix = UniquePrefix("api");
  ServiceProcess proc(OnBucket(bucket_, prefix, "download:\n  resumable: true\n"));
  ASSERT_FALSE(proc.Exited()) << proc.Stderr();
  const std::string small = Archive(100'000, 1);
  const std::string large = Archive((40 << 20) + 3, 2);  // three parts
  for (const auto& [key, data] : std::map<std::string, std::string>{{"small", small}, {"large", large}}) {
    SCOPED_TRACE(key);
    auto up = proc.Request(UploadRequest(key, data));
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->status, 200) << up->body;
    auto answer = nlohmann::json::parse(up->body);
    EXPECT_EQ(answer["sha256"], HexOf(data));
    EXPECT_EQ(answer["size_bytes"], data.size());
    EXPECT_EQ(answer["object_path"], key + ".zip");
    auto down = proc.Request(GetRequest("/download/" + key));
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(HexOf(down->body), HexOf(data));
  }
  // The single-PUT archive carries its digest; ranges work on both.
  auto tagged = proc.Request(GetRequest("/download/small"));
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->Get("ETag"), "\"" + HexOf(small) + "\"");
  auto range =
      proc.Request("GET /download/large HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
                   "\r\nRange: bytes=33554430-33554439\r\n\r\n");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, large.substr(33554430, 10));

  auto missing = proc.Request(GetRequest("/download/never"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("\"error\":\"file not found\""), std::string::npos) << missing->body;

  auto health = proc.Request(GetRequest("/health"));
  ASSERT_TRUE(health.has_value());
  auto report = nlohmann::json::parse(health->body);
  EXPECT_EQ(report["upload_dir"]["path"], "s3://" + bucket_.bucket + "/" + prefix);
  EXPECT_EQ(report["upload_dir"]["file_count"], 2);
  EXPECT_EQ(report["upload_dir"]["size_bytes"], small.size() + large.size());

  auto deleted = proc.Request("DELETE /admin/api/files/small HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " +
                              std::string(kTestAPIKey) + "\r\n\r\n");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(proc.Request(GetRequest("/download/small"))->status, 404);
  EXPECT_EQ(proc.Stderr().find(bucket_.secretKey), std::string::npos) << "the secret was logged";
  (void)Gateway(bucket_, "DELETE", "/" + prefix + "large.zip");
}

// S3 names an object with at most 1024 bytes, prefix and ".zip" included: the longest
// key that leaves uploads and downloads fine; one byte more is the client's invalid key,
// answered 400 as any other, before the gateway is asked.
TEST_F(S3ServiceTest, KeysUpToTheObjectKeyLimitWorkAndLongerOnesAreInvalid) {
  const std::string prefix = UniquePrefix("keys");
  ServiceProcess proc(OnBucket(bucket_, prefix));
  ASSERT_FALSE(proc.Exited()) << proc.Stderr();
  const size_t longest = 1024 - prefix.size() - std::string(".zip").size();
  const std::string invalid = "invalid cache_key: use a filename-safe key without path separators";
  struct Case {
    const char* name;
    std::string key;
    int wantStatus;
  } cases[] = {
      {"longest key", std::string(longest, 'k'), 200},
      {"one byte more", std::string(longest + 1, 'k'), 400},
      {"longer than the store's whole limit", std::string(1100, 'k'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = Archive(1000, static_cast<unsigned>(c.key.size()));
    auto up = proc.Request(UploadRequest(c.key, archive));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->status, c.wantStatus) << up->body;
    auto down = proc.Request(GetRequest("/download/" + c.key));
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, c.wantStatus) << down->body;
    if (c.wantStatus == 200) {
      EXPECT_EQ(HexOf(down->body), HexOf(archive));
      (void)Gateway(bucket_, "DELETE", "/" + prefix + c.key + ".zip");
      continue;
    }
    for (const auto* answer : {&*up, &*down}) {
      EXPECT_EQ(answer->body, "{\"error\":\"" + invalid + "\",\"request_id\":\"" +
                                  answer->Get("X-Request-ID").value_or("?") + "\"}\n");
    }
  }
  for (const auto& msg : {"upload failed", "download failed"}) {
    const auto records = RecordsOf(proc, msg);
    EXPECT_EQ(records.size(), 2u) << msg;
    for (const auto& record : records) {
      SCOPED_TRACE(record.dump());
      EXPECT_EQ(record["level"], "info");
      EXPECT_EQ(record["error"], invalid);
    }
  }
}

// A client that leaves in the middle of a multipart upload: the answer is no success,
// the previous archive stays, and no multipart upload is left in the bucket.
TEST_F(S3ServiceTest, ClientLeavingMidUploadLeavesNoParts) {
  const std::string prefix = UniquePrefix("cut");
  ServiceProcess proc(OnBucket(bucket_, prefix));
  const std::string old = Archive(5000, 3);
  ASSERT_EQ(proc.Request(UploadRequest("k", old))->status, 200);

  const std::string full = UploadRequest("k", Archive(48 << 20, 4));
  {
    RawClient client(proc.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(full.substr(0, 36 << 20)));  // two parts on their way, then gone
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string uploads;
  for (int i = 0; i < 100; ++i) {  // the abort follows the cut within moments
    // curl signs the query as written: sorted, and the '/' percent-encoded.
    uploads = Gateway(bucket_, "GET", "?prefix=" + prefix.substr(0, prefix.size() - 1) + "%2F&uploads=");
    ASSERT_NE(uploads.find("<ListMultipartUploadsResult"), std::string::npos) << uploads;
    if (uploads.find("<Upload>") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(uploads.find("<Upload>"), std::string::npos) << uploads;
  auto down = proc.Request(GetRequest("/download/k"));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->body, old);
  (void)Gateway(bucket_, "DELETE", "/" + prefix + "k.zip");
}

// The gateway's connections cut in the middle of an upload and of a download: the upload
// is answered with the specified 500 and its multipart upload aborted (the gateway takes
// new connections again at once), the previous archive is intact; the download ends
// without its last chunk, so the client cannot take it for whole; the service serves on.
TEST_F(S3ServiceTest, GatewayCutMidTransfer) {
  Relay relay(PortOf(bucket_.endpoint));
  ASSERT_NE(relay.port(), 0);
  const std::string prefix = UniquePrefix("relay");
  Bucket through = bucket_;
  through.endpoint = "http://127.0.0.1:" + std::to_string(relay.port());
  ServiceProcess proc(OnBucket(through, prefix));
  ASSERT_FALSE(proc.Exited()) << proc.Stderr();
  const std::string old = Archive(40 << 20, 5);
  ASSERT_EQ(proc.Request(UploadRequest("k", old))->status, 200);

  std::optional<RawResponse> answer;
  const int64_t before = relay.toGateway();
  std::thread upload([&] { answer = proc.Request(UploadRequest("k", Archive(64 << 20, 6))); });
  while (relay.toGateway() - before < (24 << 20) && !answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  relay.Cut();
  upload.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_NE(answer->body.find("\"error\":\"internal server error\""), std::string::npos) << answer->body;

  std::string uploads;
  for (int i = 0; i < 100; ++i) {
    uploads = Gateway(bucket_, "GET", "?prefix=" + prefix.substr(0, prefix.size() - 1) + "%2F&uploads=");
    ASSERT_NE(uploads.find("<ListMultipartUploadsResult"), std::string::npos) << uploads;
    if (uploads.find("<Upload>") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(uploads.find("<Upload>"), std::string::npos) << uploads;

  // A download cut after its head: no clean end.
  RawClient client(proc.port());
  ASSERT_TRUE(client.Send(GetRequest("/download/k")));
  std::string got;
  char buf[65536];
  while (got.size() < (8 << 20)) {
    ssize_t n = ::read(client.fd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  relay.Cut();
  for (ssize_t n; (n = ::read(client.fd(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "a cut download ended like a whole one";
  EXPECT_LT(got.size(), old.size());

  auto again = proc.Request(GetRequest("/download/k"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(HexOf(again->body), HexOf(old));
  (void)Gateway(bucket_, "DELETE", "/" + prefix + "k.zip");
}

}  // namespace
}  // namespace parcelry::testing
