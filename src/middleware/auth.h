// The API key layer of the public file API. A request passes only when its
// `X-API-Key` header (name matched without regard to case, value not trimmed) holds
// exactly the configured key; otherwise the layer answers itself and the chain stops:
// 401 "missing API key" for an absent or empty header, 403 "invalid API key" for any
// other value, each with the body {"error":...,"request_id":...} and a warn record
// carrying `request_id` and `remote_addr`. Read-only keys pass as well, marked in the
// request's context. No key is ever written to a record or an answer. It stands behind the request-identifier layer,
// whose identifier it reports.
//
// Holds the key and a reference to the logger, both fixed at construction; the logger
// must outlive the returned handlers. Stateless per request; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "log/logger.h"
#include "util/context.h"

namespace parcelry::middleware {

// Returns the wrapper that guards a handler with `apiKey`. A request whose key is one of
// `readOnlyKeys` passes too, marked read-only (IsReadOnly) for the handlers to refuse
// what it may not do. Every key is compared, each in constant time, whichever matches.
http::Middleware AuthMiddleware(std::string apiKey, log::Logger& logger, std::vector<std::string> readOnlyKeys = {});

// Whether the request passed the API key layer with a read-only key.
bool IsReadOnly(const Context& ctx);

// Writes one refusal: Content-Type "application/json" (replacing any value), status
// `statusCode`, then {"error":message,"request_id":requestID} compact with `<` `>` `&`
// escaped, and a line feed. Write errors are ignored.
void writeJSONError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::middleware
