// The CORS layer, the outermost layer of the server: it adds the cross-origin headers
// to answers for permitted origins and answers every `OPTIONS` request (method exactly
// "OPTIONS") itself with 204 and no body, so preflights never reach the API key check,
// the admin guard or any handler. Other requests, permitted or not, go on to the
// wrapped handler, which may replace these headers.
//
// Built once at start-up; holds the two lists and the joined Access-Control-Allow-Headers
// value, all fixed afterwards. Stateless per request; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace parcelry::middleware {

// The settings of the layer (the entry fills them from the `cors` section of the
// configuration).
struct CORSConfig {
  // Permitted origins; an entry "*" permits all, and so does an empty list.
  std::vector<std::string> allowedOrigins;
  // Request headers a browser may send; empty means kDefaultAllowedHeaders.
  std::vector<std::string> allowedHeaders;
};

inline constexpr std::array<std::string_view, 6> kDefaultAllowedHeaders = {"Content-Type",  "X-API-Key", "X-Request-ID",
                                                                           "Authorization", "Accept",    "Origin"};

inline constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
inline constexpr std::string_view kExposeHeaders = "X-Request-ID, Content-Disposition, Content-Length";
inline constexpr std::string_view kMaxAge = "86400";  // one day, in seconds

// Returns the wrapper that puts the CORS layer around a handler.
http::Middleware CORSMiddleware(CORSConfig cfg);

// The Access-Control-Allow-Origin value for a request from `requestOrigin` ("" when
// the request has no Origin), or "" when no CORS headers are to be sent. An empty list
// gives "*". Otherwise the first deciding entry wins: "*" gives "*", an entry equal to
// the origin under Unicode simple case folding gives the origin as sent. With no
// deciding entry: "*" for a request without Origin, else "".
std::string resolveAllowOrigin(std::string_view requestOrigin, const std::vector<std::string>& allowedOrigins);

// Whether `a` and `b` are equal under Unicode simple case folding, compared rune by
// rune (invalid UTF-8 bytes read as U+FFFD). ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic fold; other scripts compare exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace parcelry::middleware
