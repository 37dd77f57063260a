// The request-identifier layer of the public file API. Every request that passes it
// gets a fresh identifier, "req-" and 16 lower-case hexadecimal digits made from 8
// bytes of the operating system's random source, stored in the request's context for
// the layers and handlers behind it and returned to the client in `X-Request-ID`. An
// identifier sent by the client is never reused or echoed.
//
// Stateless; any number of requests pass at once. The layer writes no status and no
// body, does not log and never refuses a request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "util/context.h"

namespace parcelry::middleware {

// The key type of the identifier in a request context. Context values are keyed by
// the address of a key object, so only this layer's own object can name the value.
struct contextKey {
  std::string_view name;
};

// The text an identifier takes while the random source fails.
inline constexpr std::string_view kFallbackRequestID = "req-0000000000000000";

// Fills `out` with random bytes; false when the source failed.
using RandomSource = bool (*)(std::span<unsigned char> out);

// The operating system's cryptographically strong source (getrandom(2)), drawn in
// batches per thread; each byte is handed out once.
bool SystemRandom(std::span<unsigned char> out);

// A new identifier from `source`; kFallbackRequestID when the source fails. Never fails.
std::string generateRequestID(RandomSource source = SystemRandom);

// Wraps `next`: makes an identifier, stores it in the request context, sets
// `X-Request-ID` on the answer (replacing any value) and calls `next`.
http::Handler RequestIDMiddleware(http::Handler next);

// The identifier stored in `ctx` by RequestIDMiddleware, or "" when there is none.
std::string GetRequestID(const Context& ctx);

}  // namespace parcelry::middleware
