/*
 * Checks that each request gets a fresh identifier, which the wrapped handler can read from the
 * context and the client finds in X-Request-ID. The helper serve runs one request through the
 * layer and returns what the handler saw, for comparison with the header on the answer. Separate
 * tests feed generateRequestID a byte source of their own, to fix the encoding and the result when
 * no random bytes can be had.
 */
#include "middleware/requestid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>

#include "support/recorder.h"

namespace parcelry::middleware {
namespace {

using testing::ResponseRecorder;
using testing::TestRequest;

const std::regex kIDForm("^req-[0-9a-f]{16}$");

// Runs one request through the layer and reports what the wrapped handler saw.
struct Outcome {
  std::string seenByNext;  // GetRequestID inside the wrapped handler
  bool nextCalled = false;
};

Outcome serve(ResponseRecorder& rec, TestRequest& req) {
  Outcome out;
  // Capturing out by reference works because the handler runs to its end inside serve, before out
  // is returned.
  auto handler = RequestIDMiddleware([&](http::ResponseWriter&, http::Request& r) {
    out.nextCalled = true;
    out.seenByNext = GetRequestID(r.ctx());
  });
  handler(rec, req.request);
  return out;
}

TEST(RequestIDTest, StoresAndSendsAFreshIdentifier) {
  struct Case {
    const char* name;
    std::string clientID;        // X-Request-ID sent by the client, "" for none
    std::string presetResponse;  // X-Request-ID already on the answer, "" for none
  } cases[] = {
      {"plain request", "", ""},
      {"client value ignored", "abc", ""},
      {"client value of the right form ignored", "req-0123456789abcdef", ""},
      {"earlier value on the answer replaced", "", "req-ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    TestRequest req("POST", "/upload");
    if (!c.clientID.empty()) req.request.header.Set("X-Request-ID", c.clientID);
    if (!c.presetResponse.empty()) rec.header().Set("X-Request-ID", c.presetResponse);

    Outcome out = serve(rec, req);

    ASSERT_TRUE(out.nextCalled);
    auto values = rec.header().Values("X-Request-ID");
    // Exactly one value: a preset identifier has to be replaced, since two would leave the client
    // unsure which one is in the logs.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(std::regex_match(values[0], kIDForm)) << values[0];
    EXPECT_EQ(out.seenByNext, values[0]);
    EXPECT_NE(values[0], c.clientID);
    EXPECT_NE(values[0], c.presetResponse);
    // The layer writes no status and no body.
    EXPECT_FALSE(rec.wroteHeader());
    EXPECT_EQ(rec.body(), "");
  }
}

TEST(RequestIDTest, HeaderGoesOutInCanonicalCapitalisation) {
  ResponseRecorder rec;
  TestRequest req("GET", "/download/k");
  serve(rec, req);
  ASSERT_EQ(rec.header().entries().size(), 1u);
  // Names are stored with only the first letter of each part in capitals, while lookups elsewhere
  // in these tests find the same header as "X-Request-ID".
  EXPECT_EQ(rec.header().entries()[0].first, "X-Request-Id");
}

TEST(RequestIDTest, ConsecutiveRequestsGetDifferentIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    ResponseRecorder rec;
    TestRequest req("GET", "/nothing");
    serve(rec, req);
    seen.insert(rec.header().Get("X-Request-ID"));
  }
  // Identifiers carry 64 random bits, so a repeat among 1000 is practically impossible unless the
  // source is broken.
  EXPECT_EQ(seen.size(), 1000u);
}

bool fixedBytes(std::span<unsigned char> out) {
  static constexpr unsigned char kBytes[] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x9f, 0xff};
  // Eight bytes make the 16 hex digits. A request for another length is reported as failure, which
  // gives the all-zero identifier and fails the case.
  if (out.size() != sizeof kBytes) return false;
  std::memcpy(out.data(), kBytes, sizeof kBytes);
  return true;
}
bool failingSource(std::span<unsigned char>) { return false; }

// Byte 01 has to become "01", with its leading zero, and ab has to become "ab", not "ba". A
// failing source still yields an identifier of the usual form.
TEST(RequestIDTest, GenerateEncodesEachByteHighHalfFirst) {
  struct Case {
    const char* name;
    RandomSource source;
    std::string want;
  } cases[] = {
      {"fixed bytes", fixedBytes, "req-0001abcdef109fff"},
      {"failing source gives the fixed identifier", failingSource, "req-0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generateRequestID(c.source), c.want);
  }
  EXPECT_TRUE(std::regex_match(generateRequestID(), kIDForm));
}

TEST(RequestIDTest, GetRequestIDIsEmptyWithoutTheLayer) {
  BackgroundContext ctx;
  EXPECT_EQ(GetRequestID(ctx), "");
  // A value under another component's key is not the identifier.
  static const int otherKey = 0;
  // The address of otherKey serves as the key, so a value of the right form stored there must stay
  // invisible to GetRequestID.
  ctx.SetValue(&otherKey, "req-0123456789abcdef");
  EXPECT_EQ(GetRequestID(ctx), "");
}

}  // namespace
}  // namespace parcelry::middleware
