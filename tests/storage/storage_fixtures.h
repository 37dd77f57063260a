// The backends the contract suite (contract_test.cpp) runs against, each on fresh, empty
// storage: the upload directory's LocalBackend in a temporary directory always, and the
// S3 backend on a bucket when the environment names one (S3_TEST_ENDPOINT and friends,
// exported by tests/s3/with-rgw.sh); without it, that instantiation is skipped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "s3_test_bucket.h"
#include "storage/backend.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace parcelry::storage {

class BackendFixture {
 public:
  virtual ~BackendFixture() = default;
  virtual Backend& backend() = 0;
  // What uploads left behind: temporary files, unfinished multipart uploads.
  virtual int leftovers() = 0;
  // An object size that spans several of the backend's buffers or parts.
  virtual int64_t largeObjectBytes() const = 0;
  // Whether the digest an upload is given comes back with the object.
  virtual bool keepsDigests() const = 0;
};

class LocalFixture final : public BackendFixture {
 public:
  LocalFixture() : backend_(std::move(*NewLocalBackend(dir_.path()))) {}
  Backend& backend() override { return *backend_; }
  // Temporary files in the upload directory and in every namespace folder.
  int leftovers() override {
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().ends_with(".tmp")) ++count;
    }
    return ec ? -1 : count;
  }
  int64_t largeObjectBytes() const override { return 5 << 20; }  // five copy buffers
  bool keepsDigests() const override { return true; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<LocalBackend> backend_;
};

// A prefix of its own in the bucket the environment names; everything under it is
// removed afterwards. Parts are the store's smallest (5 MiB), so that a large object
// needs only a few MiB.
class S3Fixture final : public BackendFixture {
 public:
  static constexpr size_t kPartBytes = 5 << 20;

  static std::unique_ptr<S3Fixture> Make() {
    if (!HaveTestBucket()) return nullptr;
    auto backend = NewS3Backend(TestBucketConfig("contract-" + RandomSuffix() + "/"), {.partSizeBytes = kPartBytes});
    if (!backend) {
      ADD_FAILURE() << backend.error().Message();
      return nullptr;
    }
    return std::unique_ptr<S3Fixture>(new S3Fixture(std::move(*backend)));
  }

  ~S3Fixture() override { ClearPrefix(backend_->client()); }

  Backend& backend() override { return *backend_; }
  int leftovers() override {
    auto uploads = backend_->client().ListMultipartUploads();
    return uploads ? static_cast<int>(uploads->size()) : -1;
  }
  int64_t largeObjectBytes() const override { return 2 * kPartBytes + (2 << 20); }  // three parts
  // The digest travels with a single PutObject, which is what the suite's small
  // uploads are.
  bool keepsDigests() const override { return true; }

 private:
  explicit S3Fixture(std::unique_ptr<S3Backend> backend) : backend_(std::move(backend)) {}
  std::unique_ptr<S3Backend> backend_;
};

inline std::vector<std::string> BackendFixtureNames() { return {"local", "s3"}; }

// Null when the backend cannot run here.
inline std::unique_ptr<BackendFixture> MakeBackendFixture(const std::string& name) {
  if (name == "local") return std::make_unique<LocalFixture>();
  if (name == "s3") return S3Fixture::Make();
  return nullptr;
}

}  // namespace parcelry::storage
