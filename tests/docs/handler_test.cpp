/*
 * Checks the documentation routes: the API document, the page that shows it and the viewer files
 * the page loads. Some tests register the routes on a real mux and send recorded requests through
 * it, which covers path matching and redirects; others call the two handlers directly and look at
 * headers and methods. Answers are compared with the assets of the web library or, for viewer
 * files, with the installed package on disk. The last test parses generated documents to see which
 * parts each feature switch adds.
 */
#include "docs/handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "http/mux.h"
#include "support/recorder.h"
#include "web/assets.h"

namespace parcelry::docs {
namespace {

using parcelry::testing::ResponseRecorder;
using parcelry::testing::TestRequest;

// A file of the viewer as npm ci installed it.
std::string installedViewerFile(const std::string& name) {
  // Read from the source tree at run time, so the viewer package must be installed there for the
  // router test to pass. That gives the expected bytes a source apart from the handler under test.
  std::string path = std::string(PARCELRY_SOURCE_DIR) + "/web/vendor/node_modules/swagger-ui-dist/" + name;
  std::ifstream in(path, std::ios::binary);
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns a string. After a failed open the result is empty, which the router test's table takes
  // to mean the page.
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const char* const kViewerFiles[] = {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"};

TEST(DocsHandlerTest, PageLoadsTheViewerFromTheService) {
  // The page names each file at the path the service answers it, and no other site.
  std::string_view page = web::DocsPage();
  for (const char* file : kViewerFiles) {
    SCOPED_TRACE(file);
    // The opening quote is part of the search, so the path has to be the whole start of the
    // attribute value and not the tail of a longer address. The crossorigin attribute must follow
    // after exactly one space; reordering the attributes in the page fails this.
    EXPECT_TRUE(page.contains("\"" + ViewerBase() + file + "\" crossorigin=\"anonymous\""));
  }
  EXPECT_FALSE(page.contains("//"));
}

TEST(DocsHandlerTest, RouterAnswersViewerFilesAndThePageElsewhere) {
  http::ServeMux mux;
  RegisterRoutes(mux);
  // Ends with a slash, as the file names are appended to it directly.
  const std::string base = ViewerBase();
  struct Case {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;  // a viewer file's bytes; empty: the page
  } cases[] = {
      {"GET", base + "swagger-ui.css", "text/css; charset=utf-8", installedViewerFile("swagger-ui.css")},
      {"GET", base + "swagger-ui-bundle.js", "text/javascript; charset=utf-8",
       installedViewerFile("swagger-ui-bundle.js")},
      {"GET", base + "swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8",
       installedViewerFile("swagger-ui-standalone-preset.js")},
      {"POST", base + "swagger-ui.css", "text/css; charset=utf-8", installedViewerFile("swagger-ui.css")},
      // Everything else below /docs/ is the page, other versions and files included.
      {"GET", "/docs/", "text/html; charset=utf-8", ""},
      {"GET", "/docs/vendor/", "text/html; charset=utf-8", ""},
      {"GET", base, "text/html; charset=utf-8", ""},
      {"GET", base + "index.html", "text/html; charset=utf-8", ""},
      {"GET", base + "swagger-ui-bundle.js.map", "text/html; charset=utf-8", ""},
      {"GET", "/docs/vendor/swagger-ui-dist@5.17.13/swagger-ui.css", "text/html; charset=utf-8", ""},
      {"GET", "/docs/swagger-ui.css", "text/html; charset=utf-8", ""},
      {"DELETE", "/docs/vendor/x", "text/html; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ResponseRecorder w;
    TestRequest req(c.method, c.path);
    mux.ServeHTTP(w, req.request);
    EXPECT_EQ(w.status(), 200);
    // Values returns the full list, so a header sent twice fails even if both copies are right.
    EXPECT_EQ(w.sentHeader().Values("Content-Type"), std::vector<std::string>{c.contentType});
    if (c.body.empty()) {
      // EXPECT_TRUE around == keeps the two bodies out of the failure message; EXPECT_EQ would
      // print both in full.
      EXPECT_TRUE(w.body() == web::DocsPage());
      // The long cache lifetime belongs to the viewer files alone. A browser given it for the page
      // would go on showing an old page after an update.
      EXPECT_FALSE(w.sentHeader().Has("Cache-Control"));
      continue;
    }
    EXPECT_TRUE(w.body() == c.body);
    EXPECT_EQ(w.sentHeader().Values("Content-Length"), std::vector<std::string>{std::to_string(c.body.size())});
    // 31,536,000 seconds are 365 days, and immutable tells browsers not to revalidate in that
    // time. This holds only while the bytes behind a path never change, so different viewer files
    // need a different base path.
    EXPECT_EQ(w.sentHeader().Values("Cache-Control"), std::vector<std::string>{"public, max-age=31536000, immutable"});
  }
}

// The routes as the service's router serves them: the document at its own path only,
// the page at "/docs/" and everything below it, "/docs" sent on to "/docs/", and
// nothing else under the router.
TEST(DocsHandlerTest, RoutesLeadToTheirAnswersThroughTheRouter) {
  http::ServeMux mux;
  RegisterRoutes(mux);
  // The document's route matches its exact path: one more slash or letter, as in
  // "/docs/openapi.jsonx", falls through to the page. The redirect row leaves its body unchecked,
  // and a null location means that header is not looked at.
  struct Case {
    const char* target;
    int wantStatus;
    std::string_view wantBody;  // compared whole unless empty
    const char* wantLocation;
  } cases[] = {
      {"/docs/openapi.json", 200, web::OpenAPIDocument(), nullptr},
      {"/docs/", 200, web::DocsPage(), nullptr},
      {"/docs/index.html", 200, web::DocsPage(), nullptr},
      {"/docs/openapi.json/", 200, web::DocsPage(), nullptr},
      {"/docs/openapi.jsonx", 200, web::DocsPage(), nullptr},
      {"/docs", 301, "", "/docs/"},
      {"/openapi.json", 404, "404 page not found\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w;
    TestRequest req("GET", c.target);
    mux.ServeHTTP(w, req.request);
    EXPECT_EQ(w.status(), c.wantStatus);
    // Shows only the first 80 characters of a wrong body, enough to tell the page from the
    // document or an error.
    if (!c.wantBody.empty()) EXPECT_TRUE(w.body() == c.wantBody) << w.body().substr(0, 80);
    if (c.wantLocation) EXPECT_EQ(w.sentHeader().Get("Location"), c.wantLocation);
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
    // Headers set on the recorder before the call stand for those an outer layer has already
    // written when the handler runs.
    if (c.presetOrigin) {
      w.header().Set("Access-Control-Allow-Origin", c.presetOrigin);
      w.header().Set("Vary", "Origin");
    }
    TestRequest req(c.method, "/docs/openapi.json");
    req.request.header.Set("Origin", "https://app.example");
    serveSpec(w, req.request);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    // Exactly one value: a handler that added "*" beside the preset origin would send two, and
    // browsers reject a response with more than one allowed origin.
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
    // The wildcard origin is for the document only; the page must not carry it.
    EXPECT_FALSE(w.sentHeader().Has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(w.body() == web::DocsPage());
    // Makes sure the page is complete up to its closing tag, with no newline after it. Comparing
    // with DocsPage alone would not notice a page cut short in both places.
    EXPECT_TRUE(w.body().ends_with("</html>"));
  }
}

// The document describes read-only keys and resumable downloads only where the service
// has them on; otherwise it is the compiled-in document, byte for byte.
TEST(DocsHandlerTest, DocumentDescribesTheFeaturesTurnedOn) {
  // Empty braces leave both switches at their defaults, which must therefore be off.
  EXPECT_EQ(DocumentFor({}), web::OpenAPIDocument());
  const auto both = nlohmann::json::parse(DocumentFor({.readOnlyKeys = true, .resumable = true}));
  // On a const json object operator[] cannot insert a missing key and requires the key to exist.
  // What the test is asking about is therefore checked with contains.
  const auto& download = both["paths"]["/download/{cache_key}"];
  for (const char* status : {"200", "206", "304", "404", "416"})
    EXPECT_TRUE(download["get"]["responses"].contains(status)) << status;
  EXPECT_TRUE(download["get"]["responses"]["206"]["headers"].contains("Content-Range"));
  EXPECT_TRUE(download["get"]["responses"]["200"]["headers"].contains("ETag"));
  EXPECT_TRUE(download.contains("head"));
  std::vector<std::string> headers;
  for (const auto& p : download["get"]["parameters"]) {
    // Leaves out parameters that are not headers, such as one in the path. The comparison below
    // depends on order, so the three headers must be listed in this sequence.
    if (p["in"] == "header") headers.push_back(p["name"]);
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"If-None-Match", "Range", "If-Range"}));
  EXPECT_NE(both["paths"]["/upload"]["post"]["responses"]["403"]["description"].get<std::string>().find("read-only"),
            std::string::npos);
  const auto keysOnly = nlohmann::json::parse(DocumentFor({.readOnlyKeys = true}));
  EXPECT_FALSE(keysOnly["paths"]["/download/{cache_key}"].contains("head"));
  // Read-only keys alone must leave the download path as it is. Comparing parsed values ignores
  // whitespace and the order of object keys.
  EXPECT_EQ(keysOnly["paths"]["/download/{cache_key}"],
            nlohmann::json::parse(web::OpenAPIDocument())["paths"]["/download/{cache_key}"]);
}

}  // namespace
}  // namespace parcelry::docs
