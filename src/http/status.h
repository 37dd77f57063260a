// Reason phrases of HTTP status codes, as sent on status lines and in the bodies of the
// server's own error answers. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace parcelry::http {

// "OK" for 200, "Not Found" for 404, ...; "" for a code without a registered phrase.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

}  // namespace parcelry::http
