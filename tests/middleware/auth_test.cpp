/*
 * Checks how requests are refused or passed by their API key, and what a refusal leaves behind for
 * the client and in the log. A table of header sets runs through the identifier layer, then the
 * key layer, then a handler that notes whether it was reached. An absent or empty key gives 401, a
 * wrong one 403, and both carry the same message in the JSON body and in one warn record, joined
 * by the request identifier. Two further tests cover a refusal without the identifier layer and
 * the escaping of the JSON error itself.
 */
#include "middleware/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "middleware/requestid.h"
#include "support/log_capture.h"
#include "support/recorder.h"

namespace parcelry::middleware {
namespace {

using testing::LogCapture;
using testing::ResponseRecorder;
using testing::TestRequest;

constexpr const char* kKey = "s3cret-api-key-0123456789";

TEST(AuthTest, RefusesOrPassesByTheKeyHeader) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int wantStatus;         // 0: the request passes to the next handler
    std::string wantError;  // message of the refusal and of its warn record
  } cases[] = {
      {"no header", {}, 401, "missing API key"},
      {"empty header", {{"X-API-Key", ""}}, 401, "missing API key"},
      {"trailing space", {{"X-API-Key", std::string(kKey) + " "}}, 403, "invalid API key"},
      {"one byte changed", {{"X-API-Key", "s3cret-api-key-0123456780"}}, 403, "invalid API key"},
      {"letter case of the value matters", {{"X-API-Key", "S3CRET-API-KEY-0123456789"}}, 403, "invalid API key"},
      {"only the first value counts", {{"X-API-Key", "wrong"}, {"X-API-Key", kKey}}, 403, "invalid API key"},
      {"correct key", {{"X-API-Key", kKey}}, 0, ""},
      {"lower-case header name", {{"x-api-key", kKey}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    bool nextCalled = false;
    // The identifier layer has to be outermost: the key layer takes the identifier from the
    // request when it refuses, and would otherwise answer with an empty one.
    auto handler =
        RequestIDMiddleware(AuthMiddleware(kKey, logs.logger())([&](http::ResponseWriter& w, http::Request&) {
          nextCalled = true;
          (void)w.write("served");
        }));
    ResponseRecorder rec;
    TestRequest req("POST", "/upload");
    // Add keeps repeated headers, which the case with two X-API-Key values depends on; Set would
    // leave only the last.
    for (const auto& [k, v] : c.headers) req.request.header.Add(k, v);

    handler(rec, req.request);

    const std::string id = rec.sentHeader().Get("X-Request-ID");
    // 20 is "req-" plus 16 hex digits.
    ASSERT_EQ(id.size(), 20u);
    if (c.wantStatus == 0) {
      EXPECT_TRUE(nextCalled);
      EXPECT_EQ(rec.body(), "served");
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    EXPECT_FALSE(nextCalled);
    EXPECT_EQ(rec.status(), c.wantStatus);
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.wantError + "\",\"request_id\":\"" + id + "\"}\n");
    // Comparing the whole list also catches a second Content-Type beside the right one.
    EXPECT_EQ(rec.sentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_FALSE(rec.sentHeader().Has("WWW-Authenticate"));

    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The trailing-space case gives this its force: the value sent there contains the whole key,
    // so logging what the client presented would fail here.
    EXPECT_EQ(lines[0].find(kKey), std::string::npos) << "the key must never be logged";
    // The ordered variant keeps the fields as written; plain nlohmann::json would sort them by
    // name and hide a changed order.
    auto record = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "request_id", "remote_addr"}));
    EXPECT_EQ(record["level"], "warn");
    EXPECT_EQ(record["msg"], c.wantError);
    EXPECT_EQ(record["request_id"], id);
    EXPECT_EQ(record["remote_addr"], "127.0.0.1:40000");
    EXPECT_TRUE(record["caller"].get<std::string>().starts_with("middleware/auth.cpp:"));
  }
}

TEST(AuthTest, RefusalWithoutIdentifierCarriesAnEmptyOne) {
  LogCapture logs;
  auto handler = AuthMiddleware(kKey, logs.logger())([](http::ResponseWriter&, http::Request&) {});
  ResponseRecorder rec;
  TestRequest req("GET", "/download/k");
  handler(rec, req.request);
  EXPECT_EQ(rec.status(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"missing API key\",\"request_id\":\"\"}\n");
}

TEST(AuthTest, WriteJSONErrorEscapesAndReplacesContentType) {
  ResponseRecorder rec;
  // An earlier layer may have set a type already; the error has to replace it, not add a second
  // value.
  rec.header().Set("Content-Type", "text/plain; charset=utf-8");
  writeJSONError(rec, 403, "a&b<c>\"\n", "req-\x01");
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(rec.sentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(rec.body(), "{\"error\":\"a\\u0026b\\u003cc\\u003e\\\"\\n\",\"request_id\":\"req-\\u0001\"}\n");
}

}  // namespace
}  // namespace parcelry::middleware
