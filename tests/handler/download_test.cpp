// HandleDownload over the wire (real server, real middleware chain, raw client), plus
// the streaming failure through a writer that breaks mid-answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>

#include "file_api_fixture.h"
#include "support/cancel_context.h"
#include "support/local_service.h"
#include "support/recorder.h"

namespace parcelry::handler {
namespace {

using namespace testing;

// Compared exactly, both as the error body in KeyAndAnswer and inside the log record in Records,
// so rewording the service's message fails both tests.
const std::string kInvalidKey = "invalid cache_key: use a filename-safe key without path separators";

// The ID is read from the response's own X-Request-ID header, so a match shows that header and
// body carry the same ID. The message goes in without JSON escaping, so callers may pass only
// texts free of quotes and backslashes.
std::string errorJSON(const std::string& message, const RawResponse& response) {
  return "{\"error\":\"" + message + "\",\"request_id\":\"" + response.Get("X-Request-ID").value_or("") + "\"}\n";
}

// A key in the path beats one in the query, and only the query key is trimmed by the time it names
// the download: %20abc%09 in the query gives abc.zip, while /download/%20abc gives " abc.zip" with
// abc's content.
TEST(DownloadTest, KeyAndAnswer) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string headers;
    int wantStatus;
    std::string wantBody;      // the archive for 200, else the error text
    std::string wantFileName;  // in Content-Disposition, for 200
  } cases[] = {
      {"path key", "GET", "/download/abc", "", 200, "content of abc", "abc.zip"},
      {"query after slash", "GET", "/download/?cache_key=abc", "", 200, "content of abc", "abc.zip"},
      {"query on bare path", "GET", "/download?cache_key=abc", "", 200, "content of abc", "abc.zip"},
      {"query key trimmed", "GET", "/download?cache_key=%20abc%09", "", 200, "content of abc", "abc.zip"},
      {"first query value", "GET", "/download?cache_key=abc&cache_key=xyz", "", 200, "content of abc", "abc.zip"},
      {"path wins over query", "GET", "/download/abc?cache_key=xyz", "", 200, "content of abc", "abc.zip"},
      {"path key keeps its blank", "GET", "/download/%20abc", "", 200, "content of abc", " abc.zip"},
      {"percent-decoded path key", "GET", "/download/x%2By", "", 200, "content of x+y", "x+y.zip"},
      {"Range ignored", "GET", "/download/abc", "Range: bytes=2-4\r\nIf-None-Match: *\r\n", 200, "content of abc",
       "abc.zip"},
      {"If-Modified-Since ignored", "GET", "/download/abc", "If-Modified-Since: Sun, 01 Jan 2090 00:00:00 GMT\r\n", 200,
       "content of abc", "abc.zip"},
      {"POST downloads", "POST", "/download/abc", "", 200, "content of abc", "abc.zip"},
      {"slash without key", "GET", "/download/", "", 400, "missing cache_key", ""},
      {"bare path without key", "GET", "/download", "", 400, "missing cache_key", ""},
      {"blank query", "GET", "/download?cache_key=%20", "", 400, "missing cache_key", ""},
      {"blank path key reaches the service", "GET", "/download/%20", "", 400, "missing required parameter: cache_key",
       ""},
      {"nested key refused", "GET", "/download/a/b", "", 400, kInvalidKey, ""},
      {"unknown key", "GET", "/download/none", "", 404, "file not found", ""},
  };
  // Nothing is stored under xyz, so a row that picked the wrong one of two keys would get 404
  // instead of abc's content.
  FileAPIServer api;
  api.Store("abc", "content of abc");
  api.Store("x+y", "content of x+y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = api.Download(c.target, c.headers, c.method);
    EXPECT_EQ(response.status, c.wantStatus);
    if (c.wantStatus == 200) {
      EXPECT_EQ(response.body, c.wantBody);
      EXPECT_EQ(response.Get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(response.Get("Content-Disposition"), "attachment; filename=\"" + c.wantFileName + "\"");
      // The Range and conditional rows must get the whole body with status 200, and no header may
      // invite a client to resume or revalidate.
      for (const char* absent : {"Last-Modified", "ETag", "Accept-Ranges", "Content-Range"}) {
        EXPECT_FALSE(response.Get(absent).has_value()) << absent;
      }
    } else {
      EXPECT_EQ(response.Get("Content-Type"), "application/json");
      EXPECT_EQ(response.body, errorJSON(c.wantBody, response));
    }
  }
}

// Short files are held back and answered with a Content-Length; from 512 bytes on the
// file streams out in chunks.
TEST(DownloadTest, FramingBySize) {
  // 511, 512 and 513 bracket the switch to chunks, and 0 shows that an empty file still gets a
  // Content-Length. The last size, 3145735 bytes, is no multiple of a power-of-two block, so the
  // stream ends on a short piece.
  struct Case {
    size_t size;
    bool wantChunked;
  } cases[] = {{0, false}, {1, false}, {511, false}, {512, true}, {513, true}, {(3 << 20) + 7, true}};
  FileAPIServer api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    // i * 7 alone repeats every 256 bytes, which would hide swapped or repeated blocks. The i /
    // 251 term shifts the pattern: byte 0 is 0, byte 256 is 1 and byte 65536 is 5.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    // Each size is stored over the previous one under the same key, so a stale archive would fail
    // the body check too.
    api.Store("k", content);
    RawResponse response = api.Download("/download/k");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.chunked, c.wantChunked);
    EXPECT_EQ(response.Get("Content-Length").has_value(), !c.wantChunked);
    if (!c.wantChunked) {
      EXPECT_EQ(response.Get("Content-Length"), std::to_string(c.size));
    }
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print up to 3 MiB of binary data on a
    // mismatch.
    EXPECT_TRUE(response.body == content) << "body differs";
  }
}

TEST(DownloadTest, Records) {
  FileAPIServer api;
  api.Store("abc", "content of abc");
  // A link to itself makes open fail with ELOOP, which is not "not found", so the request takes
  // the storage failure path. Unlike a permission error, this also works when the tests run as
  // root.
  std::filesystem::create_symlink("loop.zip", api.uploadDir() + "/loop.zip");

  // N is what Normalize writes for a duration. wait_ms is compared as a literal 0, because the
  // server here has a limiter without a bound and no request waits for a slot.
  struct Case {
    const char* name;
    std::string target;
    int wantStatus;
    std::string wantRecord;  // <id> stands for the request ID
  } cases[] = {
      {"completed", "/download/abc", 200,
       "info {\"msg\":\"download completed\",\"request_id\":\"<id>\",\"cache_key\":\"abc\",\"operation\":\"download\","
       "\"duration_ms\":N,\"wait_ms\":0,\"status\":\"success\"}"},
      {"path key as found", "/download/%20abc", 200,
       "info {\"msg\":\"download completed\",\"request_id\":\"<id>\",\"cache_key\":\" abc\",\"operation\":\"download\","
       "\"duration_ms\":N,\"wait_ms\":0,\"status\":\"success\"}"},
      {"missing key", "/download/", 400,
       "warn {\"msg\":\"missing cache_key\",\"request_id\":\"<id>\",\"operation\":\"download\"}"},
      {"not found", "/download/none", 404,
       "info {\"msg\":\"download failed\",\"request_id\":\"<id>\",\"cache_key\":\"none\",\"operation\":\"download\","
       "\"duration_ms\":N,\"wait_ms\":0,\"status\":\"error\",\"error\":\"file not found\"}"},
      {"invalid key", "/download/a/b", 400,
       "info {\"msg\":\"download failed\",\"request_id\":\"<id>\",\"cache_key\":\"a/b\",\"operation\":\"download\","
       "\"duration_ms\":N,\"wait_ms\":0,\"status\":\"error\",\"error\":\"" +
           kInvalidKey + "\"}"},
      {"storage failure", "/download/loop", 500,
       "error {\"msg\":\"download failed\",\"request_id\":\"<id>\",\"cache_key\":\"loop\",\"operation\":\"download\","
       "\"duration_ms\":N,\"wait_ms\":0,\"status\":\"error\",\"error\":\"storage: failed to open file for cache_key "
       "\\\"loop\\\": open " +
           api.uploadDir() + "/loop.zip: too many levels of symbolic links\"}"},
  };
  // The log capture keeps the records of earlier rows, so seen is the index at which this row's
  // single record must appear.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = api.Download(c.target);
    EXPECT_EQ(response.status, c.wantStatus);
    // The client gets only the generic text; the cause, with the upload directory's path, stays in
    // the log record.
    if (c.wantStatus == 500) {
      EXPECT_EQ(response.body, errorJSON("internal server error", response));
    }
    auto records = api.HandlerRecords();
    // Exactly one handler record per request. ASSERT ends the test here, as records[seen] would be
    // out of range if none was written.
    ASSERT_EQ(records.size(), seen + 1);
    // Filling in the ID from the response header shows that the record and the answer name the
    // same request.
    EXPECT_EQ(records[seen],
              std::regex_replace(c.wantRecord, std::regex("<id>"), response.Get("X-Request-ID").value()));
    seen = records.size();
  }
}

// A writer whose file fast path fails after the head, as when the client goes away.
class BrokenWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    // The first status wins, as on a real connection; 0 means that no head has been sent.
    if (status_ == 0) status_ = status;
  }
  // Succeeds and drops the bytes, so the only failure the handler can meet comes from writeFile.
  Result<> write(std::string_view) override {
    writeHeader(200);
    return {};
  }
  Result<int64_t> writeFile(int, int64_t) override {
    // The head is committed before the failure, so the handler can no longer turn the answer into
    // an error status.
    writeHeader(200);
    return Fail(Error::New("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe"));
  }
  bool wroteHeader() const override { return status_ != 0; }
  void abandon() override { abandoned_ = true; }
  int status_ = 0;
  bool abandoned_ = false;

 private:
  http::Header header_;
};

TEST(DownloadTest, StreamingFailureIsOnlyLogged) {
  TempDir dir;
  LogCapture logs;
  auto service = parcelry::testing::NewLocalService(dir.path(), logs.logger());
  // With a single slot, one that the handler failed to return shows up in the Acquire at the end.
  auto limiter = NewIOLimiter(1);
  auto handler = NewHandler(*service, logs.logger(), limiter.get());
  {
    StringReader content("archive");
    BackgroundContext ctx;
    ASSERT_TRUE(service->Upload(ctx, content, "a.zip", storage::Key("k")).has_value());
  }
  BrokenWriter w;
  // The handler is called without the request ID layer, hence the empty request_id in the record
  // below.
  parcelry::testing::TestRequest request("GET", "/download/k");
  handler->HandleDownload(w, request.request);
  EXPECT_EQ(w.status_, 200);
  EXPECT_TRUE(w.abandoned_) << "a body cut short must not be ended like a whole one";
  std::vector<std::string> records;
  for (const auto& line : logs.Lines()) {
    if (line.find("\"caller\":\"handler/") != std::string::npos) records.push_back(Normalize(line));
  }
  // Comparing the whole list also rules out a further "download completed" or "download failed"
  // record.
  EXPECT_EQ(records, std::vector<std::string>{"error {\"msg\":\"error streaming download\",\"request_id\":\"\","
                                              "\"cache_key\":\"k\",\"operation\":\"download\",\"error\":\"write tcp "
                                              "127.0.0.1:1->127.0.0.1:2: write: broken pipe\"}"});
  // The slot went back with the request.
  auto slot = std::async(std::launch::async, [&] { return limiter->Acquire(); });
  // Acquire could not return while HandleDownload still held the only slot.
  EXPECT_EQ(slot.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A download whose client leaves while every transfer slot is taken ends as one whose
// client left before storage opened the file: the same record and answer, with the
// limiter's error as the cause. The slot count is unchanged afterwards.
TEST(DownloadTest, CancelledWaitForASlotEndsLikeACancelledDownload) {
  // With 0 there is no bound, so the request passes the limiter and storage is the first to notice
  // the cancelled context. With 1 the rig already holds the only slot, so the wait itself is
  // cancelled.
  struct Case {
    const char* name;
    int64_t maxTransfers;
    std::string wantError;
  } cases[] = {
      {"cancelled in storage", 0, "storage: download cancelled: context canceled"},
      {"cancelled waiting for a slot", 1, "iolimit: wait for a transfer slot cancelled: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is stored under k in this fresh rig, so the cancellation must be noticed before the
    // missing file, or the answer would be 404.
    GoneClientRig rig(c.maxTransfers);
    StringReader noBody("");
    http::Request request(rig.gone, noBody);
    request.method = "GET";
    // No server parses this request, so both target and path must be set by hand.
    request.target = request.path = "/download/k";
    parcelry::testing::ResponseRecorder w;
    rig.handler->HandleDownload(w, request);

    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"internal server error\",\"request_id\":\"\"}\n");
    EXPECT_EQ(rig.HandlerRecords(), std::vector<std::string>{"error {\"msg\":\"download failed\",\"request_id\":\"\","
                                                             "\"cache_key\":\"k\",\"operation\":\"download\","
                                                             "\"duration_ms\":N,\"wait_ms\":N,\"status\":\"error\","
                                                             "\"error\":\"" +
                                                             c.wantError + "\"}"});
    // Must come last: it releases the slot the rig holds, which the cancelled wait depends on.
    rig.ExpectSlotsIntact();
  }
}

}  // namespace
}  // namespace parcelry::handler
