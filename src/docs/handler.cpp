#include "docs/handler.h"

#include "web/assets.h"

namespace parcelry::docs {

std::string ViewerBase() { return "/docs/vendor/" + std::string(web::DocsViewerPackage()) + "/"; }

void RegisterRoutes(const RouteRegistrar& handle) {
  handle("/docs/openapi.json", serveSpec);
  handle("/docs/", serveUI);

  struct ViewerFile {
    const char* name;
    std::string_view contentType;
    std::string_view body;
  };
  const ViewerFile files[] = {
      {"swagger-ui.css", "text/css; charset=utf-8", web::DocsViewerStyle()},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8", web::DocsViewerBundle()},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", web::DocsViewerPreset()},
  };
  for (const auto& file : files) {
    handle(ViewerBase() + file.name,
           [file](http::ResponseWriter& w, http::Request& r) { serveViewerFile(file.contentType, file.body, w, r); });
  }
}

void serveSpec(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.writeHeader(200);
  // A client that has gone away (or a HEAD request, which takes no body) is no
  // failure of ours: there is nobody left to tell.
  (void)w.write(web::OpenAPIDocument());
}

void serveUI(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(web::DocsPage());
}

void serveViewerFile(std::string_view contentType, std::string_view body, http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", std::string(contentType));
  // The files are far larger than what the writer holds back to compute a length, so
  // the length is stated here: the answer goes out framed by it rather than chunked.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.writeHeader(200);
  (void)w.write(body);
}

}  // namespace parcelry::docs
