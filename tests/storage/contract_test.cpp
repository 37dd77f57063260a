// The backend contract, one suite for every backend: streaming both ways, replacement
// that never mixes two contents, concurrent uploads of one key, deletion, listing,
// eviction and the failures that must leave the previous object as it was. Each
// backend brings a fixture: how to make one on fresh, empty storage, and how to count
// what an upload may leave behind (temporary files, unfinished multipart uploads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/backend.h"
#include "storage_fixtures.h"
#include "support/cancel_context.h"
#include "support/result.h"
#include "support/sha256.h"

namespace parcelry::storage {
namespace {

using testing::CancelContext;
using testing::Sha256;

// `size` bytes of a pattern that differs per seed, produced as they are read: a
// stream larger than any buffer of the backend without holding it in memory.
class PatternReader final : public Reader {
 public:
  PatternReader(int64_t size, uint32_t seed, int64_t failAt = -1) : size_(size), seed_(seed), failAt_(failAt) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (failAt_ >= 0 && pos_ >= failAt_) return Fail(Error::New("client went away"));
    int64_t limit = failAt_ >= 0 ? std::min(size_, failAt_) : size_;
    const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - pos_));
    for (size_t i = 0; i < n; ++i) buf[i] = ByteAt(pos_ + static_cast<int64_t>(i), seed_);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  static char ByteAt(int64_t pos, uint32_t seed) {
    uint64_t x = static_cast<uint64_t>(pos / 8) * 0x9E3779B97F4A7C15ULL ^ (uint64_t{seed} << 32 | seed);
    x ^= x >> 29;
    return static_cast<char>(x >> ((pos % 8) * 8));
  }
  static std::string Digest(int64_t size, uint32_t seed) {
    PatternReader reader(size, seed);
    return DigestOf(reader);
  }
  static std::string DigestOf(Reader& reader) {
    Sha256 sum;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = reader.Read(buf);
      if (!n || *n == 0) break;
      sum.Update(buf.data(), *n);
    }
    return sum.Hex();
  }

 private:
  int64_t size_;
  uint32_t seed_;
  int64_t failAt_;
  int64_t pos_ = 0;
};

// Reads an opened object to its end in reads of `step` bytes and returns its digest.
std::string ReadDigest(Object& object, size_t step = 1 << 16) {
  Sha256 sum;
  std::vector<char> buf(step);
  for (;;) {
    auto n = object.Read(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Message());
    if (!n || *n == 0) break;
    sum.Update(buf.data(), *n);
  }
  return sum.Hex();
}

class BackendContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fixture_ = MakeBackendFixture(GetParam());
    if (!fixture_) GTEST_SKIP() << GetParam() << " backend not available here (see storage_fixtures.h)";
    backend_ = &fixture_->backend();
  }

  Result<ObjectVersion> Put(const std::string& key, int64_t size, uint32_t seed) {
    PatternReader reader(size, seed);
    return backend_->Upload(ctx_, Key(key), reader, nullptr);
  }
  std::string Stored(const std::string& key) {
    auto opened = backend_->Open(ctx_, Key(key));
    if (!opened) return "open failed: " + opened.error().Message();
    return ReadDigest(**opened);
  }

  BackgroundContext ctx_;
  std::unique_ptr<BackendFixture> fixture_;
  Backend* backend_ = nullptr;
};

// Several times the largest buffer or part any backend holds, read back in odd steps.
TEST_P(BackendContract, StreamsLargeObjectsBothWays) {
  const int64_t size = fixture_->largeObjectBytes() + 12345;
  auto put = Put("big", size, 1);
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_EQ(put->sizeBytes, size);

  auto opened = backend_->Open(ctx_, Key("big"));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ((*opened)->Size().value_or(-1), size);
  EXPECT_EQ(ReadDigest(**opened, 7777), PatternReader::Digest(size, 1));

  auto stat = backend_->Stat(ctx_, Key("big"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->sizeBytes, size);
  EXPECT_EQ(stat->modTime.size(), 20u);  // 2024-03-05T14:07:09Z
  EXPECT_EQ(fixture_->leftovers(), 0);
}

TEST_P(BackendContract, EmptyAndSmallObjectsAndSeeking) {
  ASSERT_TRUE(Put("empty", 0, 2).has_value());
  EXPECT_EQ(Stored("empty"), PatternReader::Digest(0, 2));

  ASSERT_TRUE(Put("small", 100000, 3).has_value());
  auto opened = backend_->Open(ctx_, Key("small"));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE((*opened)->SeekTo(99990).has_value());
  std::vector<char> buf(64);
  std::string tail;
  for (auto n = (*opened)->Read(buf); n && *n > 0; n = (*opened)->Read(buf)) tail.append(buf.data(), *n);
  ASSERT_EQ(tail.size(), 10u);
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(tail[i], PatternReader::ByteAt(99990 + i, 3)) << i;
}

// An opened object keeps giving the version it opened while an upload replaces it;
// the next open gives the new one. Never a mixture.
TEST_P(BackendContract, ReplacementNeverMixesContents) {
  const int64_t size = 3 << 20;
  ASSERT_TRUE(Put("k", size, 10).has_value());
  auto old = backend_->Open(ctx_, Key("k"));
  ASSERT_TRUE(old.has_value());
  std::vector<char> first(4096);
  ASSERT_TRUE((*old)->Read(first).has_value());

  ASSERT_TRUE(Put("k", size + 1, 11).has_value());
  Sha256 rest;
  rest.Update(first.data(), first.size());
  std::vector<char> buf(1 << 16);
  bool failed = false;
  for (;;) {
    auto n = (*old)->Read(buf);
    if (!n) {
      failed = true;  // a backend may refuse to go on; it must not switch contents
      break;
    }
    if (*n == 0) break;
    rest.Update(buf.data(), *n);
  }
  if (!failed) {
    EXPECT_EQ(rest.Hex(), PatternReader::Digest(size, 10));
  }
  EXPECT_EQ(Stored("k"), PatternReader::Digest(size + 1, 11));
}

TEST_P(BackendContract, ConcurrentUploadsOfOneKeyLeaveOneWholeContent) {
  constexpr int kWriters = 4;
  const int64_t size = 2 << 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      BackgroundContext ctx;
      PatternReader reader(size + i, 100 + i);
      if (!backend_->Upload(ctx, Key("shared"), reader, nullptr)) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> candidates;
  for (int i = 0; i < kWriters; ++i) candidates.insert(PatternReader::Digest(size + i, 100 + i));
  EXPECT_TRUE(candidates.contains(Stored("shared")));
  EXPECT_EQ(fixture_->leftovers(), 0);
}

TEST_P(BackendContract, DeleteAndNotFound) {
  ASSERT_TRUE(Put("gone", 10, 4).has_value());
  ASSERT_TRUE(backend_->Delete(ctx_, Key("gone")).has_value());
  for (const std::string key : {"gone", "never"}) {
    auto opened = backend_->Open(ctx_, Key(key));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), ErrNotFound)) << opened.error().Message();
    auto stat = backend_->Stat(ctx_, Key(key));
    ASSERT_FALSE(stat.has_value());
    EXPECT_TRUE(Is(stat.error(), ErrNotFound)) << stat.error().Message();
    auto deleted = backend_->Delete(ctx_, Key(key));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(Is(deleted.error(), ErrNotFound)) << deleted.error().Message();
  }
}

TEST_P(BackendContract, ListsEveryObjectWithItsSize) {
  ASSERT_TRUE(Put("a", 1, 5).has_value());
  ASSERT_TRUE(Put("b.c", 22, 6).has_value());
  ASSERT_TRUE(Put("日本", 333, 7).has_value());
  auto listed = backend_->ListObjects();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& o : *listed) {
    got.emplace_back(o.key.str(), o.version.sizeBytes);
    EXPECT_GT(o.version.modifiedNs, 0) << o.key.str();
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b.c", 22}, {"日本", 333}}));
}

TEST_P(BackendContract, EvictsOnlyTheVersionAskedFor) {
  auto first = Put("e", 10, 8);
  ASSERT_TRUE(first.has_value());
  ObjectVersion stale = *first;
  stale.sizeBytes += 1;
  auto changed = backend_->Evict(Key("e"), stale);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->outcome, EvictOutcome::kChanged);

  auto listed = backend_->ListObjects();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  auto evicted = backend_->Evict(Key("e"), listed->front().version);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->outcome, EvictOutcome::kEvicted);
  EXPECT_EQ(backend_->Evict(Key("e"), listed->front().version).value_or(EvictResult{}).outcome, EvictOutcome::kGone);
}

// A reader that fails, or a client that leaves, mid-way: the upload fails, the previous
// object stays whole and nothing of the new one is left behind.
TEST_P(BackendContract, FailedUploadsKeepThePreviousObject) {
  const int64_t size = fixture_->largeObjectBytes();
  ASSERT_TRUE(Put("keep", 1000, 9).has_value());
  struct Case {
    const char* name;
    int64_t failAt;
    bool cancel;
  } cases[] = {{"reader fails at once", 0, false},
               {"reader fails in the first part", 1 << 20, false},
               {"reader fails after a part", size / 2 + 1, false},
               {"cancelled", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternReader reader(size, 12, c.failAt);
    CancelContext ctx(c.cancel);
    auto up = backend_->Upload(ctx, Key("keep"), reader, nullptr);
    EXPECT_FALSE(up.has_value());
    EXPECT_EQ(Stored("keep"), PatternReader::Digest(1000, 9));
    EXPECT_EQ(fixture_->leftovers(), 0);
  }
}

TEST_P(BackendContract, StoresTheDigestItIsGiven) {
  const std::string digest = PatternReader::Digest(5000, 13);
  PatternReader reader(5000, 13);
  auto up = backend_->Upload(ctx_, Key("d"), reader, [&]() -> Result<std::string> { return digest; });
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  auto opened = backend_->Open(ctx_, Key("d"));
  ASSERT_TRUE(opened.has_value());
  if (!fixture_->keepsDigests()) GTEST_SKIP() << "this storage keeps no digests";
  EXPECT_EQ((*opened)->StoredDigest(), digest);

  PatternReader failing(5000, 14);
  auto refused =
      backend_->Upload(ctx_, Key("d"), failing, []() -> Result<std::string> { return Fail(Error::New("no")); });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(Stored("d"), digest);
}

// Objects of one key in different namespaces are different objects: each keeps its own
// content through upload, listing, removal and eviction, and the native one keeps its
// place ("<key>.zip" at the root).
TEST_P(BackendContract, NamespacesKeepTheirObjectsApart) {
  const Namespace gradle = Namespace::Named("gradle");
  const Namespace bazel = Namespace::Named("bazel-cas");
  const CacheKey inGradle = *CacheKey::In(gradle, "k");
  const CacheKey inBazel = *CacheKey::In(bazel, "k");
  ASSERT_TRUE(Put("k", 10, 20).has_value());
  for (const auto& [key, seed] : {std::pair{inGradle, 21u}, std::pair{inBazel, 22u}}) {
    PatternReader reader(20 + seed, seed);
    auto up = backend_->Upload(ctx_, key, reader, nullptr);
    ASSERT_TRUE(up.has_value()) << up.error().Message();
  }
  auto opened = backend_->Open(ctx_, inGradle);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ReadDigest(**opened), PatternReader::Digest(41, 21));
  EXPECT_EQ(Stored("k"), PatternReader::Digest(10, 20));
  EXPECT_TRUE(Is(backend_->Open(ctx_, *CacheKey::In(gradle, "other")).error(), ErrNotFound));

  auto listed = backend_->ListObjects();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& o : *listed) got.emplace_back(o.key.shown(), o.version.sizeBytes);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"bazel-cas/k", 42}, {"gradle/k", 41}, {"k", 10}}));

  ASSERT_TRUE(backend_->Delete(ctx_, inBazel).has_value());
  EXPECT_TRUE(Is(backend_->Stat(ctx_, inBazel).error(), ErrNotFound));
  for (const auto& o : *listed) {
    if (o.key != inGradle) continue;
    auto evicted = backend_->Evict(o.key, o.version);
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(evicted->outcome, EvictOutcome::kEvicted);
  }
  EXPECT_EQ(Stored("k"), PatternReader::Digest(10, 20));
  auto left = backend_->ListObjects();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().key, Key("k"));
  EXPECT_EQ(fixture_->leftovers(), 0);
}

// Verification through the contract: an object is checked against the digest it was
// stored with, and what the store holds without one is reported as such.
TEST_P(BackendContract, VerifiesObjectsAgainstTheirDigests) {
  if (!fixture_->keepsDigests()) GTEST_SKIP() << "this storage keeps no digests";
  const std::string digest = PatternReader::Digest(3000, 30);
  const CacheKey key = *CacheKey::In(Namespace::Named("nx"), "h");
  PatternReader reader(3000, 30);
  ASSERT_TRUE(backend_->Upload(ctx_, key, reader, [&]() -> Result<std::string> { return digest; }).has_value());
  ASSERT_TRUE(Put("plain", 10, 31).has_value());
  auto listed = backend_->ListObjects();
  ASSERT_TRUE(listed.has_value());
  for (const auto& o : *listed) {
    const ObjectCheck check = backend_->Verify(o);
    SCOPED_TRACE(o.key.shown());
    if (o.key == key) {
      EXPECT_EQ(check.condition, ObjectCondition::kOk);
      EXPECT_EQ(check.actualSha256, digest);
    } else {
      EXPECT_EQ(check.condition, ObjectCondition::kMissingDigest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendContract, ::testing::ValuesIn(BackendFixtureNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace parcelry::storage
