// S3Client against a real S3 store: tests/s3/with-rgw.sh starts a throw-away Ceph RADOS
// Gateway and names it in S3_TEST_* (ctest runs this binary so). Without
// S3_TEST_ENDPOINT every test is skipped. Each test works under its own key prefix and
// removes what it made.
#include "storage/s3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "s3_test_bucket.h"
#include "support/sha256.h"
#include "util/unique_fd.h"

namespace parcelry::storage {
namespace {

// The store's minimum size of every part but the last.
constexpr size_t kMinPart = 5 << 20;

// gtest builds a new fixture object for each test, so prefix and client are never shared between
// tests.
class S3ClientTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the bodies may use client_
  // without checking it. TearDown still runs in both cases and then finds client_ null.
  void SetUp() override {
    if (!HaveTestBucket()) GTEST_SKIP() << "S3_TEST_ENDPOINT is not set (run through tests/s3/with-rgw.sh)";
    auto made = NewS3Client(Config());
    ASSERT_TRUE(made) << made.error().Message();
    client_ = std::move(*made);
  }

  void TearDown() override {
    // Everything under this test's prefix goes, finished or not.
    if (client_) ClearPrefix(*client_);
  }

  // The gateway's settings with a prefix of this test's own.
  S3Config Config() const { return TestBucketConfig(prefix_); }

  // Calls Read until it reports 0 bytes, the end of the object. The buffer is reused, so only the
  // first *n bytes belong to the current read. A failed read is recorded as a test failure and
  // ends the loop with what has arrived so far, because ASSERT cannot be used in a function that
  // returns a value.
  std::string ReadAllFrom(S3ObjectReader& reader, size_t readSize) {
    std::string out, buf(readSize, '\0');
    for (;;) {
      auto n = reader.Read(buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  // Set before SetUp runs and constant afterwards, so every Config() call in one test names the
  // same prefix. A second client made from Config() therefore sees the objects of client_.
  const std::string prefix_ = "s3client-" + RandomSuffix() + "/";
  std::unique_ptr<S3Client> client_;
};

TEST_F(S3ClientTest, PutHeadGetDeleteRoundTrip) {
  // 15 bytes: the four of the signature, then " an archive". The space after \x04 also ends the
  // hex escape; a hex digit there would become part of it.
  const std::string body = "PK\x03\x04 an archive";
  // One metadata name is given with a capital letter on purpose, to see in which form it comes
  // back.
  auto put = client_->PutObject("k1.zip", body, {{"sha256", "abc123"}, {"Origin", "test"}});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_FALSE(put->empty());

  auto head = client_->HeadObject("k1.zip");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->sizeBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(head->etag, *put);
  EXPECT_GT(head->lastModifiedNs, 0);
  // The whole map is compared, so an extra entry would fail as well. "Origin" comes back as
  // "origin": names are lower-cased on the way, and code that looks them up must use the
  // lower-case form.
  EXPECT_EQ(head->metadata, (S3Metadata{{"sha256", "abc123"}, {"origin", "test"}}));

  auto get = client_->GetObject("k1.zip");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ((*get)->contentLength(), static_cast<int64_t>(body.size()));
  EXPECT_EQ((*get)->info().etag, *put);
  EXPECT_EQ((*get)->info().metadata.at("sha256"), "abc123");
  // Four bytes at a time, the 15-byte body needs at least four reads, the last of them short.
  EXPECT_EQ(ReadAllFrom(**get, 4), body);

  // From an offset, on the condition that the object is still the one read.
  auto ranged = client_->GetObject("k1.zip", {.offset = 4, .ifMatch = *put});
  ASSERT_TRUE(ranged) << ranged.error().Message();
  // sizeBytes is the size of the whole object, 15, and not the 11 bytes that remain after offset
  // 4.
  EXPECT_EQ((*ranged)->info().sizeBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(ReadAllFrom(**ranged, 100), body.substr(4));

  // New content gets a new ETag, so *put no longer matches. "replaced" has 8 bytes, which keeps
  // offset 4 within the object: the request below can fail only on the condition and not on the
  // range.
  ASSERT_TRUE(client_->PutObject("k1.zip", std::string("replaced")));
  auto stale = client_->GetObject("k1.zip", {.offset = 4, .ifMatch = *put});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrS3PreconditionFailed)) << stale.error().Message();

  auto deleted = client_->DeleteObject("k1.zip");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_TRUE(client_->DeleteObject("k1.zip")) << "deleting a missing object succeeds";
}

// With path_style off the bucket is named in the host: <bucket>.localhost, which the
// gateway knows as its domain and which resolves to the loopback.
TEST_F(S3ClientTest, VirtualHostedStyleNamesTheBucketInTheHost) {
  S3Config config = Config();
  config.pathStyle = false;
  const std::string loopback = "127.0.0.1";
  const size_t at = config.endpoint.find(loopback);
  ASSERT_NE(at, std::string::npos) << config.endpoint;
  config.endpoint.replace(at, loopback.size(), "localhost");
  auto made = NewS3Client(config);
  ASSERT_TRUE(made) << made.error().Message();
  // A reference into made, which has to stay in scope as long as hosted is used.
  S3Client& hosted = **made;

  auto put = hosted.PutObject("hosted.zip", std::string("PK hosted"));
  ASSERT_TRUE(put) << put.error().Message();
  auto head = client_->HeadObject("hosted.zip");  // the same object, addressed by path
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->etag, *put);
  // Offset 3 skips "PK " and leaves "hosted", so range and condition are covered in this
  // addressing style too.
  auto get = hosted.GetObject("hosted.zip", {.offset = 3, .ifMatch = *put});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(ReadAllFrom(**get, 100), "hosted");
  // An empty request lists everything under the client's prefix. As the prefix belongs to this
  // test alone, exactly one object is expected, and its key is reported without the prefix.
  auto listed = hosted.ListObjectsV2({});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->objects.size(), 1u);
  EXPECT_EQ(listed->objects[0].key, "hosted.zip");
  ASSERT_TRUE(hosted.DeleteObject("hosted.zip"));
  // Asked through the path-style client, to show that the deletion reached the same object.
  EXPECT_FALSE(client_->HeadObject("hosted.zip"));
}

TEST_F(S3ClientTest, MissingObjectsAreNotFound) {
  struct Case {
    const char* name;
    // The calls return different result types, so each lambda reduces its own to an optional
    // error. An unexpected success becomes nullopt, which the has_value check below turns into a
    // failure.
    std::function<std::optional<Error>()> run;
    // Text the message must contain. An answer to HEAD carries no body and so no error code from
    // the store, which is why that case looks only for the verb.
    const char* wantText;
  } cases[] = {
      {"head",
       [&] {
         auto r = client_->HeadObject("nothing.zip");
         return r ? std::nullopt : std::optional(r.error());
       },
       "s3: HEAD "},
      {"get",
       [&] {
         auto r = client_->GetObject("nothing.zip");
         return r ? std::nullopt : std::optional(r.error());
       },
       "404 NoSuchKey"},
      {"abort unknown upload",
       [&] {
         auto r = client_->AbortMultipartUpload("nothing.zip", "2~nosuchupload");
         return r ? std::nullopt : std::optional(r.error());
       },
       "404 NoSuchUpload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, ErrS3NotFound)) << err->Message();
    EXPECT_TRUE(err->Message().contains(c.wantText)) << err->Message();
    // The message names the full key with the prefix, although the caller passed only
    // "nothing.zip".
    EXPECT_TRUE(err->Message().contains(prefix_ + "nothing.zip")) << err->Message();
  }
}

TEST_F(S3ClientTest, ListsPagesAndCommonPrefixes) {
  const std::vector<std::string> keys = {"a/1.zip", "a/2.zip", "a/3.zip", "a/4.zip", "a/5.zip", "a/sub/6.zip", "b.zip"};
  // Each object's content is its own key, so the expected size can be worked out from a listing
  // entry alone: "a/1.zip" has 7 bytes.
  for (const auto& key : keys) ASSERT_TRUE(client_->PutObject(key, key));

  struct Case {
    const char* name;
    S3ListRequest request;
    std::vector<std::string> wantKeys;
    std::vector<std::string> wantPrefixes;
    // A lower bound, because a store may put fewer than maxKeys entries on a page. Seven keys by 2
    // need 4 pages and six need 3. With the delimiter, a common prefix counts as an entry too:
    // five keys and "a/sub/" make six, which by 3 need 2 pages.
    size_t minPages;
  } cases[] = {
      {"everything in pages of 2", {.maxKeys = 2}, keys, {}, 4},
      {"under a/ in pages of 2",
       {.prefix = "a/", .maxKeys = 2},
       {"a/1.zip", "a/2.zip", "a/3.zip", "a/4.zip", "a/5.zip", "a/sub/6.zip"},
       {},
       3},
      {"one level of a/",
       {.prefix = "a/", .delimiter = "/", .maxKeys = 3},
       {"a/1.zip", "a/2.zip", "a/3.zip", "a/4.zip", "a/5.zip"},
       {"a/sub/"},
       2},
      {"top level", {.delimiter = "/"}, {"b.zip"}, {"a/"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> gotKeys, gotPrefixes;
    // A copy, because the continuation token is written into it after every page while the table
    // stays constant. Prefix, delimiter and maxKeys have to stay the same from page to page.
    S3ListRequest request = c.request;
    size_t pages = 0;
    do {
      auto page = client_->ListObjectsV2(request);
      ASSERT_TRUE(page) << page.error().Message();
      ++pages;
      for (const auto& object : page->objects) {
        gotKeys.push_back(object.key);
        EXPECT_EQ(object.sizeBytes, static_cast<int64_t>(object.key.size()));
        EXPECT_GT(object.lastModifiedNs, 0);
        EXPECT_FALSE(object.etag.empty());
      }
      gotPrefixes.insert(gotPrefixes.end(), page->commonPrefixes.begin(), page->commonPrefixes.end());
      request.continuationToken = page->nextContinuationToken;
      // Stops the loop if the token never becomes empty; the longest case needs about four pages.
      ASSERT_LT(pages, 20u);
    } while (!request.continuationToken.empty());
    // Compared in order and without sorting: S3 lists keys in byte order, and the expected lists
    // are written that way ('5' sorts before 's'). A key repeated or lost at a page boundary also
    // shows up here.
    EXPECT_EQ(gotKeys, c.wantKeys);
    EXPECT_EQ(gotPrefixes, c.wantPrefixes);
    EXPECT_GE(pages, c.minPages);
  }
}

TEST_F(S3ClientTest, MultipartUploadStreamsBackWhole) {
  // 5 MiB + 5 MiB + 2 MiB + 1 byte, read back in small reads.
  const std::string body = RandomBytes(2 * kMinPart + (2 << 20) + 1, 7);
  // The metadata is handed over when the upload is created, before any part is sent; the call that
  // completes it takes only the parts. The digest is that of the whole body, not of a part.
  auto uploadId = client_->CreateMultipartUpload("big.zip", {{"sha256", testing::Sha256Hex(body)}});
  ASSERT_TRUE(uploadId) << uploadId.error().Message();

  // An upload that is not yet completed shows up in this listing and not as an object. It has to
  // be the only one, since nobody else uses the prefix.
  auto listed = client_->ListMultipartUploads();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "big.zip");
  EXPECT_EQ((*listed)[0].uploadId, *uploadId);
  EXPECT_GT((*listed)[0].initiatedNs, 0);

  std::vector<S3CompletedPart> parts;
  // Part numbers start at 1. substr cuts the last part short: at offset 10,485,760 it yields the
  // remaining 2,097,153 bytes, the only part allowed to be below kMinPart.
  for (size_t offset = 0, number = 1; offset < body.size(); offset += kMinPart, ++number) {
    std::string_view part = std::string_view(body).substr(offset, kMinPart);
    auto etag = client_->UploadPart("big.zip", *uploadId, static_cast<int>(number), part);
    ASSERT_TRUE(etag) << etag.error().Message();
    // The store joins the parts by number and tag, so both are kept as each part is accepted.
    parts.push_back({static_cast<int>(number), *etag});
  }
  auto etag = client_->CompleteMultipartUpload("big.zip", *uploadId, parts);
  ASSERT_TRUE(etag) << etag.error().Message();
  // The joined object's tag, also from a gateway whose answer leaves it empty.
  auto head = client_->HeadObject("big.zip");
  ASSERT_TRUE(head) << head.error().Message();
  // Quotes are stripped on both sides, so that a difference in quoting alone does not fail the
  // comparison.
  EXPECT_EQ(UnquotedEtag(*etag), UnquotedEtag(head->etag));
  // S3 ends the tag of a multipart object with a dash and the number of parts, here three. Such a
  // tag is not a digest of the content.
  EXPECT_TRUE(UnquotedEtag(*etag).ends_with("-3")) << *etag;

  // Completing the upload removes it from the list of unfinished ones.
  listed = client_->ListMultipartUploads();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());

  auto get = client_->GetObject("big.zip");
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ((*get)->contentLength(), static_cast<int64_t>(body.size()));
  EXPECT_EQ((*get)->info().metadata.at("sha256"), testing::Sha256Hex(body));
  testing::Sha256 hash;
  // 1000 does not divide the 5 MiB part size, so full reads do not line up with the part
  // boundaries. The content is hashed as it arrives instead of being collected a second time in
  // memory.
  std::vector<char> buf(1000);
  int64_t total = 0;
  for (;;) {
    auto n = (*get)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    hash.Update(buf.data(), *n);
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(hash.Hex(), testing::Sha256Hex(body));
}

// One full part is stored before the abort, so that there is something to discard.
TEST_F(S3ClientTest, AbortedUploadLeavesNothing) {
  auto uploadId = client_->CreateMultipartUpload("aborted.zip");
  ASSERT_TRUE(uploadId) << uploadId.error().Message();
  ASSERT_TRUE(client_->UploadPart("aborted.zip", *uploadId, 1, RandomBytes(kMinPart, 1)));
  auto aborted = client_->AbortMultipartUpload("aborted.zip", *uploadId);
  ASSERT_TRUE(aborted) << aborted.error().Message();

  auto listed = client_->ListMultipartUploads();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  // AWS answers NoSuchUpload; RGW 16 answers 500 InternalError ("already in progress").
  EXPECT_FALSE(client_->CompleteMultipartUpload("aborted.zip", *uploadId, {{1, "\"x\""}}));
  // Neither the abort nor the refused completion may bring an object into being.
  auto head = client_->HeadObject("aborted.zip");
  ASSERT_FALSE(head);
  EXPECT_TRUE(Is(head.error(), ErrS3NotFound)) << head.error().Message();
}

// All threads share client_ and differ only in their keys, so this exercises concurrent calls on a
// single client.
TEST_F(S3ClientTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 5;
  // The threads only count, and the main thread checks the total once after joining them. A single
  // fault may be counted more than once; only zero matters.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(round) + ".zip";
        // Size and seed differ for every thread and round, so an answer delivered to the wrong
        // caller cannot compare equal. Thread 3 in round 2 stores 13,002 bytes from seed 302.
        const std::string body = RandomBytes(10'000 + t * 1000 + round, t * 100 + round);
        std::string got;
        if (auto put = client_->PutObject(key, body); !put) ++failures;
        if (auto get = client_->GetObject(key); get) {
          std::string buf(4096, '\0');
          // Ends on an error as well as at the end of the object. Neither needs handling here: a
          // failed GetObject or a broken read leaves got different from body, which the comparison
          // below counts.
          for (auto n = (*get)->Read(buf); n && *n > 0; n = (*get)->Read(buf)) got.append(buf.data(), *n);
        }
        if (got != body) ++failures;
        if (auto deleted = client_->DeleteObject(key); !deleted) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(S3ClientTest, RefusedAndMissingSetupsSayWhy) {
  // A distinctive value, used in three of the setups, so that the error messages can be searched
  // for it further down.
  const std::string wrongSecret = "wrongsecret" + RandomSuffix() + "xxxxxxxxxxxxxxxx";
  S3Config wrongSecretConfig = Config();
  wrongSecretConfig.secretKey = wrongSecret;
  S3Config wrongKeyConfig = Config();
  wrongKeyConfig.accessKey = "NOSUCHACCESSKEY00000";
  wrongKeyConfig.secretKey = wrongSecret;
  S3Config missingBucketConfig = Config();
  missingBucketConfig.bucket = "parcelry-missing-" + RandomSuffix();
  S3Config closedPortConfig = Config();
  closedPortConfig.endpoint = "http://127.0.0.1:1";
  closedPortConfig.secretKey = wrongSecret;

  struct Case {
    const char* name;
    S3Config config;
    // Refers to one of the named error kinds, which Is matches the returned error against.
    const Error& wantKind;
    std::string wantText;  // in the message of PutObject
  } cases[] = {
      {"wrong secret", wrongSecretConfig, ErrS3AccessDenied, "403 SignatureDoesNotMatch"},
      {"unknown access key", wrongKeyConfig, ErrS3AccessDenied, "403 InvalidAccessKeyId"},
      {"missing bucket", missingBucketConfig, ErrS3NoSuchBucket, "404 NoSuchBucket"},
      {"closed port", closedPortConfig, ErrS3Unreachable, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewS3Client(c.config);
    // Making a client succeeds even with a closed port or wrong keys. Such faults surface only
    // with the first request.
    ASSERT_TRUE(client) << client.error().Message();
    // Only the kind is checked for this call: the answer to a HEAD has no body from which the
    // message could take the store's error code.
    auto bucket = (*client)->HeadBucket();
    ASSERT_FALSE(bucket);
    EXPECT_TRUE(Is(bucket.error(), c.wantKind)) << bucket.error().Message();
    auto put = (*client)->PutObject("x.zip", std::string("x"));
    ASSERT_FALSE(put);
    EXPECT_TRUE(Is(put.error(), c.wantKind)) << put.error().Message();
    EXPECT_TRUE(put.error().Message().starts_with("s3: PUT " + prefix_ + "x.zip: ")) << put.error().Message();
    EXPECT_TRUE(put.error().Message().contains(c.wantText)) << put.error().Message();
    auto get = (*client)->GetObject("x.zip");
    ASSERT_FALSE(get);
    // Both the made-up secret and the real one are looked for, because the missing-bucket setup
    // signs with the real one.
    for (const auto& err : {bucket.error(), put.error(), get.error()}) {
      EXPECT_FALSE(err.Message().contains(wrongSecret)) << err.Message();
      EXPECT_FALSE(err.Message().contains(Config().secretKey)) << err.Message();
    }
  }
}

// A gateway that takes the connection and never answers: every request fails once
// nothing has moved for lowSpeedTime, instead of hanging. Needs no store.
TEST(S3ClientStallTest, SilentGatewayFailsInsteadOfHanging) {
  // UniqueFd closes the socket on every way out, including a failed ASSERT.
  UniqueFd listenerFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = listenerFd.get();
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back into
  // addr. A fixed port could collide with another process.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // the kernel completes the handshakes; nobody reads
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto client = NewS3Client({.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                             .bucket = "silent-bucket",
                             .accessKey = "AK",
                             .secretKey = "SK-not-to-be-shown",
                             .lowSpeedLimitBytes = 1,
                             .lowSpeedTime = std::chrono::seconds(1)});
  ASSERT_TRUE(client) << client.error().Message();
  auto head = (*client)->HeadObject("k.zip");
  ASSERT_FALSE(head);
  // No prefix is configured for this client, so the message shows the bare key.
  EXPECT_TRUE(head.error().Message().starts_with("s3: HEAD k.zip: Timeout was reached")) << head.error().Message();
  auto get = (*client)->GetObject("k.zip");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Message().starts_with("s3: GET k.zip: Timeout was reached")) << get.error().Message();
  EXPECT_FALSE(get.error().Message().contains("SK-not-to-be-shown"));
}

}  // namespace
}  // namespace parcelry::storage
