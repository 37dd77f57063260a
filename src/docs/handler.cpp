#include "docs/handler.h"

#include "web/assets.h"

namespace parcelry::docs {

void RegisterRoutes(const RouteRegistrar& handle) {
  handle("/docs/openapi.json", serveSpec);
  handle("/docs/", serveUI);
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

}  // namespace parcelry::docs
