// The bucket the S3 tests run against, as tests/s3/with-rgw.sh names it in the
// environment (S3_TEST_ENDPOINT, S3_TEST_REGION, S3_TEST_BUCKET, S3_TEST_ACCESS_KEY,
// S3_TEST_SECRET_KEY), and what every S3 test does with it: a prefix of its own, content
// to store, and clearing the prefix afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "storage/s3_client.h"

namespace parcelry::storage {

inline std::string TestEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Whether the environment names a bucket; the S3 tests skip without one.
inline bool HaveTestBucket() { return !TestEnv("S3_TEST_ENDPOINT").empty(); }

// The test bucket's settings, objects under `prefix`.
inline S3Config TestBucketConfig(std::string prefix) {
  return S3Config{.endpoint = TestEnv("S3_TEST_ENDPOINT"),
                  .region = TestEnv("S3_TEST_REGION").empty() ? "us-east-1" : TestEnv("S3_TEST_REGION"),
                  .bucket = TestEnv("S3_TEST_BUCKET"),
                  .prefix = std::move(prefix),
                  .accessKey = TestEnv("S3_TEST_ACCESS_KEY"),
                  .secretKey = TestEnv("S3_TEST_SECRET_KEY")};
}

// "<pid>-<random>": prefixes of tests running at once never meet.
inline std::string RandomSuffix() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(::getpid()) + "-" + std::to_string(rng() % 1'000'000'000);
}

// `n` bytes that differ per seed.
inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Aborts every multipart upload and removes every object under the client's prefix.
inline void ClearPrefix(S3Client& client) {
  if (auto uploads = client.ListMultipartUploads(); uploads) {
    for (const auto& upload : *uploads) (void)client.AbortMultipartUpload(upload.key, upload.uploadId);
  }
  std::string token;
  do {
    auto page = client.ListObjectsV2({.continuationToken = token});
    if (!page) break;
    for (const auto& object : page->objects) (void)client.DeleteObject(object.key);
    token = page->nextContinuationToken;
  } while (!token.empty());
}

}  // namespace parcelry::storage
