/*
 * Checks which CORS headers an answer carries for a given origin list, which requests are answered
 * as preflights without reaching the handler, and how origins are compared. Each case sends one
 * request through the layer to a handler that writes only a status, so the whole header list can
 * be compared with what corsHeaders builds. A refused origin loses the headers, not the service:
 * the request still reaches the handler. The last test drives equalFold directly, the letter-case
 * comparison that the origin cases with accents and the Kelvin sign call for.
 */
#include "middleware/cors.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/recorder.h"

namespace parcelry::middleware {
namespace {

using testing::ResponseRecorder;
using testing::TestRequest;

using Entries = std::vector<http::Header::Entry>;

// Expected whenever a case configures no allowed headers; a configured list replaces this text as
// a whole.
constexpr const char* kDefaultHeaders = "Content-Type, X-API-Key, X-Request-ID, Authorization, Accept, Origin";

// The headers the layer sets for a permitted origin, in the order it sets them.
Entries corsHeaders(const std::string& allowOrigin, const std::string& allowHeaders = kDefaultHeaders) {
  Entries out{{"Access-Control-Allow-Origin", allowOrigin}};
  // An echoed origin makes the answer depend on the request, so caches must be told to keep one
  // copy per origin. The wildcard answer carries no Vary.
  if (allowOrigin != "*") out.emplace_back("Vary", "Origin");
  out.insert(out.end(), {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                         {"Access-Control-Allow-Headers", allowHeaders},
                         {"Access-Control-Expose-Headers", "X-Request-ID, Content-Disposition, Content-Length"},
                         {"Access-Control-Max-Age", "86400"}});
  return out;
}

// The list is read in order and the first entry that decides wins. With the app origin before "*",
// a request from the app gets its own origin back as it was sent, and with "*" before it the same
// request gets "*". A request without an origin gets "*" from a list holding only the app origin,
// but nothing when an empty entry stands first.
TEST(CORSTest, HeadersAndPreflights) {
  const std::string o = "https://app.example.com";
  struct Case {
    const char* name;
    // Two lists in this order: allowed origins, then allowed request headers. An empty first list
    // permits every origin, and an empty second one means the defaults.
    CORSConfig cfg;
    // Compared exactly: OPTIONS in capitals is answered by the layer with 204 on whatever path,
    // while "options" and "Options" go on to the handler.
    std::string method;
    std::string path;
    // nullopt sends no Origin header and "" sends an empty one; the layer is expected to treat
    // both alike.
    std::optional<std::string> origin;
    int wantStatus;
    bool wantNext;
    Entries wantHeaders;  // every header of the answer, in order
  } cases[] = {
      {"no list, no origin", {}, "GET", "/upload", std::nullopt, 200, true, corsHeaders("*")},
      {"no list, any origin", {}, "GET", "/upload", "https://other.example", 200, true, corsHeaders("*")},
      {"allowed origin as configured", {{o}, {}}, "GET", "/download/k", o, 200, true, corsHeaders(o)},
      {"allowed origin in other letter case echoed as sent",
       {{o}, {}},
       "GET",
       "/download/k",
       "HTTPS://App.Example.COM",
       200,
       true,
       corsHeaders("HTTPS://App.Example.COM")},
      {"other origin gets nothing but is served",
       {{o}, {}},
       "GET",
       "/download/k",
       "https://evil.example",
       200,
       true,
       {}},
      {"no origin with a list gets the wildcard",
       {{o}, {}},
       "GET",
       "/health",
       std::nullopt,
       200,
       true,
       corsHeaders("*")},
      {"empty Origin header counts as absent", {{o}, {}}, "GET", "/health", "", 200, true, corsHeaders("*")},
      {"first deciding entry wins over a later wildcard",
       {{o, "*"}, {}},
       "GET",
       "/upload",
       "https://APP.example.com",
       200,
       true,
       corsHeaders("https://APP.example.com")},
      {"later wildcard answers other origins",
       {{o, "*"}, {}},
       "GET",
       "/upload",
       "https://other.example",
       200,
       true,
       corsHeaders("*")},
      {"earlier wildcard wins over the exact entry", {{"*", o}, {}}, "GET", "/upload", o, 200, true, corsHeaders("*")},
      {"empty entry first decides for a request without origin",
       {{"", o}, {}},
       "GET",
       "/upload",
       std::nullopt,
       200,
       true,
       {}},
      {"non-ASCII origin matched under case folding",
       {{"https://ÉCOLE.Пример.example"}, {}},
       "GET",
       "/upload",
       "https://école.пример.EXAMPLE",
       200,
       true,
       corsHeaders("https://école.пример.EXAMPLE")},
      {"Kelvin sign folds with k",
       {{"https://kelvin.example"}, {}},
       "GET",
       "/upload",
       "https://\u212Aelvin.example",
       200,
       true,
       corsHeaders("https://\u212Aelvin.example")},
      {"configured allowed headers replace the defaults",
       {{}, {"X-One", "X-Two"}},
       "GET",
       "/upload",
       std::nullopt,
       200,
       true,
       corsHeaders("*", "X-One, X-Two")},
      {"preflight to the API answered without a key", {}, "OPTIONS", "/upload", o, 204, false, corsHeaders("*")},
      {"preflight to the admin API answered without a session",
       {{o}, {}},
       "OPTIONS",
       "/admin/api/delete",
       o,
       204,
       false,
       corsHeaders(o)},
      {"preflight to an unknown path",
       {{o}, {}},
       "OPTIONS",
       "/no/such/path",
       std::nullopt,
       204,
       false,
       corsHeaders("*")},
      {"preflight from a refused origin still 204, no headers",
       {{o}, {}},
       "OPTIONS",
       "/upload",
       "https://evil.example",
       204,
       false,
       {}},
      {"lower-case options goes on to the handler", {{o}, {}}, "options", "/upload", o, 200, true, corsHeaders(o)},
      {"mixed-case Options goes on to the handler",
       {},
       "Options",
       "/upload",
       std::nullopt,
       200,
       true,
       corsHeaders("*")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool nextCalled = false;
    auto handler = CORSMiddleware(c.cfg)([&](http::ResponseWriter& w, http::Request&) {
      nextCalled = true;
      // The handler sets no header of its own, so each one found on the answer comes from the
      // layer.
      w.writeHeader(200);
    });
    ResponseRecorder rec;
    TestRequest req(c.method, c.path);
    if (c.origin) req.request.header.Set("Origin", *c.origin);

    handler(rec, req.request);

    EXPECT_EQ(nextCalled, c.wantNext);
    // Shows that a preflight's 204 was really sent, since no handler runs after the layer to do
    // it.
    EXPECT_TRUE(rec.wroteHeader());
    EXPECT_EQ(rec.status(), c.wantStatus);
    // Compares names, values and order at once, so an extra header fails as well. For a refused
    // origin the list must be empty.
    EXPECT_EQ(rec.sentHeader().entries(), c.wantHeaders);
    EXPECT_EQ(rec.body(), "");
  }
}

// Compression or another layer may have set Vary before; overwriting it would let a cache mix up
// encoded and plain answers.
TEST(CORSTest, VaryIsAddedBesideEarlierValues) {
  auto handler = CORSMiddleware({{"https://a.example"}, {}})([](http::ResponseWriter&, http::Request&) {});
  ResponseRecorder rec;
  rec.header().Set("Vary", "Accept-Encoding");
  TestRequest req("GET", "/upload");
  req.request.header.Set("Origin", "https://a.example");
  handler(rec, req.request);
  // The handler here writes nothing, so the pending headers are read rather than the sent ones.
  EXPECT_EQ(rec.header().Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
}

// Text is compared character by character under simple case folding, not by bytes. The Kelvin sign
// takes three bytes and "k" one, so unequal byte lengths must not end the comparison early. "@"
// and "`" differ by 0x20 just as "A" and "a" do, yet are no letters and must not match. The bytes
// ff and fe are both invalid UTF-8 and read as the same replacement character, so they match each
// other.
TEST(CORSTest, EqualFold) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"ascii letters", "Https://A.Example", "hTTPS://a.EXAMPLE", true},
      {"ascii digits and punctuation exact", "a-1:80", "a-1:80", true},
      {"different ascii", "https://a.example", "https://b.example", false},
      {"not a letter pair", "@", "`", false},
      {"different lengths", "abc", "abcd", false},
      {"both empty", "", "", true},
      {"latin-1", "ÀÉÎÕÜÞ", "àéîõüþ", true},
      {"y with diaeresis", "Ÿ", "ÿ", true},
      {"sharp s", "ẞ", "ß", true},
      {"latin extended-a", "ŁĄĆĘŃŚŹŻ", "łąćęńśźż", true},
      {"long s folds with s", "ſ", "S", true},
      {"kelvin sign with different byte length", "\u212A", "k", true},
      {"angstrom sign", "\u212B", "å", true},
      {"dotted capital I does not fold with i", "İ", "i", false},
      {"dotless i does not fold with I", "ı", "I", false},
      {"greek with final sigma", "ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},
      {"greek accented", "ΆΈΉΊΌΎΏ", "άέήίόύώ", true},
      {"greek symbol variants", "ϐϑϕϖϰϱϵ", "βθφπκρε", true},
      {"micro sign and mu", "µ", "Μ", true},
      {"cyrillic", "ПРИВЕТ ЁЖ", "привет ёж", true},
      {"cyrillic extended", "ЂЉҐӁ", "ђљґӂ", true},
      {"different cyrillic letters", "д", "Л", false},
      {"cjk exact only", "文件", "文件", true},
      {"invalid bytes read as the replacement rune", "a\xff", "a\xfe", true},
      {"invalid byte against a letter", "a\xff", "aa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    // Folding has to be symmetric, so each pair is tried in both directions.
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace parcelry::middleware
