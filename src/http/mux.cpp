/*
 * Matches request paths against a table of registered patterns and writes the redirects and
 * plain-text errors that routing needs. Handle fills an ordered map of patterns and a
 * length-sorted list of those ending in a slash, whose entries point to the handlers stored in the
 * map. Lookups try the map first, then the list. ServeHTTP cleans the path, redirects when the
 * cleaned or slash-terminated form differs, and otherwise calls the matching handler or NotFound.
 */
#include "http/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "http/query.h"
#include "http/status.h"
#include "util/path.h"

namespace parcelry::http {

namespace {

[[noreturn]] void registrationFault(const std::string& what) {
  std::fprintf(stderr, "http: %s\n", what.c_str());
  std::abort();
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Location values go out as ASCII: bytes above 0x7F are percent-encoded.
std::string hexEscapeNonASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep c >> 4 within 0 to 15; where char is signed, a byte above 0x7F would give
  // a negative index.
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The target of a redirect to `path` keeping the request's query.
std::string redirectTarget(std::string_view path, const Request& r) {
  // EscapePath turns a '?' inside the path into "%3F", so it cannot be taken for the start of the
  // query. rawQuery is appended as it stands, not escaped again.
  std::string url = EscapePath(path);
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  return url;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withSlash;
  if (p.front() != '/') {
    // withSlash is declared outside this block because p views its storage for the rest of the
    // function.
    withSlash = "/" + std::string(p);
    p = withSlash;
  }
  std::string cleaned = path::Clean(p);
  // Puts back the trailing slash that cleaning drops: "a//b/" becomes "/a/b", then "/a/b/". The
  // root already ends in a slash.
  if (p.back() == '/' && cleaned != "/") cleaned += "/";
  return cleaned;
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') registrationFault("invalid pattern " + Quote(pattern));
  if (!handler) registrationFault("nil handler for " + pattern);
  if (exact_.contains(pattern)) registrationFault("multiple registrations for " + pattern);
  auto [it, inserted] = exact_.emplace(pattern, std::move(handler));
  if (pattern.back() == '/') {
    // Map nodes stay in place when others are inserted, so this pointer survives later
    // registrations.
    subtrees_.emplace_back(pattern, &it->second);
    // With the longest pattern first, a lookup can stop at the first prefix that fits:
    // "/docs/api/" is tried before "/docs/", and "/" comes last.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

const Handler* ServeMux::match(std::string_view path) const {
  // An exact hit covers the whole path, so no subtree pattern could be longer.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return handler;
  }
  return nullptr;
}

std::string_view ServeMux::Route(std::string_view path) const {
  // Not cleaned first: a path that is not clean is answered with a redirect to its
  // clean form, whatever pattern its label names, and cleaning would cost every
  // request an allocation.
  if (auto it = exact_.find(path); it != exact_.end()) return it->first;
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return pattern;
  }
  return {};
}

bool ServeMux::shouldRedirectToSlash(std::string_view path) const {
  // A path registered without the slash keeps its own handler, even when the subtree is registered
  // too.
  if (path.empty() || exact_.contains(path)) return false;
  return exact_.contains(std::string(path) + "/");
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.protoMinor >= 1) w.header().Set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string cleaned = CleanPath(r.path);
  // Testing the cleaned path before the comparison below merges two corrections into one answer:
  // with only "/docs/" registered, "//docs" goes straight to "/docs/".
  if (shouldRedirectToSlash(cleaned)) {
    Redirect(w, r, redirectTarget(cleaned + "/", r), 301);
    return;
  }
  if (cleaned != r.path) {
    Redirect(w, r, redirectTarget(cleaned, r), 301);
    return;
  }
  if (const Handler* handler = match(r.path)) {
    (*handler)(w, r);
    return;
  }
  NotFound(w, r);
}

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);  // a client that went away needs no answer
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  bool hasScheme = false;
  // In "/a:b" the slash before the colon rules out a scheme, so the target is handled as a path.
  if (auto colon = url.find(':'); colon != std::string::npos && colon > 0) {
    hasScheme = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                            [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                            }) &&
                std::isalpha(static_cast<unsigned char>(url[0]));
  }
  if (!hasScheme && !url.starts_with("//")) {
    if (url.empty() || url.front() != '/') {
      std::string oldPath = r.path.empty() ? "/" : r.path;
      // Keeps the request path through its last slash: "c" requested from "/a/b" becomes "/a/c".
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside so that cleaning cannot alter slashes or dots in it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with("/");
    url = path::Clean(url);
    if (trailing && !url.ends_with("/")) url += "/";
    url += query;
  }

  Header& h = w.header();
  // Must be read before Content-Type is set below, or a GET answer would lose its HTML body.
  bool hadContentType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(code);
  if (!hadContentType && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    (void)w.write(body);  // a client that went away needs no answer
  }
}

}  // namespace parcelry::http
