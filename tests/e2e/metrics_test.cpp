// Metrics of the real binary: off by default (no /metrics route at all), and when
// enabled a scrape behind its token that counts exactly what the client did; the
// console's statistics count the same transfers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/exposition.h"
#include "support/file_api_requests.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

constexpr const char* kToken = "scrape-token-0123";

// `authorization` is either empty or whole header lines, each ending in CRLF, because the CRLF
// appended here is the blank line that closes the request head.
std::string scrape(const std::string& authorization) {
  return "GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + authorization + "\r\n";
}

TEST(MetricsTest, NoRouteUnlessEnabled) {
  ServiceProcess proc;
  auto metrics = proc.Request(scrape("X-API-Key: " + std::string(kTestAPIKey) + "\r\n"));
  auto unknown = proc.Request(GetRequest("/no-such-route"));
  ASSERT_TRUE(metrics && unknown);
  EXPECT_EQ(metrics->status, 404);
  // Comparing with a path that has no route shows that the disabled endpoint answers just like an
  // unknown one, in status and content type.
  EXPECT_EQ(metrics->status, unknown->status);
  EXPECT_EQ(metrics->Get("Content-Type"), unknown->Get("Content-Type"));
}

TEST(MetricsTest, ScrapeCountsWhatTheClientDid) {
  ServiceProcess::Options options;
  options.env = {{"METRICS_ENABLED", "true"}, {"METRICS_TOKEN", kToken}};
  ServiceProcess proc(options);
  const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";

  // No credentials, a wrong token, and an API key in place of the bearer token. These three
  // refusals are the 3 expected below for code 401 on /metrics, so another case here changes that
  // number.
  for (const char* bad : {"", "Authorization: Bearer wrong\r\n", "X-API-Key: test-api-key-0123456789abcdef\r\n"}) {
    auto refused = proc.Request(scrape(bad));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << bad;
    EXPECT_EQ(refused->body, "{\"error\":\"unauthorized\"}\n");
  }
  auto before = proc.Request(scrape(bearer));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);

  for (const char* key : {"a", "b", "c"})
    ASSERT_EQ(proc.Request(UploadRequest(key, std::string(100, 'x')))->status, 200);
  // The encoded slash makes the key "a/b", which is refused. It counts as one client_error and
  // adds nothing to the byte or object totals.
  EXPECT_EQ(proc.Request(UploadRequest("a%2Fb", "x"))->status, 400);
  // Both forms of download are hits, 2 x 100 = 200 bytes, yet the route label "/download" is
  // expected to count just one of them.
  EXPECT_EQ(proc.Request(GetRequest("/download/a"))->status, 200);
  EXPECT_EQ(proc.Request(GetRequest("/download?cache_key=b"))->status, 200);
  EXPECT_EQ(proc.Request(GetRequest("/download/none"))->status, 404);

  auto after = proc.Request(scrape(bearer));
  ASSERT_TRUE(after);
  const std::pair<std::string, double> want[] = {
      {R"(parcelry_uploads_total{result="ok"})", 3},
      {R"(parcelry_uploads_total{result="client_error"})", 1},
      {R"(parcelry_http_requests_total{code="200",method="POST",route="/upload"})", 3},
      {R"(parcelry_http_requests_total{code="200",method="GET",route="/download"})", 1},
      {R"(parcelry_http_requests_total{code="401",method="GET",route="/metrics"})", 3},
      {"parcelry_download_hits_total", 2},
      {"parcelry_download_misses_total", 1},
      {"parcelry_upload_bytes_total", 300},
      {"parcelry_download_bytes_total", 200},
      {"parcelry_stored_objects", 3},
      {"parcelry_stored_bytes", 300},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(SampleOf(after->body, series), value) << series;
  // "none" is the key of the missed download above, so finding it anywhere in the scrape would
  // mean that request keys leak into the metrics.
  EXPECT_EQ(after->body.find("none"), std::string::npos) << "a cache key in a label";

  // The console's statistics saw the same transfers (in this minute or the one before).
  auto stats = proc.Request(GetRequest("/admin/api/stats"));
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200);
  auto samples = nlohmann::json::parse(stats->body)["samples"];
  ASSERT_EQ(samples.size(), 60u);
  // The minute may turn between the transfers and this request, so the last two of the 60 samples
  // are added: 2 uploads in one and 1 in the other still give 3.
  auto sum = [&](const char* member) {
    return samples[58][member].get<int64_t>() + samples[59][member].get<int64_t>();
  };
  // Four uploads and three downloads were tried; the refused upload and the missed download are
  // not counted as transfers.
  EXPECT_EQ(sum("uploads"), 3);
  EXPECT_EQ(sum("downloads"), 2);
  EXPECT_EQ(sum("hits"), 2);
  EXPECT_EQ(sum("misses"), 1);
  EXPECT_EQ(sum("upload_bytes"), 300);
  EXPECT_EQ(sum("download_bytes"), 200);
}

}  // namespace
}  // namespace parcelry::testing
