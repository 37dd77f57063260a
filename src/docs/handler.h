// The API documentation routes: the OpenAPI document of the public API at
// "/docs/openapi.json" and the page that renders it at "/docs/" and below. Both answers
// are constants compiled into the program (web/openapi.json, web/docs.html); nothing is
// generated while running. Stateless and safe from any number of threads.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace parcelry::docs {

// Registers one route: a router pattern ("/docs/" matches that path and every path
// below it, "/docs/openapi.json" only itself) and its handler.
using RouteRegistrar = std::function<void(std::string pattern, http::Handler handler)>;

// Registers, in this order, "/docs/openapi.json" for serveSpec and "/docs/" for
// serveUI. The redirect of "/docs" to "/docs/" is the router's own rule.
void RegisterRoutes(const RouteRegistrar& handle);

// The same for any router with Handle(pattern, handler), such as http::ServeMux.
template <class Mux>
  requires requires(Mux& mux, std::string pattern, http::Handler handler) {
    mux.Handle(std::move(pattern), std::move(handler));
  }
void RegisterRoutes(Mux& mux) {
  RegisterRoutes(RouteRegistrar([&mux](std::string pattern, http::Handler handler) {
    mux.Handle(std::move(pattern), std::move(handler));
  }));
}

// Any method: 200 with the OpenAPI document, Content-Type "application/json;
// charset=utf-8" and Access-Control-Allow-Origin "*" (replacing whatever the CORS layer
// set, so any site can load the document).
void serveSpec(http::ResponseWriter& w, http::Request& r);

// Any method, any path under "/docs/" but the document: 200 with the documentation
// page as "text/html; charset=utf-8".
void serveUI(http::ResponseWriter& w, http::Request& r);

}  // namespace parcelry::docs
