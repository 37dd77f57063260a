// The service on an S3 bucket (storage.backend: s3), end to end against the real binary
// and a real gateway: the start-up checks that name what is wrong, the file API with its
// specified answers, the download features, the health figures from the listing, and a
// client that leaves mid-upload leaving no multipart upload behind. Runs only where the
// environment names a bucket (tests/s3/with-rgw.sh); skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace parcelry::testing
