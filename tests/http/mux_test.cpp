// ServeMux routing over the wire: which handler runs, and the exact redirect and 404
// answers a client receives.
#include "http/mux.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/raw_client.h"
#include "support/test_server.h"

namespace parcelry::http {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::TestServer;

// The handler writes its own pattern label as the body, so a test can tell from the response which
// route ran. The name is captured by value because the handler outlives this call.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.write(name); };
}

// Opens a new connection for one request. ReadResponse is told about HEAD because such an answer
// may declare a length with no body behind it. If no response arrives, the failure is recorded and
// an empty RawResponse is returned, so callers can go on comparing without checking an optional.
RawResponse fetch(uint16_t port, std::string_view method, std::string_view target) {
  RawClient client(port);
  EXPECT_TRUE(client.Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.ReadResponse(method == "HEAD");
  EXPECT_TRUE(r.has_value());
  return r.value_or(RawResponse{});
}

class MuxTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so mux_ has its routes before AsHandler() runs here,
  // and server_ is destroyed before the mux it routes through. Keep mux_ declared above server_.
  MuxTest() : server_(mux_.AsHandler()) {}
  void SetUp() override {}
  static ServeMux build() { return {}; }

  // "/download" is registered both with and without the slash, so neither form redirects. "/docs/"
  // and "/admin/api/files/" exist only with the slash, which the redirect cases depend on.
  ServeMux mux_ = [] {
    ServeMux mux;
    mux.Handle("/", named("root"));
    mux.Handle("/health", named("health"));
    mux.Handle("/docs/", named("docs tree"));
    mux.Handle("/docs/openapi.json", named("openapi"));
    mux.Handle("/download/", named("download tree"));
    mux.Handle("/download", named("download"));
    mux.Handle("/admin/api/files/", named("files tree"));
    return mux;
  }();
  TestServer server_;
};

TEST_F(MuxTest, RoutesExactSubtreeAndLongestMatch) {
  struct Case {
    std::string target;
    std::string want;
  };
  // A pattern without a trailing slash matches just itself, so "/health/" falls through to "/",
  // and "/docs/openapi.json/more" falls back to the "/docs/" subtree.
  const Case cases[] = {
      {"/health", "health"},
      {"/health/", "root"},
      {"/docs/", "docs tree"},
      {"/docs/page/x", "docs tree"},
      {"/docs/openapi.json", "openapi"},
      {"/docs/openapi.json/more", "docs tree"},
      {"/download", "download"},
      {"/download/abc", "download tree"},
      {"/download/%20abc?cache_key=x", "download tree"},
      {"/nothing", "root"},
      {"/admin/api/files/a/b", "files tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = fetch(server_.port(), "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(MuxTest, RedirectsUncleanPathsAndMissingSlashes) {
  struct Case {
    std::string method;
    std::string target;
    std::string wantLocation;
  };
  // Cleaning and adding the slash happen in one redirect: "/a/../docs?q=1" goes straight to
  // "/docs/?q=1". The query is carried over as sent, and a cleaned path is escaped again, so "%20"
  // survives in Location.
  const Case cases[] = {
      {"GET", "/a/../health", "/health"},
      {"GET", "//health", "/health"},
      {"GET", "/docs/./x/../", "/docs/"},
      {"GET", "/docs", "/docs/"},
      {"GET", "/docs?x=1&y=%20", "/docs/?x=1&y=%20"},
      {"GET", "/admin/api/files", "/admin/api/files/"},
      {"GET", "/a/../docs?q=1", "/docs/?q=1"},
      {"GET", "/x/../a%20b", "/a%20b"},
      {"POST", "//health?k=v", "/health?k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = fetch(server_.port(), c.method, c.target);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.Get("Location"), c.wantLocation);
    if (c.method == "GET") {
      EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
      // The link in the body is HTML-escaped, so "/docs/?x=1&y=%20" appears as
      // "/docs/?x=1&amp;y=%20". This expression escapes just the first '&', which is enough while
      // no case has two.
      EXPECT_EQ(r.body, "<a href=\"" + c.wantLocation.substr(0, c.wantLocation.find('&')) +
                            (c.wantLocation.find('&') != std::string::npos
                                 ? "&amp;" + c.wantLocation.substr(c.wantLocation.find('&') + 1)
                                 : "") +
                            "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_FALSE(r.Get("Content-Type").has_value());
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(MuxTest, RedirectHeadIsExact) {
  RawResponse r = fetch(server_.port(), "GET", "/docs");
  // Date changes from run to run, so its value is blanked before the byte comparison. The length
  // of 41 is the link markup for "/docs/" with its two closing newlines.
  EXPECT_EQ(std::regex_replace(r.head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /docs/\r\n"
            "Date: *\r\n"
            "Content-Length: 41\r\n"
            "\r\n");
}

TEST(MuxNotFoundTest, UnmatchedPathGetsThePlainText404) {
  ServeMux mux;
  // There is no "/" pattern here to catch the rest. "/upload/" misses because "/upload" is exact,
  // and "/downloads" misses because the subtree prefix includes its slash.
  mux.Handle("/upload", named("upload"));
  mux.Handle("/download/", named("download tree"));
  TestServer server(mux.AsHandler());
  for (std::string target : {"/nothing", "/upload/", "/downloads"}) {
    SCOPED_TRACE(target);
    RawResponse r = fetch(server.port(), "GET", target);
    EXPECT_EQ(std::regex_replace(r.head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n"),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: *\r\n"
              "Content-Length: 19\r\n"
              "\r\n");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(CleanPathTest, KeepsTrailingSlash) {
  struct Case {
    std::string in, want;
  };
  // Going above the root stops at "/", and a relative path gains a leading slash. The final slash
  // is kept if the input had one: "/a/b/../" gives "/a/", while "/a//b//" gives "/a/b/".
  const Case cases[] = {
      {"", "/"},           {"/", "/"},        {"a/b", "/a/b"},
      {"//x", "/x"},       {"/a/../x", "/x"}, {"/a/./b/", "/a/b/"},
      {"/a/..", "/"},      {"/../..", "/"},   {"/a//b//", "/a/b/"},
      {"/a/b/../", "/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace parcelry::http

namespace parcelry::http {
namespace {

// Route names the pattern that would serve a path, as the router's own copy, for
// labelling requests.
TEST(MuxRouteTest, NamesTheServingPattern) {
  ServeMux mux;
  auto nothing = [](ResponseWriter&, Request&) {};
  for (const char* p : {"/health", "/admin/", "/admin/api/health", "/download/", "/download"}) mux.Handle(p, nothing);
  // The longest pattern wins, so "/admin/api/other" belongs to "/admin/". With no match, as for
  // "/healthz", the result is an empty view.
  const std::pair<std::string, std::string_view> cases[] = {
      {"/health", "/health"},
      {"/admin/", "/admin/"},
      {"/admin/api/health", "/admin/api/health"},
      {"/admin/api/other", "/admin/"},
      {"/download/a b", "/download/"},
      {"/download", "/download"},
      {"/healthz", ""},
      {"/", ""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(mux.Route(path), want) << path;
  }
  const std::string path = "/admin/x";
  // "/admin/" is also a prefix of the path "/admin/x", so a view into the argument would have the
  // right text. Comparing addresses is what shows that the result does not begin at the caller's
  // string, which may be gone before the label is used.
  EXPECT_NE(mux.Route(path).data(), nullptr);
  EXPECT_NE(static_cast<const void*>(mux.Route(path).data()), static_cast<const void*>(path.data()));
}

}  // namespace
}  // namespace parcelry::http
