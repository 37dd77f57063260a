/*
 * Runs the service on temporary directories and checks what its callers can observe: key and file
 * name rules, upload results, files left on disk, log records and error texts. Requests go through
 * the do* helpers, which parse the raw key first and hand the service the parsed one, so a key
 * error returns before the service is called. ServiceTest gives a test its own directory and log
 * capture; records pile up within a test, so expected counts include those of earlier uploads.
 * Stores that cannot be created, or that have no directory tree, are built inside the tests that
 * need them.
 */
#include "service/parcelry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "storage/local.h"
#include "support/cancel_context.h"
#include "support/forwarding_backend.h"
#include "support/local_service.h"
#include "support/log_capture.h"
#include "support/result.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace parcelry::service {
namespace {

namespace fs = std::filesystem;
using parcelry::testing::CancelContext;
using parcelry::testing::LogCapture;
using parcelry::testing::Sha256Hex;
using parcelry::testing::TempDir;

// A record from its "msg" member on: the message and the fields in order, without the
// time and caller that precede them.
std::string fromMsg(const std::string& line) {
  // A line without the member comes back whole, so a failed comparison shows the full record.
  size_t at = line.find("\"msg\":");
  return at == std::string::npos ? line : line.substr(at);
}

// The level has to be the record's first member; otherwise the result is empty and matches no
// expected level.
std::string levelOf(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(R"re(^\{"level":"([a-z]+)")re")) ? m[1].str() : "";
}

// Directory iteration has no specified order, hence the sort. Every entry is listed, not just
// archives, so a temporary file left behind by an upload breaks an exact comparison.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives `data` in pieces of `chunk` bytes, then `failure` instead of the end if set.
class ChunkReader final : public Reader {
 public:
  // `chunk` must be positive: a read of 0 bytes means the end of the stream, so a zero chunk would
  // cut the data short.
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::optional<Error> failure;
  Result<size_t> Read(std::span<char> buf) override {
    // The end is tested before copying, so the failure comes after the last byte has been handed
    // out, and comes again on further reads.
    if (pos_ == data_.size()) {
      if (failure) return Fail(*failure);
      return 0;
    }
    // The smallest of three bounds wins: the room offered, the piece size and what is left. The
    // last piece is therefore usually shorter than `chunk`.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(KeyRulesTest, ValidateStorageRequest) {
  struct Case {
    const char* name;
    // Some inputs are split into adjacent literals because a hex escape takes in as many hex
    // digits as follow: "\x85abc" would be one oversized escape, as a, b and c are hex digits. The
    // input with a NUL passes its length, or the string would end after "a".
    std::string input;
    std::string wantKey;   // when valid
    const Error* wantErr;  // when not
  } cases[] = {
      {"plain", "abc", "abc", nullptr},
      {"two spaces around", "  abc  ", "abc", nullptr},
      {"ascii white space around", "\t\n\v\f\r abc \r\n", "abc", nullptr},
      {"U+0085 and U+00A0 around",
       "\xc2\x85"
       "abc"
       "\xc2\xa0",
       "abc", nullptr},
      {"em space and ideographic space around",
       "\xe2\x80\x83"
       "abc"
       "\xe3\x80\x80",
       "abc", nullptr},
      {"zero width space is not white space",
       "\xe2\x80\x8b"
       "abc",
       "\xe2\x80\x8b"
       "abc",
       nullptr},
      {"lone 0x85 byte is not trimmed",
       "\x85"
       "abc",
       "\x85"
       "abc",
       nullptr},
      {"empty", "", "", &ErrMissingCacheKey},
      {"spaces only", "   ", "", &ErrMissingCacheKey},
      {"unicode spaces only", "\xc2\xa0\xc2\x85\t", "", &ErrMissingCacheKey},
      {"single dot", ".", "", &ErrInvalidCacheKey},
      {"two dots", "..", "", &ErrInvalidCacheKey},
      {"two dots after trimming", " .. ", "", &ErrInvalidCacheKey},
      {"three dots", "...", "...", nullptr},
      {"leading dot", ".hidden", ".hidden", nullptr},
      {"inner space", "a b", "a b", nullptr},
      {"non-ascii letters", "caf\xc3\xa9-\xe4\xb8\xad", "caf\xc3\xa9-\xe4\xb8\xad", nullptr},
      {"300 characters", std::string(300, 'x'), std::string(300, 'x'), nullptr},
      {"ends in .zip", "abc.zip", "abc.zip", nullptr},
      {"less-than", "a<b", "", &ErrInvalidCacheKey},
      {"greater-than", "a>b", "", &ErrInvalidCacheKey},
      {"colon", "a:b", "", &ErrInvalidCacheKey},
      {"double quote", "a\"b", "", &ErrInvalidCacheKey},
      {"slash", "a/b", "", &ErrInvalidCacheKey},
      {"backslash", "a\\b", "", &ErrInvalidCacheKey},
      {"vertical bar", "a|b", "", &ErrInvalidCacheKey},
      {"question mark", "a?b", "", &ErrInvalidCacheKey},
      {"asterisk", "a*b", "", &ErrInvalidCacheKey},
      {"inner tab", "a\tb", "", &ErrInvalidCacheKey},
      {"nul", std::string("a\0b", 3), "", &ErrInvalidCacheKey},
      {"unit separator",
       "a\x1f"
       "b",
       "", &ErrInvalidCacheKey},
      {"DEL",
       "a\x7f"
       "b",
       "", &ErrInvalidCacheKey},
      {"inner U+0085 (C1 control) is allowed",
       "a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b",
       nullptr},
      {"U+009F is allowed",
       "a\xc2\x9f"
       "b",
       "a\xc2\x9f"
       "b",
       nullptr},
      {"invalid byte accepted",
       "a\xff"
       "b",
       "a\xff"
       "b",
       nullptr},
      {"overlong NUL accepted as invalid",
       "a\xc0\x80"
       "b",
       "a\xc0\x80"
       "b",
       nullptr},
      {"truncated sequence accepted", "ab\xe4\xb8", "ab\xe4\xb8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateStorageRequest(StorageRequest{c.input});
    // wantErr picks the branch. A valid key is compared after trimming, so "  abc  " has to give
    // "abc", while the space inside "a b" stays.
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->str(), c.wantKey);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(*c.wantErr, got.error()));  // the sentinel itself
    }
  }
}

// What counts is the text after the last dot of the last path component: "a.zip.gz" is judged by
// "gz" and refused, "a.zip/b" by "b", which has no dot, and accepted. A trailing dot is an
// extension too, an empty one, so "a." is refused while "archive" passes.
TEST(FileTypeRuleTest, OnlyZipOrNoExtension) {
  struct Case {
    const char* name;
    std::string filename;
    bool want;
  } cases[] = {
      {"empty name skips the check", "", true},
      {"zip", "a.zip", true},
      {"capitals", "A.ZIP", true},
      {"mixed case", "a.Zip", true},
      {"dotted capital I lowers to i", "a.Z\xc4\xb0P", true},
      {"no dot", "archive", true},
      {"directory with dot, name without", "dir.v2/archive", true},
      {"path with zip name", "dir/sub/a.zip", true},
      {"tar", "a.tar", false},
      {"tar.gz", "a.tar.gz", false},
      {"zip then gz", "a.zip.gz", false},
      {"bare dot", "a.", false},
      {"dot file named zip", ".zip", true},
      {"zip with trailing space", "a.zip ", false},
      {"longer extension", "a.zipx", false},
      {"extension in directory only", "a.zip/b", true},
      {"invalid byte in extension", "a.zi\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAcceptedFileName(c.filename), c.want);
  }
}

// What a handler does with a key it was sent: parses it, then calls the service with
// what parsing gave. Key errors come back as the service's callers see them.
Result<UploadResult> doUpload(ParcelryService& s, const Context& ctx, Reader& reader, const std::string& filename,
                              const std::string& key) {
  // A bad key returns here with the reader untouched, and the file name has not been looked at
  // either.
  auto parsed = validateStorageRequest(StorageRequest{key});
  if (!parsed) return Fail(parsed.error());
  return s.Upload(ctx, reader, filename, *parsed);
}
Result<std::unique_ptr<storage::Object>> doDownload(ParcelryService& s, const Context& ctx, const std::string& key) {
  auto parsed = validateStorageRequest(StorageRequest{key});
  if (!parsed) return Fail(parsed.error());
  return s.Download(ctx, *parsed);
}
Result<std::vector<FileInfo>> doListFiles(ParcelryService& s, const Context& ctx, const std::string& key) {
  auto parsed = validateStorageRequest(StorageRequest{key});
  if (!parsed) return Fail(parsed.error());
  return s.ListFiles(ctx, *parsed);
}
Result<> doDeleteFile(ParcelryService& s, const Context& ctx, const std::string& key) {
  auto parsed = validateStorageRequest(StorageRequest{key});
  if (!parsed) return Fail(parsed.error());
  return s.DeleteFile(ctx, *parsed);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service gets a path that SetUp does not create; the first attempt to make the directory
    // happens while the service is constructed.
    dir = tmp / "uploads";
    svc = testing::NewLocalService(dir, logs.logger());
  }

  TempDir tmp;
  std::string dir;
  LogCapture logs;
  BackgroundContext ctx;
  // Declared last so that it is destroyed first: members go in reverse order, and the service uses
  // the log capture and the directory above.
  std::unique_ptr<ParcelryService> svc;
};

TEST_F(ServiceTest, UploadTrimsKeyHashesCountsAndLogs) {
  StringReader reader("hello");
  auto got = doUpload(*svc, ctx, reader, "a.zip", "  abc  ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CacheKey, "abc");
  EXPECT_EQ(got->ObjectPath, "abc.zip");
  EXPECT_EQ(got->SizeBytes, 5);
  EXPECT_EQ(got->SHA256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The time is UTC in whole seconds; a fraction or a numeric offset would not match.
  EXPECT_TRUE(std::regex_match(got->UpdatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << got->UpdatedAt;
  // The upload leaves the finished object alone in the directory, with no temporary file beside
  // it.
  EXPECT_EQ(names(dir), std::vector<std::string>{"abc.zip"});

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(levelOf(lines[0]), "info");
  // Comparing up to the closing brace pins the order of the fields and rules out extra ones.
  EXPECT_EQ(fromMsg(lines[0]), R"("msg":"upload completed","cache_key":"abc","object_path":"abc.zip","size_bytes":5,)"
                               R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"})");

  // Other spaces around the key than the upload had still reach the same object.
  auto listed = doListFiles(*svc, ctx, " abc ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].CacheKey, "abc");
  EXPECT_EQ((*listed)[0].ObjectPath, "abc.zip");
  EXPECT_EQ((*listed)[0].SizeBytes, got->SizeBytes);
  EXPECT_TRUE(std::regex_match((*listed)[0].UpdatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(ServiceTest, DigestAndSizeCoverEveryBlockOfALargeStream) {
  std::string data(5 * (1 << 20) + 333, '\0');
  // The byte at i is bits 13 to 20 of the product: 0 for i = 0, 187 for i = 1. Content that
  // changes with the position makes a lost, repeated or swapped block show in the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The stream is 5,243,213 bytes: given buffers of at least 300,000 bytes, it arrives as 17 full
  // pieces and one of 143,213.
  ChunkReader reader(data, 300 * 1000);  // blocks that do not line up with the copy buffer
  auto got = doUpload(*svc, ctx, reader, "", "big");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SizeBytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(got->SHA256, Sha256Hex(data));
  auto file = doDownload(*svc, ctx, "big");
  ASSERT_TRUE(file);
  auto stored = ReadAll(**file, data.size());
  ASSERT_TRUE(stored);
  // The returned digest already matched the input, so this match shows that the file on disk holds
  // the input too.
  EXPECT_EQ(Sha256Hex(*stored), got->SHA256);
}

TEST_F(ServiceTest, EmptyStreamAndKeyEndingInZip) {
  StringReader empty("");
  auto got = doUpload(*svc, ctx, empty, "x.ZIP", "abc.zip");
  ASSERT_TRUE(got) << got.error().Message();
  // The suffix is added even to a key that ends in it. Key "abc" is stored as abc.zip and key
  // "abc.zip" as abc.zip.zip, so the two do not collide.
  EXPECT_EQ(got->ObjectPath, "abc.zip.zip");
  // A stream with no bytes is stored as an object of size 0, not refused.
  EXPECT_EQ(got->SizeBytes, 0);
  EXPECT_EQ(got->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(names(dir), std::vector<std::string>{"abc.zip.zip"});
}

TEST_F(ServiceTest, ValidationOrderKeyThenFileTypeThenStorage) {
  // The directory is unusable, so reaching storage would give a third kind of error.
  tmp.Write("blocker", "");
  // A service whose directory cannot be made logs a warning on construction. It gets its own
  // capture, so that `logs` can be expected empty at the end.
  LogCapture brokenLogs;
  auto broken = testing::NewLocalService(tmp / "blocker/uploads", brokenLogs.logger());
  struct Case {
    const char* name;
    std::string key;
    std::string filename;
    const Error* want;
  } cases[] = {
      {"bad key and bad name", "a/b", "a.tar", &ErrInvalidCacheKey},
      {"missing key and bad name", " ", "a.tar", &ErrMissingCacheKey},
      {"bad name", "k", "a.tar.gz", &ErrInvalidFileType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both services must give the same error. The broken one would report its storage failure if
    // the request got that far, so a matching sentinel shows that the check came earlier. In the
    // first two cases the file name is bad as well, and the key's error wins.
    for (ParcelryService* s : {svc.get(), broken.get()}) {
      StringReader reader("data");
      auto got = doUpload(*s, ctx, reader, c.filename, c.key);
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(*c.want, got.error()));
    }
  }
  // Listing throws if the directory is missing, so this also relies on construction having created
  // it.
  EXPECT_TRUE(names(dir).empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(ServiceTest, MissingObject) {
  auto download = doDownload(*svc, ctx, "none");
  ASSERT_FALSE(download);
  EXPECT_TRUE(Is(storage::ErrNotFound, download.error()));
  auto del = doDeleteFile(*svc, ctx, "none");
  ASSERT_FALSE(del);
  EXPECT_TRUE(Is(storage::ErrNotFound, del.error()));
  // Listing differs from download and delete: a missing object is a success with no entries, so
  // callers tell absence by the empty list, not by ErrNotFound.
  auto listed = doListFiles(*svc, ctx, "none");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(logs.Lines().empty());  // failures are the caller's to log
}

TEST_F(ServiceTest, DownloadAndDeleteLogAndUseTheTrimmedKey) {
  StringReader reader("zipdata");
  ASSERT_TRUE(doUpload(*svc, ctx, reader, "a.zip", "k"));
  // The tab and the no-break space (U+00A0, bytes C2 A0) are both trimmed, leaving "k".
  auto file = doDownload(*svc, ctx, "\tk\xc2\xa0");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(ReadAll(**file, 100).value(), "zipdata");
  ASSERT_TRUE(doDeleteFile(*svc, ctx, " k "));
  EXPECT_TRUE(names(dir).empty());

  auto lines = logs.Lines();
  // The first record is the upload's. The other two must carry the trimmed "k", not the key as it
  // was sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(fromMsg(lines[1]), R"("msg":"download started","cache_key":"k"})");
  EXPECT_EQ(levelOf(lines[1]), "info");
  EXPECT_EQ(fromMsg(lines[2]), R"("msg":"file deleted","cache_key":"k"})");
  EXPECT_EQ(levelOf(lines[2]), "info");

  struct Case {
    const char* name;
    // The calls run while the table is built, and error() is meaningful because all three fail.
    // The error is held by value: the results are temporaries, gone before the loop starts.
    std::optional<Error> err;
    const Error* want;
  } cases[] = {
      {"download bad key", doDownload(*svc, ctx, "a:b").error(), &ErrInvalidCacheKey},
      {"delete missing key", doDeleteFile(*svc, ctx, "").error(), &ErrMissingCacheKey},
      {"list bad key", doListFiles(*svc, ctx, "..").error(), &ErrInvalidCacheKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(*c.want, *c.err));
  }
}

TEST_F(ServiceTest, StorageErrorsPassUnchangedAndUnlogged) {
  // Stores an object first, so that the failing upload is a replacement and there is something to
  // lose.
  StringReader previous("previous");
  ASSERT_TRUE(doUpload(*svc, ctx, previous, "", "k"));
  const Error cause = Error::New("unexpected EOF");
  // Two pieces of 1 MiB are delivered before the failure, so the upload breaks after data has
  // flowed, not on the first read.
  ChunkReader reader(std::string(2 << 20, 'x'), 1 << 20);
  reader.failure = cause;
  auto got = doUpload(*svc, ctx, reader, "a.zip", "k");
  ASSERT_FALSE(got);
  // The text starts with the storage layer's own prefix; the service puts nothing in front of it.
  EXPECT_EQ(got.error().Message(), "storage: failed to write data for cache_key \"k\": unexpected EOF");
  // The received error goes first here, as it wraps the cause. The sentinel checks elsewhere pass
  // the sentinel first.
  EXPECT_TRUE(Is(got.error(), cause));
  // The earlier object's file is still there and the broken upload left no partial file next to
  // it.
  EXPECT_EQ(names(dir), std::vector<std::string>{"k.zip"});

  CancelContext cancelled(true);
  StringReader again("x");
  auto cancelledUpload = doUpload(*svc, cancelled, again, "a.zip", "k");
  ASSERT_FALSE(cancelledUpload);
  EXPECT_EQ(cancelledUpload.error().Message(), "storage: upload cancelled: context canceled");
  EXPECT_EQ(logs.Lines().size(), 1u);  // only the first upload's record
}

TEST_F(ServiceTest, ListFilesWrapsStatFailures) {
  // The link points to itself, so following it fails with a loop error. An absent file would not
  // do: that is reported as an empty list.
  fs::create_symlink("loop.zip", fs::path(dir) / "loop.zip");
  auto listed = doListFiles(*svc, ctx, "loop");
  ASSERT_FALSE(listed);
  // The stat failure is named twice, once by the service and once by storage. Listing adds its own
  // prefix, unlike upload, whose storage errors pass unchanged.
  EXPECT_EQ(listed.error().Message(), "failed to stat file for cache_key \"loop\": storage: failed to stat file for "
                                      "cache_key \"loop\": stat " +
                                          dir + "/loop.zip: too many levels of symbolic links");
}

// The directory cannot be created at first (a regular file stands where a parent
// should be); once the file is gone the next request works without a restart.
TEST_F(ServiceTest, BackendIsCreatedLazilyOnceTheDirectoryBecomesUsable) {
  const std::string blocker = tmp.Write("blocker", "");
  const std::string lazyDir = blocker + "/uploads";
  LogCapture lazyLogs;
  // Construction succeeds although the directory cannot be made; the failure shows as one warning
  // and then in the requests.
  auto lazy = testing::NewLocalService(lazyDir, lazyLogs.logger());
  EXPECT_EQ(lazy->LocalUploadDir(), lazyDir);

  const std::string cause =
      "storage: failed to create upload directory \"" + lazyDir + "\": mkdir " + blocker + ": not a directory";
  auto lines = lazyLogs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(levelOf(lines[0]), "warn");
  // `cause` cannot be reused for this record: inside JSON the quotes around the path are escaped.
  EXPECT_EQ(fromMsg(lines[0]), R"("msg":"failed to initialize local backend","upload_dir":")" + lazyDir +
                                   R"(","error":)" + "\"storage: failed to create upload directory \\\"" + lazyDir +
                                   "\\\": mkdir " + blocker + ": not a directory\"}");

  StringReader reader("data");
  auto upload = doUpload(*lazy, ctx, reader, "a.zip", "k");
  auto download = doDownload(*lazy, ctx, "k");
  auto listed = doListFiles(*lazy, ctx, "k");
  auto del = doDeleteFile(*lazy, ctx, "k");
  struct Case {
    const char* name;
    std::optional<Error> err;
  } cases[] = {
      {"upload", testing::ErrorOf(upload)},
      {"download", testing::ErrorOf(download)},
      {"list", testing::ErrorOf(listed)},
      {"delete", testing::ErrorOf(del)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err.has_value());
    // Each request reports the reason the directory cannot be made, the same text as in the
    // warning, behind a prefix of its own.
    EXPECT_EQ(c.err->Message(), "failed to initialize storage backend: " + cause);
  }
  EXPECT_EQ(lazyLogs.Lines().size(), 1u);  // the retries log nothing

  // With the file gone, both "blocker" and "uploads" below it have to be created, as neither
  // exists as a directory.
  fs::remove(blocker);
  // Many first users at once: the directory is prepared once, and every upload of the
  // key goes through the one lock table.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (size_t i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // The bodies differ, "v0" to "v5", and whichever upload finishes last decides the content.
      // The checks therefore cover the file name and not what is in it.
      StringReader r("v" + std::to_string(i));
      if (!doUpload(*lazy, ctx, r, "a.zip", "k")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names(lazyDir), std::vector<std::string>{"k.zip"});
  // Zero entries once the uploads are done means the lock for "k" was dropped after its last user,
  // so the table does not grow with the keys seen. The cast throws if the backend is of another
  // type, which fails the test.
  EXPECT_EQ(dynamic_cast<storage::LocalBackend&>(*lazy->backendForTesting()).lockTableSizeForTesting(), 0u);
}

// Browsing reads the store's tree: it never reports the store's readiness.
TEST_F(ServiceTest, BrowseGoesAroundTheBackend) {
  // Written straight to disk, without an upload, and in a subdirectory: browsing shows what the
  // tree holds, not what the service stored.
  tmp.Write("uploads/sub/inner.zip", "12345");
  auto browsed = svc->BrowseDir("sub");
  ASSERT_TRUE(browsed) << browsed.error().Message();
  ASSERT_EQ(browsed->Entries.size(), 1u);
  EXPECT_EQ(browsed->Entries[0].Name, "inner.zip");
  EXPECT_EQ(browsed->Entries[0].SizeBytes, 5);

  const std::string blocker = tmp.Write("blocker", "");
  LogCapture lazyLogs;
  auto lazy = testing::NewLocalService(blocker + "/uploads", lazyLogs.logger());
  auto failed = lazy->BrowseDir("");
  ASSERT_FALSE(failed);
  // This is the error of opening the directory itself. Requests by key on such a service fail with
  // "failed to initialize storage backend" instead.
  EXPECT_EQ(failed.error().Message(), "failed to read directory: open " + blocker + "/uploads: not a directory");
}

// A store without a directory tree (a bucket) is reached through the contract alone:
// the browser shows it empty, nothing is found or removed by path, and health counts
// its objects under its location.
TEST_F(ServiceTest, AStoreWithoutATreeIsBrowsedAndCountedThroughTheContract) {
  // Everything but the location and the tree is forwarded to a real local store, so uploads and
  // deletions work as usual.
  class Bucket final : public testing::ForwardingBackend {
   public:
    using ForwardingBackend::ForwardingBackend;
    std::string Location() const override { return "s3://bucket/prefix/"; }
    // A null tree is how a backend says it has no directories; code that uses the tree has to
    // check for it.
    storage::FileTree* Tree() override { return nullptr; }
  };
  const std::string storeDir = tmp / "store";
  // Objects go to the store's directory, not to the `dir` passed in front, so a path taken from
  // `dir` would show up in the health check below.
  auto bucket = NewParcelryService(dir, logs.logger(), std::make_unique<Bucket>(storage::NewLocalStore(storeDir)));
  StringReader reader("12345");
  ASSERT_TRUE(doUpload(*bucket, ctx, reader, "a.zip", "k"));
  // A file that browsing the directory would find under "sub". The loop expects no entries there,
  // so it fails if the service reads the disk behind the backend's back.
  tmp.Write("store/sub/inner.zip", "x");

  for (const char* path : {"", "/", "sub", "a/../b"}) {
    SCOPED_TRACE(path);
    auto browsed = bucket->BrowseDir(path);
    ASSERT_TRUE(browsed) << browsed.error().Message();
    // The reply carries the cleaned form of the path even though there is nothing to show.
    // FindPath fails for the same paths, the root included.
    EXPECT_EQ(browsed->RelPath, cleanRelPath(path));
    EXPECT_TRUE(browsed->Entries.empty());
    auto found = bucket->FindPath(path);
    ASSERT_FALSE(found);
    EXPECT_TRUE(Is(found.error(), storage::ErrPathNotFound)) << found.error().Message();
  }
  const HealthReport health = bucket->Health();
  EXPECT_EQ(health.UploadDir.Path, "s3://bucket/prefix/");
  // One object of 5 bytes is the upload alone; the file placed under "sub" would have made it two
  // and 6 bytes.
  EXPECT_EQ(health.UploadDir.FileCount, 1);
  EXPECT_EQ(health.UploadDir.SizeBytes, 5);
  ASSERT_TRUE(doDeleteFile(*bucket, ctx, "k"));
  // The count follows the deletion at once, so a health report may not reuse the earlier figures.
  EXPECT_EQ(bucket->Health().UploadDir.FileCount, 0);
}

}  // namespace
}  // namespace parcelry::service
