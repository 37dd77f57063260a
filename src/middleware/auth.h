// The API key layer of the public file API. A request passes only when its
// `X-API-Key` header (name matched without regard to case, value not trimmed) holds
// exactly the configured key; otherwise the layer answers itself and the chain stops:
// 401 "missing API key" for an absent or empty header, 403 "invalid API key" for any
// other value, each with the body {"error":...,"request_id":...} and a warn record
// carrying `request_id` and `remote_addr`. The key is never written to a record or an
// answer. It stands behind the request-identifier layer, whose identifier it reports.
//
// Holds the key and a reference to the logger, both fixed at construction; the logger
// must outlive the returned handlers. Stateless per request; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "log/logger.h"

namespace parcelry::middleware {

// Returns the wrapper that guards a handler with `apiKey`.
http::Middleware AuthMiddleware(std::string apiKey, log::Logger& logger);

// Writes one refusal: Content-Type "application/json" (replacing any value), status
// `statusCode`, then {"error":message,"request_id":requestID} compact with `<` `>` `&`
// escaped, and a line feed. Write errors are ignored.
void writeJSONError(http::ResponseWriter& w, int statusCode, std::string_view message, std::string_view requestID);

}  // namespace parcelry::middleware
