// ServeMux: the path router. A pattern ending in "/" names a subtree (itself and every
// path below it); any other pattern names one exact path; when several match, the
// longest wins. Before matching, the request path is cleaned ("" -> "/", "//" -> "/",
// "." and ".." resolved, a trailing slash kept); a path that cleaning changes is
// answered 301 to the cleaned path, and a path that only exists as a subtree
// ("/docs" when "/docs/" is registered) is answered 301 to the path with the slash; the
// query string is kept in both. A path that matches nothing gets the plain-text 404.
//
// Routes are registered at start-up, before serving; after that ServeHTTP may run on
// any number of threads at once (it only reads the table).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace parcelry::http {

class ServeMux {
 public:
  // Registers `handler` for `pattern` (which must begin with "/"). An empty pattern, a
  // missing handler or a second registration of the same pattern is a programming
  // error: it is reported on standard error and the process aborts.
  void Handle(std::string pattern, Handler handler);

  // Routes one request (rules above).
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The pattern that would serve `path` as it is (not cleaned: an unclean path gets a
  // redirect), as a view of the mux's own copy, or "" when none would. For labelling
  // requests; routes nothing.
  std::string_view Route(std::string_view path) const;

  // A Handler that routes through this mux; the mux must outlive it.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

 private:
  // The handler and pattern for an already cleaned path; nullptr when nothing matches.
  const Handler* match(std::string_view path) const;
  // Whether `path` should be redirected to `path + "/"`.
  bool shouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, const Handler*>> subtrees_;  // longest first
};

// The request path as the router compares it: "/" added in front when missing,
// "." and ".." resolved, repeated slashes collapsed, a trailing slash kept; "" -> "/".
std::string CleanPath(std::string_view path);

// Answers `code` with the plain-text body `text` and a line feed, with Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void PlainError(ResponseWriter& w, std::string_view text, int code);

// The 404 answer: PlainError(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);

// Answers `code` (a 3xx) with Location `url`. A relative `url` is made absolute against
// the request path and cleaned (trailing slash kept). Unless the handler set a
// Content-Type, GET and HEAD answers get "text/html; charset=utf-8" and GET answers a
// short HTML body linking to the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

}  // namespace parcelry::http
