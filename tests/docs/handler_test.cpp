#include "docs/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "web/assets.h"

namespace parcelry::docs {
namespace {

using parcelry::testing::ResponseRecorder;
using parcelry::testing::TestRequest;

// A stand-in router: keeps the patterns in the order they were registered.
struct FakeMux {
  void Handle(std::string pattern, http::Handler handler) {
    order.push_back(pattern);
    routes[pattern] = std::move(handler);
  }
  std::vector<std::string> order;
  std::map<std::string, http::Handler> routes;
};

TEST(DocsHandlerTest, RegistersDocumentBeforePage) {
  FakeMux mux;
  RegisterRoutes(mux);
  EXPECT_EQ(mux.order, (std::vector<std::string>{"/docs/openapi.json", "/docs/"}));

  // Each pattern leads to its own answer.
  struct Case {
    const char* pattern;
    std::string_view body;
  } cases[] = {{"/docs/openapi.json", web::OpenAPIDocument()}, {"/docs/", web::DocsPage()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ResponseRecorder w;
    TestRequest req("GET", c.pattern);
    mux.routes.at(c.pattern)(w, req.request);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(DocsHandlerTest, ServeSpecAnswersTheDocumentForAnyMethod) {
  struct Case {
    const char* name;
    const char* method;
    const char* presetOrigin;  // what the CORS layer set before, if anything
  } cases[] = {
      {"get", "GET", nullptr},
      {"post", "POST", nullptr},
      {"delete", "DELETE", nullptr},
      {"cors origin replaced", "GET", "https://app.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    if (c.presetOrigin) {
      w.header().Set("Access-Control-Allow-Origin", c.presetOrigin);
      w.header().Set("Vary", "Origin");
    }
    TestRequest req(c.method, "/docs/openapi.json");
    req.request.header.Set("Origin", "https://app.example");
    serveSpec(w, req.request);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(w.sentHeader().Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
    EXPECT_TRUE(w.body() == web::OpenAPIDocument());
  }
}

TEST(DocsHandlerTest, ServeUIAnswersThePageForAnyPathBelowDocs) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/docs/"},
      {"GET", "/docs/index.html"},
      {"GET", "/docs/a/b?x=1"},
      {"POST", "/docs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ResponseRecorder w;
    TestRequest req(c.method, c.target);
    serveUI(w, req.request);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader().Values("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
    EXPECT_FALSE(w.sentHeader().Has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(w.body() == web::DocsPage());
    EXPECT_TRUE(w.body().ends_with("</html>"));
  }
}

}  // namespace
}  // namespace parcelry::docs
