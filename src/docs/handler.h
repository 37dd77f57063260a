// The API documentation routes: the OpenAPI document of the public API at
// "/docs/openapi.json", the files of the viewer that renders it below ViewerBase(), and
// the page at "/docs/" and every other path below it. All answers are constants
// compiled into the program (web/openapi.json, web/docs.html, the viewer from
// web/vendor); nothing is generated while running, and the page loads nothing from
// another site. Stateless and safe from any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace parcelry::docs {

// Registers one route: a router pattern ("/docs/" matches that path and every path
// below it, "/docs/openapi.json" only itself) and its handler.
using RouteRegistrar = std::function<void(std::string pattern, http::Handler handler)>;

// Where the viewer's files are served: "/docs/vendor/" + web::DocsViewerPackage() + "/",
// "/docs/vendor/swagger-ui-dist@5.17.14/". web/docs.html loads them from there. The
// path names the version, so a new version never meets an old copy in a cache.
std::string ViewerBase();

// The features beyond the base document that the service has turned on; the OpenAPI
// document describes them only then, and is the compiled-in one unchanged otherwise.
struct DocumentedFeatures {
  bool readOnlyKeys = false;  // auth.read_only_api_keys is not empty
  bool resumable = false;     // download.resumable
};

// The OpenAPI document for `features`: web/openapi.json itself when none is on, else
// that document with the read-only keys' refusal and the validators, conditions, ranges
// and HEAD of downloads added (pretty-printed anew).
std::string DocumentFor(const DocumentedFeatures& features);

// Registers, in this order, "/docs/openapi.json" for serveSpec, "/docs/" for serveUI,
// and ViewerBase() + "swagger-ui.css", "swagger-ui-bundle.js" and
// "swagger-ui-standalone-preset.js" for serveViewerFile with each file. The redirect of
// "/docs" to "/docs/" is the router's own rule.
void RegisterRoutes(const RouteRegistrar& handle, const DocumentedFeatures& features = {});

// The same for any router with Handle(pattern, handler), such as http::ServeMux.
template <class Mux>
  requires requires(Mux& mux, std::string pattern, http::Handler handler) {
    mux.Handle(std::move(pattern), std::move(handler));
  }
void RegisterRoutes(Mux& mux, const DocumentedFeatures& features = {}) {
  RegisterRoutes(RouteRegistrar([&mux](std::string pattern, http::Handler handler) {
                   mux.Handle(std::move(pattern), std::move(handler));
                 }),
                 features);
}

// Any method: 200 with the OpenAPI document, Content-Type "application/json;
// charset=utf-8" and Access-Control-Allow-Origin "*" (replacing whatever the CORS layer
// set, so any site can load the document).
void serveSpec(http::ResponseWriter& w, http::Request& r);
// The same with `document` as the body.
void serveDocument(std::string_view document, http::ResponseWriter& w);

// Any method, any path under "/docs/" but the document and the viewer's files: 200 with
// the documentation page as "text/html; charset=utf-8".
void serveUI(http::ResponseWriter& w, http::Request& r);

// Any method: 200 with one file of the viewer (`body`, compiled in) as `contentType`,
// with its Content-Length and Cache-Control "public, max-age=31536000, immutable",
// since what a versioned path answers never changes.
void serveViewerFile(std::string_view contentType, std::string_view body, http::ResponseWriter& w, http::Request& r);

}  // namespace parcelry::docs
