// S3Backend against a real S3 store (tests/s3/with-rgw.sh names it in S3_TEST_*;
// without S3_TEST_ENDPOINT every test is skipped). Each test works under its own
// prefix and removes what it made. Parts are the store's smallest (5 MiB), so that a
// multipart upload needs only a few MiB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "s3_test_bucket.h"
#include "storage/s3.h"
#include "support/cancel_context.h"
#include "support/keys.h"
#include "support/sha256.h"

namespace parcelry::storage {
namespace {

// Written as a shift, this is 5,242,880 bytes. The tests below place their body sizes and failure
// points relative to it, because a body of up to one part goes out as a single PutObject and
// anything longer as a multipart upload.
constexpr size_t kPart = 5 << 20;

// Hands out `data` in reads of at most 64 KiB; after `failAt` bytes, fails instead (or,
// with `cancel`, cancels that context and goes on).
class ScriptedReader final : public Reader {
 public:
  // The default failAt of SIZE_MAX is never reached, so a reader built from data alone delivers
  // everything and then reports its end.
  ScriptedReader(std::string data, size_t failAt = SIZE_MAX, testing::CancelContext* cancel = nullptr)
      : data_(std::move(data)), failAt_(failAt), cancel_(cancel) {}
  // The failure point is tested only when a read starts, so data past failAt may already have been
  // handed out. With full 64 KiB reads and failAt at kPart / 2, forty reads succeed and the
  // forty-first fails. A result of 0 means the end of the data.
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= failAt_) {
      if (cancel_ == nullptr) return Fail(Error::New("client went away"));
      // No return follows: the reader keeps delivering data, so an upload that stops must have
      // noticed the cancelled context itself.
      cancel_->Cancel();
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{64 << 10}});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t failAt_;
  testing::CancelContext* cancel_;
};

// Reads until a read returns 0. A failed read is reported as a test failure and ends the loop with
// what has arrived so far, so callers can compare the result without checking for errors
// themselves.
std::string readAll(Object& object) {
  std::string out, buf(100'000, '\0');
  for (;;) {
    auto n = object.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

class S3BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestBucket()) GTEST_SKIP() << "S3_TEST_ENDPOINT is not set (run through tests/s3/with-rgw.sh)";
    // A stale age of zero makes an upload that was just begun old enough for
    // RemoveStaleTemporaries, so that test need not wait for a realistic age.
    auto made = NewS3Backend(Config(), {.partSizeBytes = kPart, .staleUploadAge = std::chrono::seconds(0)});
    ASSERT_TRUE(made) << made.error().Message();
    backend_ = std::move(*made);
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, and backend_ is still null
    // then.
    if (backend_) ClearPrefix(backend_->client());
  }

  // Draws a suffix on each call, so two calls are not meant to share a prefix. A test that needs a
  // second backend on the same objects must take the config from the existing client.
  S3Config Config() const { return TestBucketConfig("s3backend-" + RandomSuffix() + "/"); }

  // If listing fails this returns 0, which callers expecting 0 would accept; the EXPECT here is
  // what still fails the test.
  size_t UnfinishedUploads() {
    auto uploads = backend_->client().ListMultipartUploads();
    EXPECT_TRUE(uploads) << uploads.error().Message();
    return uploads ? uploads->size() : 0;
  }

  BackgroundContext ctx_;
  std::unique_ptr<S3Backend> backend_;
};

// Takes each size through the whole life of an object and checks that upload, stat, open and list
// agree on it. The sizes sit on both sides of the switch to multipart, with exactly one part still
// on the single-request side.
TEST_F(S3BackendTest, UploadsReadsListsAndDeletes) {
  struct Case {
    const char* name;
    size_t size;
    bool wantStoredDigest;  // one PutObject carries it; a multipart upload cannot
  } cases[] = {
      {"empty", 0, true},
      {"small", 1000, true},
      {"exactly one part", kPart, true},
      {"three parts", 2 * kPart + 12345, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + std::to_string(c.size);
    const std::string body = RandomBytes(c.size, c.size);
    const std::string sum = testing::Sha256Hex(body);
    ScriptedReader reader(body);
    // The digest callback must run exactly once per upload, even for the multipart case, where its
    // result cannot be stored with the object.
    int digestCalls = 0;
    auto version = backend_->Upload(ctx_, Key(key), reader, [&]() -> Result<std::string> {
      ++digestCalls;
      return sum;
    });
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(digestCalls, 1);
    EXPECT_EQ(version->sizeBytes, static_cast<int64_t>(c.size));
    EXPECT_GT(version->modifiedNs, 0);

    auto stat = backend_->Stat(ctx_, Key(key));
    ASSERT_TRUE(stat) << stat.error().Message();
    EXPECT_EQ(stat->sizeBytes, static_cast<int64_t>(c.size));

    auto object = backend_->Open(ctx_, Key(key));
    ASSERT_TRUE(object) << object.error().Message();
    EXPECT_EQ((*object)->fd(), -1);
    EXPECT_EQ(*(*object)->Size(), static_cast<int64_t>(c.size));
    EXPECT_EQ((*object)->StoredDigest(), c.wantStoredDigest ? std::optional(sum) : std::nullopt);
    EXPECT_EQ(testing::Sha256Hex(readAll(**object)), sum);
    auto marked = (*object)->MarkAccessed();
    ASSERT_TRUE(marked);
    // The version reported through an opened object must equal the one Upload returned, since
    // versions are compared for equality when deciding on eviction.
    EXPECT_EQ(*marked, *version);

    // A range from the middle, and from the very end.
    for (size_t offset : {c.size / 2, c.size}) {
      // Each offset gets a newly opened object, so the seek is not affected by the earlier full
      // read. Seeking to c.size must succeed and yield nothing, matching body.substr(c.size),
      // which is empty; for the empty case both offsets are 0.
      auto ranged = backend_->Open(ctx_, Key(key));
      ASSERT_TRUE(ranged) << ranged.error().Message();
      ASSERT_TRUE((*ranged)->SeekTo(static_cast<int64_t>(offset)));
      EXPECT_EQ(readAll(**ranged), body.substr(offset));
    }

    auto listed = backend_->ListObjects();
    ASSERT_TRUE(listed) << listed.error().Message();
    auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& o) { return o.key.str() == key; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->version, *version);
  }
  EXPECT_EQ(UnfinishedUploads(), 0u);

  // Only "<key>.zip" directly under the prefix is an object.
  ASSERT_TRUE(backend_->client().PutObject("sub/nested.zip", std::string("x")));
  ASSERT_TRUE(backend_->client().PutObject("notes.txt", std::string("x")));
  auto listed = backend_->ListObjects();
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> keys;
  for (const auto& object : *listed) keys.push_back(object.key.str());
  // Sorting makes the check independent of listing order. The order is that of strings, not
  // numbers: "k-10498105" (three parts) comes before "k-5242880" (one part).
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k-0", "k-1000", "k-" + std::to_string(2 * kPart + 12345),
                                            "k-" + std::to_string(kPart)}));

  ASSERT_TRUE(backend_->Delete(ctx_, Key("k-1000")));
  // A second delete of the same key must report ErrNotFound just as Open and Stat do, not succeed
  // silently.
  for (auto err : {backend_->Open(ctx_, Key("k-1000")).error(), backend_->Stat(ctx_, Key("k-1000")).error(),
                   backend_->Delete(ctx_, Key("k-1000")).error()}) {
    EXPECT_TRUE(Is(err, ErrNotFound)) << err.Message();
  }
}

// Whatever point an upload fails at, the object stored earlier under the same key must stay
// readable and unchanged, and no multipart upload may be left behind.
TEST_F(S3BackendTest, FailedUploadLeavesPreviousObjectAndNoParts) {
  const std::string previous = "the previous archive";
  StringReader previousReader(previous);
  ASSERT_TRUE(backend_->Upload(ctx_, Key("k"), previousReader, nullptr));

  // Three full parts and 7 bytes more, so the failures in the third part happen when earlier parts
  // have already been filled.
  const std::string body = RandomBytes(3 * kPart + 7, 3);
  struct Case {
    const char* name;
    size_t failAt;
    bool cancel;  // the context reports cancellation instead of the reader failing
    std::function<Result<std::string>()> digest;
    const char* wantText;
  } cases[] = {
      {"reader fails in the first part", kPart / 2, false, nullptr, "failed to read data"},
      {"reader fails in the third part", 2 * kPart + 100, false, nullptr, "failed to read data"},
      {"cancelled in the third part", 2 * kPart + 100, true, nullptr, "upload cancelled"},
      {"digest fails", SIZE_MAX, false, []() -> Result<std::string> { return Fail(Error::New("digest broke")); },
       "digest broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, because a cancellation would otherwise carry over into the next
    // one.
    testing::CancelContext ctx;
    ScriptedReader reader(body, c.failAt, c.cancel ? &ctx : nullptr);
    auto version = backend_->Upload(ctx, Key("k"), reader, c.digest);
    ASSERT_FALSE(version);
    EXPECT_TRUE(version.error().Message().contains(c.wantText)) << version.error().Message();
    EXPECT_EQ(UnfinishedUploads(), 0u);
    // Opens with the fixture's context, since ctx is already cancelled in one of the cases.
    auto object = backend_->Open(ctx_, Key("k"));
    ASSERT_TRUE(object) << object.error().Message();
    EXPECT_EQ(readAll(**object), previous);
  }
}

// An object opened before a replacement must not go on with the bytes of the new one. Both bodies
// are 100,000 bytes long, so the size cannot give the change away.
TEST_F(S3BackendTest, ReplacedObjectIsNeverMixed) {
  const std::string first = RandomBytes(100'000, 1);
  StringReader firstReader(first);
  ASSERT_TRUE(backend_->Upload(ctx_, Key("k"), firstReader, nullptr));
  auto object = backend_->Open(ctx_, Key("k"));
  ASSERT_TRUE(object) << object.error().Message();

  StringReader secondReader(RandomBytes(100'000, 2));
  ASSERT_TRUE(backend_->Upload(ctx_, Key("k"), secondReader, nullptr));
  // Moving to a new offset has to fail with the precondition error here; success would mean
  // joining the start of one archive to the end of another.
  auto seek = (*object)->SeekTo(50'000);
  ASSERT_FALSE(seek);
  EXPECT_TRUE(Is(seek.error(), ErrS3PreconditionFailed)) << seek.error().Message();
}

TEST_F(S3BackendTest, EvictsOnlyTheExpectedVersion) {
  StringReader reader("archive");
  auto version = backend_->Upload(ctx_, Key("k"), reader, nullptr);
  ASSERT_TRUE(version) << version.error().Message();

  // Differs from the stored version in size alone, 8 bytes against 7, with the same modification
  // time, so a comparison of times only would wrongly evict.
  ObjectVersion other = *version;
  other.sizeBytes += 1;
  struct Step {
    const char* name;
    ObjectVersion expected;
    EvictOutcome want;
  } steps[] = {
      {"other size", other, EvictOutcome::kChanged},
      {"the stored version", *version, EvictOutcome::kEvicted},
      {"already gone", *version, EvictOutcome::kGone},
  };
  // The steps build on each other and must keep their order: the refused eviction leaves the
  // object for the second step, and the second removes it for the third.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto result = backend_->Evict(Key("k"), step.expected);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->outcome, step.want);
    if (step.want == EvictOutcome::kChanged) {
      EXPECT_EQ(result->current, *version);
    }
  }
}

TEST_F(S3BackendTest, RemovesStaleUploadsOfObjectsOnly) {
  S3Client& client = backend_->client();
  // Begun and never completed or aborted, as a process that died in the middle of an upload would
  // leave them.
  ASSERT_TRUE(client.CreateMultipartUpload("crashed.zip"));
  ASSERT_TRUE(client.CreateMultipartUpload("crashed-too.zip"));
  ASSERT_TRUE(client.CreateMultipartUpload("sub/other.zip"));
  // Listed times are whole seconds: let "0 seconds old" be in the past.
  ::sleep(1);
  // Two of the three are counted: "sub/other.zip" is not directly under the prefix, so it cannot
  // belong to an object of this backend and must survive.
  EXPECT_EQ(backend_->RemoveStaleTemporaries(), 2u);
  auto left = client.ListMultipartUploads();
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].key, "sub/other.zip");
}

// A forced exit abandons the uploads still running: their multipart uploads are
// aborted at once, and the uploads fail when they go on.
TEST_F(S3BackendTest, ForcedExitAbortsRunningUploads) {
  // Stops before its third part until the test opens the gate: by then the multipart
  // upload exists.
  class GatedReader final : public Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      // Relies on reads ending exactly at the second part's boundary, because n below is not
      // capped there. If a read crossed it, the gate would be passed over and the test would wait
      // for arrived forever.
      if (pos_ == 2 * kPart) {
        reached.set_value();
        gate.get_future().wait();
      }
      size_t n = std::min(buf.size(), 3 * kPart - pos_);
      std::fill_n(buf.data(), n, 'x');
      pos_ += n;
      return n;
    }
    std::promise<void> reached, gate;

   private:
    size_t pos_ = 0;
  } reader;
  auto arrived = reader.reached.get_future();
  // The explicit async policy is needed: a deferred task would not start until get(), and the wait
  // below would never end.
  auto upload = std::async(std::launch::async, [&] { return backend_->Upload(ctx_, Key("k"), reader, nullptr); });
  arrived.wait();
  // Checked while the reader is still blocked, so the abort cannot depend on the upload making
  // progress. These checks are EXPECTs because an early return would leave the future's destructor
  // waiting for an upload whose gate is still closed.
  EXPECT_EQ(backend_->RemoveInFlightTemporaries(), 1u);
  EXPECT_EQ(UnfinishedUploads(), 0u);
  // The gate must open before upload.get(), otherwise both threads wait for each other.
  reader.gate.set_value();
  auto result = upload.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().contains("failed to store cache_key \"k\"")) << result.error().Message();
  EXPECT_EQ(UnfinishedUploads(), 0u);
  auto head = backend_->Stat(ctx_, Key("k"));
  ASSERT_FALSE(head);
  EXPECT_TRUE(Is(head.error(), ErrNotFound)) << head.error().Message();
}

// With room for one part buffer in all, an upload sends its parts one at a time, and
// further uploads wait for the buffer: their readers are not read until it is free, and
// one whose client leaves meanwhile fails as cancelled.
TEST_F(S3BackendTest, UploadsShareTheBoundedPartBuffers) {
  // Reuses the fixture's config, and with it the prefix, so TearDown also clears what this second
  // backend stores.
  auto made = NewS3Backend(backend_->client().config(), {.partSizeBytes = kPart, .maxBufferBytes = kPart});
  ASSERT_TRUE(made) << made.error().Message();
  S3Backend& bounded = **made;
  auto stored = [&](const std::string& key) {
    auto object = bounded.Open(ctx_, Key(key));
    EXPECT_TRUE(object) << object.error().Message();
    return object ? testing::Sha256Hex(readAll(**object)) : "";
  };

  // Alone: exactly one part (no second buffer to tell that it is the whole archive),
  // and three parts.
  for (size_t size : {kPart, 2 * kPart + 777}) {
    SCOPED_TRACE(size);
    const std::string body = RandomBytes(size, size);
    ScriptedReader reader(body);
    auto version = bounded.Upload(ctx_, Key("alone-" + std::to_string(size)), reader, nullptr);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(stored("alone-" + std::to_string(size)), testing::Sha256Hex(body));
  }

  // Holds the buffer: waits at the gate after its first KiB.
  class GatedReader final : public Reader {
   public:
    explicit GatedReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (pos_ == 1024) {
        reached.set_value();
        gate.get_future().wait();
      }
      // The third limit makes the reads stop at exactly 1024 bytes, which the gate's test above
      // needs: at position 0 it is 1024, and past the gate it is the whole data size and no longer
      // restricts anything.
      size_t n = std::min({buf.size(), data_.size() - pos_, pos_ < 1024 ? 1024 - pos_ : data_.size()});
      data_.copy(buf.data(), n, pos_);
      pos_ += n;
      return n;
    }
    std::promise<void> reached, gate;

   private:
    std::string data_;
    size_t pos_ = 0;
  };
  // Notes whether it was read at all.
  class NotingReader final : public Reader {
   public:
    explicit NotingReader(std::string data) : inner_(std::move(data)) {}
    Result<size_t> Read(std::span<char> buf) override {
      read = true;
      return inner_.Read(buf);
    }
    // Atomic because the upload's thread sets it while the test's thread looks at it.
    std::atomic<bool> read{false};

   private:
    ScriptedReader inner_;
  };

  const std::string firstBody = RandomBytes(2 * kPart + 5, 11), secondBody = RandomBytes(kPart + 3, 12);
  GatedReader holder(firstBody);
  auto reached = holder.reached.get_future();
  auto first = std::async(std::launch::async, [&] { return bounded.Upload(ctx_, Key("first"), holder, nullptr); });
  // The others may start only once the holder has been read from and so has the buffer; otherwise
  // one of them could take it first.
  reached.wait();

  testing::CancelContext leaving;
  NotingReader leaverReader("never read");
  auto left =
      std::async(std::launch::async, [&] { return bounded.Upload(leaving, Key("left"), leaverReader, nullptr); });
  NotingReader waiterReader(secondBody);
  auto second =
      std::async(std::launch::async, [&] { return bounded.Upload(ctx_, Key("second"), waiterReader, nullptr); });
  // Gives both waiting uploads time to do something wrong. A slow machine can only make this check
  // miss a premature read, not fail without cause, because the buffer stays held throughout.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(waiterReader.read) << "a second upload read its body while the only buffer was held";

  // Cancelled while the holder is still blocked, so left.get() can return only if cancellation
  // itself ends the wait for a buffer.
  leaving.Cancel();
  auto leftResult = left.get();
  ASSERT_FALSE(leftResult);
  EXPECT_TRUE(leftResult.error().Message().contains("upload cancelled")) << leftResult.error().Message();
  EXPECT_FALSE(leaverReader.read);

  // Once the first upload goes on and finishes, its buffer becomes free and the second can run;
  // both must then be stored intact.
  holder.gate.set_value();
  auto firstResult = first.get();
  ASSERT_TRUE(firstResult) << firstResult.error().Message();
  auto secondResult = second.get();
  ASSERT_TRUE(secondResult) << secondResult.error().Message();
  EXPECT_EQ(stored("first"), testing::Sha256Hex(firstBody));
  EXPECT_EQ(stored("second"), testing::Sha256Hex(secondBody));
  EXPECT_EQ(UnfinishedUploads(), 0u);
  auto leftStat = bounded.Stat(ctx_, Key("left"));
  ASSERT_FALSE(leftStat);
  EXPECT_TRUE(Is(leftStat.error(), ErrNotFound)) << leftStat.error().Message();
}

TEST_F(S3BackendTest, StartUpCheckSaysWhatIsWrong) {
  // A recognisable value, so that the checks below can search the error messages for it.
  const std::string wrongSecret = "wrongsecret" + RandomSuffix() + "xxxxxxxxxxxxxxxx";
  S3Config wrongSecretConfig = Config();
  wrongSecretConfig.secretKey = wrongSecret;
  S3Config missingBucketConfig = Config();
  missingBucketConfig.bucket = "parcelry-missing-" + RandomSuffix();
  S3Config closedPortConfig = Config();
  // Nothing is expected to listen on this loopback port, so the connection is refused without
  // involving the real store.
  closedPortConfig.endpoint = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    S3Config config;
    const Error& wantKind;
    // Compared as a prefix only: the text after it, such as the cause of a failed connection, may
    // vary.
    std::string wantText;
  } cases[] = {
      {"wrong secret", wrongSecretConfig, ErrS3AccessDenied, "s3: credentials refused by \"" + Config().endpoint},
      {"missing bucket", missingBucketConfig, ErrS3NoSuchBucket,
       "s3: bucket \"" + missingBucketConfig.bucket + "\" does not exist at \"" + Config().endpoint + "\""},
      {"closed port", closedPortConfig, ErrS3Unreachable, "s3: endpoint \"http://127.0.0.1:1\" unreachable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the backend already contacts the store, so a wrong configuration shows up here and
    // not at the first upload.
    auto backend = NewS3Backend(c.config);
    ASSERT_FALSE(backend);
    EXPECT_TRUE(Is(backend.error(), c.wantKind)) << backend.error().Message();
    EXPECT_TRUE(backend.error().Message().starts_with(c.wantText)) << backend.error().Message();
    // These messages are meant for logs, so neither the wrong secret nor the configured one may
    // appear in them, whichever case failed.
    EXPECT_FALSE(backend.error().Message().contains(wrongSecret)) << backend.error().Message();
    EXPECT_FALSE(backend.error().Message().contains(Config().secretKey)) << backend.error().Message();
  }
}

}  // namespace
}  // namespace parcelry::storage
