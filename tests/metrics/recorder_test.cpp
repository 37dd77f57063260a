// The telemetry recorder and the HTTP side of metrics: what the exposition carries for
// a known sequence of reports, that labels stay within their fixed sets, the console's
// per-minute statistics (minute boundaries, percentiles), the scrape's token check, and
// the request layer's route and status.
#include "metrics/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "metrics/http.h"
#include "support/exposition.h"
#include "support/recorder.h"

namespace parcelry::metrics {
namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;
using testing::SampleOf;
using testing::TestRequest;

// One Request call feeds several families, so the wanted numbers are sums over the calls below.
// Route /upload is reported five times, hence its duration count of 5, split into two ok, one
// client error, one server error and one client abort.
TEST(RecorderTest, ExpositionCountsWhatWasReported) {
  Recorder recorder(true, "1.2.3", [] {
    return Gauges{.openConnections = 3,
                  .busyWorkers = 1,
                  .storedObjects = 7,
                  .storedBytes = 700,
                  .diskFreeBytes = 10,
                  .diskTotalBytes = 100};
  });
  recorder.Request("/upload", "POST", 200, 2ms, false);
  recorder.Request("/upload", "POST", 200, 3ms, false);
  recorder.Request("/upload", "POST", 400, 1ms, false);
  recorder.Request("/upload", "PUT", 500, 1ms, false);
  recorder.Request("/download/", "GET", 200, 1ms, false);
  // Downloads are reported under two routes, with and without the trailing slash, and both feed
  // the same hit and miss counters.
  recorder.Request("/download", "GET", 404, 1ms, false);
  recorder.Request("/download/", "GET", 400, 1ms, false);  // a bad key: neither hit nor miss
  recorder.Request("other", "BREW", 404, 1ms, false);      // any method a client invents
  // Clients that went away: an upload answered 500 and two downloads cut short after
  // their 200 head are neither server errors nor anything else of the upload's results.
  recorder.Request("/upload", "POST", 500, 1ms, true);
  // Still a hit, so hits reach 2: the head had said 200 before the client left. The 500 on the
  // next line is neither hit nor miss.
  recorder.Request("/download/", "GET", 200, 1ms, true);
  recorder.Request("/download", "GET", 500, 1ms, true);
  recorder.UploadStored(1000, 2ms);
  recorder.UploadStored(24, 3ms);
  recorder.DownloadSent(1000, true, 1ms);
  recorder.LockWaited(telemetry::LockKind::kKey, 0ms);
  // 2 s lies between the bounds 1 and 10. Buckets are cumulative, so le="1" must hold 0 and
  // le="10" must hold 1.
  recorder.LockWaited(telemetry::LockKind::kLimiter, 2s);
  recorder.Evicted("size");
  recorder.Evicted("age");
  recorder.Evicted("size");
  recorder.ErrorRecord(false);
  recorder.ErrorRecord(true);  // a client that left: no fault of the service

  const std::string text = recorder.Exposition();
  const std::pair<std::string, double> want[] = {
      {R"(parcelry_http_requests_total{code="200",method="POST",route="/upload"})", 2},
      {R"(parcelry_http_requests_total{code="400",method="POST",route="/upload"})", 1},
      {R"(parcelry_http_requests_total{code="404",method="other",route="other"})", 1},
      {R"(parcelry_uploads_total{result="ok"})", 2},
      {R"(parcelry_uploads_total{result="client_error"})", 1},
      {R"(parcelry_uploads_total{result="server_error"})", 1},
      {R"(parcelry_uploads_total{result="client_aborted"})", 1},
      {R"(parcelry_client_aborts_total{operation="upload"})", 1},
      {R"(parcelry_client_aborts_total{operation="download"})", 2},
      {R"(parcelry_http_requests_total{code="500",method="POST",route="/upload"})", 1},
      {"parcelry_download_hits_total", 2},
      {"parcelry_download_misses_total", 1},
      {"parcelry_upload_bytes_total", 1024},
      {"parcelry_download_bytes_total", 1000},
      {R"(parcelry_request_duration_seconds_count{route="/upload"})", 5},
      {R"(parcelry_lock_wait_seconds_count{lock="limiter"})", 1},
      {R"(parcelry_lock_wait_seconds_bucket{lock="limiter",le="1"})", 0},
      {R"(parcelry_lock_wait_seconds_bucket{lock="limiter",le="10"})", 1},
      {R"(parcelry_evictions_total{reason="size"})", 2},
      {R"(parcelry_evictions_total{reason="age"})", 1},
      {"parcelry_error_records_total", 1},
      {"parcelry_open_connections", 3},
      {"parcelry_busy_workers", 1},
      {"parcelry_stored_objects", 7},
      {"parcelry_stored_bytes", 700},
      {"parcelry_disk_free_bytes", 10},
      {"parcelry_disk_total_bytes", 100},
      {R"(parcelry_build_info{version="1.2.3"})", 1},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(SampleOf(text, series), value) << series;
  EXPECT_NE(text.find("# TYPE parcelry_request_duration_seconds histogram"), std::string::npos);
  // The leading newline anchors the match at the start of a line, so a HELP or TYPE comment naming
  // the metric does not satisfy it.
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
  // 1.6e9 seconds after the epoch falls in 2020, so an uptime or a zero in place of the start time
  // fails.
  EXPECT_GT(SampleOf(text, "process_start_time_seconds"), 1.6e9);
  // Clients choose the method text; if it reached a label, each invented word would open a new
  // time series.
  EXPECT_EQ(text.find("BREW"), std::string::npos);

  // Without Prometheus the families do not exist; the statistics still count.
  Recorder plain(false, "1.2.3", nullptr);
  plain.UploadStored(5, 1ms);
  EXPECT_EQ(plain.Exposition(), "");
  EXPECT_EQ(plain.LastHour().back().uploads, 1);
}

TEST(RecorderTest, StatisticsKeepAnHourOfMinutes) {
  // The recorder reads this variable through the lambda below, so changing it moves the recorder's
  // clock. It starts in the last second of minute 29,000,000, which lets a step of 1 s cross the
  // boundary.
  auto now = std::chrono::system_clock::time_point(std::chrono::minutes(29'000'000)) + 59s;
  Recorder recorder(false, "", nullptr, [&] { return now; });
  recorder.UploadStored(100, 10ms);
  recorder.Request("/download/", "GET", 404, 1ms, false);
  now += 1s;  // the next minute
  recorder.UploadStored(300, 4ms);
  recorder.DownloadSent(50, true, 100ms);
  recorder.DownloadSent(70, false, 100ms);  // cut short: bytes, but no completed download
  recorder.Request("/download/", "GET", 200, 1ms, false);
  recorder.Request("/download", "GET", 200, 1ms, false);
  recorder.Request("/upload", "POST", 200, 1ms, false);  // uploads count when stored, not here

  // The hour runs oldest first and ends with the current minute, so index 0 starts 59 minutes
  // before index 59. Minutes without reports are present too, which is why two busy minutes still
  // give 60 entries.
  auto hour = recorder.LastHour();
  ASSERT_EQ(hour.size(), 60u);
  const MinuteSample& last = hour[59];
  const MinuteSample& before = hour[58];
  EXPECT_EQ(last.startSec, 29'000'001LL * 60);
  EXPECT_EQ(before.startSec, 29'000'000LL * 60);
  EXPECT_EQ(hour[0].startSec, (29'000'001LL - 59) * 60);
  EXPECT_EQ(before.uploads, 1);
  EXPECT_EQ(before.uploadBytes, 100);
  EXPECT_EQ(before.misses, 1);
  EXPECT_EQ(last.uploads, 1);
  EXPECT_EQ(last.downloads, 1);
  EXPECT_EQ(last.downloadBytes, 120);
  EXPECT_EQ(last.hits, 2);
  EXPECT_EQ(last.misses, 0);
  // Two transfers, 4 ms (bucket 2-5) and 100 ms (bucket 50-100).
  ASSERT_TRUE(last.p50Ms && last.p95Ms);
  // Interpolated inside the bucket. Of 2 transfers the median has rank 1, the end of bucket 2-5,
  // so 5. The 95th percentile has rank 1.9, which is 0.9 of the way into bucket 50-100: 50 + 0.9 *
  // 50 = 95. The download cut short takes no part; a third transfer would shift both figures.
  EXPECT_DOUBLE_EQ(*last.p50Ms, 5);
  EXPECT_DOUBLE_EQ(*last.p95Ms, 95);
  // A minute without transfers has no percentile, rather than a zero that would read as a very
  // fast one.
  EXPECT_FALSE(hour[10].p50Ms.has_value());

  // An hour on, the slot of that minute serves a new one: the old counts are gone.
  now += 60min;
  // Minute 29,000,061 is sixty after 29,000,001. A byte count of 1 instead of 301 shows that the
  // old figures were dropped before the new one went in.
  recorder.UploadStored(1, 1ms);
  hour = recorder.LastHour();
  EXPECT_EQ(hour[59].uploads, 1);
  EXPECT_EQ(hour[59].uploadBytes, 1);
  for (int i = 0; i < 59; ++i) EXPECT_EQ(hour[i].uploads, 0) << i;
}

// Reports from many threads while scrapes run: nothing is lost and no counter a scrape
// shows ever goes back.
TEST(RecorderTest, ConcurrentReportsAndScrapes) {
  Recorder recorder(true, "1", [] { return Gauges{}; });
  constexpr int kThreads = 4, kEach = 2000;
  // The flag is shared by two threads, so it is atomic. The two variables below need no guard:
  // only the scraper touches them until it is joined, and the main thread reads wentBack after
  // that.
  std::atomic<bool> done{false};
  double lastSeen = 0;
  bool wentBack = false;
  std::thread scraper([&] {
    while (!done) {
      const double seen = SampleOf(recorder.Exposition(), R"(parcelry_uploads_total{result="ok"})");
      wentBack = wentBack || seen < lastSeen;
      lastSeen = seen;
      (void)recorder.LastHour();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // already run.
    workers.emplace_back([&, t] {
      const char* routes[] = {"/upload", "/download/", "/health"};
      for (int i = 0; i < kEach; ++i) {
        // Even i gives POST with 200, odd i gives GET with 404 (200 + 204). Adding t starts the
        // threads on different routes, so they report mixed labels at the same time.
        recorder.Request(routes[(t + i) % 3], i % 2 ? "GET" : "POST", 200 + (i % 2) * 204, 1ms, false);
        recorder.UploadStored(1, 1ms);
        recorder.LockWaited(telemetry::LockKind::kKey, 1us);
      }
    });
  }
  // Workers first, then the flag, then the scraper: scrapes go on for as long as reports arrive,
  // and the totals below are read with every thread finished.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  EXPECT_FALSE(wentBack);
  const std::string text = recorder.Exposition();
  EXPECT_EQ(SampleOf(text, "parcelry_upload_bytes_total"), kThreads * kEach);
  EXPECT_EQ(SampleOf(text, R"(parcelry_lock_wait_seconds_count{lock="key"})"), kThreads * kEach);
  int64_t uploads = 0;
  // Summed over the whole hour, since the run may cross a minute boundary and split its uploads.
  for (const auto& minute : recorder.LastHour()) uploads += minute.uploads;
  EXPECT_EQ(uploads, kThreads * kEach);
}

// An empty configured token turns the check off. With a token set, the check comes before the
// method: a POST with a wrong token gets 401, while the open handler answers POST with 405.
TEST(ScrapeHandlerTest, TokenGuardsTheExposition) {
  Recorder recorder(true, "1", nullptr);
  auto open = NewScrapeHandler(recorder, "");
  auto guarded = NewScrapeHandler(recorder, "s3cret-token");
  struct Case {
    const char* name;
    http::Handler* handler;
    const char* method;
    const char* authorization;  // nullptr: none
    int status;
  } cases[] = {
      {"open", &open, "GET", nullptr, 200},
      {"open, HEAD", &open, "HEAD", nullptr, 200},
      {"open, POST", &open, "POST", nullptr, 405},
      {"right token", &guarded, "GET", "Bearer s3cret-token", 200},
      {"no token", &guarded, "GET", nullptr, 401},
      {"wrong token", &guarded, "GET", "Bearer s3cret-tokem", 401},
      {"token as basic", &guarded, "GET", "Basic s3cret-token", 401},
      {"token prefix", &guarded, "GET", "Bearer s3cret", 401},
      {"bare scheme", &guarded, "GET", "Bearer ", 401},
      {"wrong token before the method", &guarded, "POST", "Bearer nope", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest req(c.method, "/metrics");
    if (c.authorization != nullptr) req.request.header.Set("Authorization", c.authorization);
    ResponseRecorder w;
    (*c.handler)(w, req.request);
    EXPECT_EQ(w.status(), c.status);
    // HEAD lands here too, so the handler is expected to write the text for it as for GET. The 405
    // case is checked by its status only.
    if (c.status == 200) {
      EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(w.body().find("parcelry_build_info"), std::string::npos);
    } else if (c.status == 401) {
      EXPECT_EQ(w.body(), "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(w.sentHeader().Get("WWW-Authenticate"), "Bearer");
    }
  }
}

// A sink that keeps the last request it was told of.
struct LastRequest final : telemetry::Sink {
  // The views are copied into strings so that the test can read them after the call. The duration
  // is dropped, as it differs from run to run.
  void Request(std::string_view r, std::string_view m, int s, std::chrono::nanoseconds, bool aborted) override {
    route = r;
    method = m;
    status = s;
    clientAborted = aborted;
  }
  void UploadStored(int64_t, std::chrono::nanoseconds) override {}
  void DownloadSent(int64_t, bool, std::chrono::nanoseconds) override {}
  void LockWaited(telemetry::LockKind, std::chrono::nanoseconds) override {}
  void Evicted(std::string_view) override {}
  void ErrorRecord(bool) override {}
  std::string route, method;
  int status = 0;
  bool clientAborted = false;
};

TEST(InstrumentTest, ReportsTheRouteAndTheStatusSent) {
  LastRequest sink;
  telemetry::Install(&sink);
  struct Case {
    const char* name;
    http::Handler handler;
    std::string_view route;
    int status;
    bool clientAborted = false;
  } cases[] = {
      {"status set", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(404); }, "/download/", 404},
      {"body only", [](http::ResponseWriter& w, http::Request&) { (void)w.write("x"); }, "/health", 200},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, "/health", 200},
      {"second status ignored",
       [](http::ResponseWriter& w, http::Request&) {
         // The first head is the one sent, so the layer has to report 201 and not the last status
         // asked for.
         w.writeHeader(201);
         w.writeHeader(500);
       },
       "/upload", 201},
      {"no route", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(404); }, "", 404},
      {"client gone",
       [](http::ResponseWriter& w, http::Request& r) {
         // The mark travels in the request's context: the handler sets it there, and the layer
         // passes it on as the aborted argument of its report.
         telemetry::MarkClientAborted(r.ctx());
         w.writeHeader(500);
       },
       "/upload", 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route comes from this callback, and an empty one is reported as "other". The path /x
    // below equals none of the routes, so a layer that reported the raw path would fail.
    auto handler = Instrument(c.handler, [&](const http::Request&) { return c.route; });
    TestRequest req("GET", "/x");
    ResponseRecorder w;
    handler(w, req.request);
    EXPECT_EQ(sink.route, c.route.empty() ? "other" : c.route);
    EXPECT_EQ(sink.method, "GET");
    EXPECT_EQ(sink.status, c.status);
    EXPECT_EQ(sink.clientAborted, c.clientAborted);
    EXPECT_EQ(w.status(), c.status);
  }
  // The sink is about to go out of scope; left installed, a later report would reach a dead
  // object.
  telemetry::Install(nullptr);
}

}  // namespace
}  // namespace parcelry::metrics
