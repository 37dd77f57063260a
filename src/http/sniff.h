// Content-type sniffing for answers whose handler set no Content-Type: the usual
// signatures of the WHATWG MIME sniffing algorithm (HTML, XML, PDF, images, archives,
// fonts, a few audio/video formats), then plain text versus binary. Only the first 512
// bytes are looked at. Pure function; thread-safe.
#pragma once

#include <string_view>

namespace parcelry::http {

// The number of leading bytes DetectContentType considers.
inline constexpr size_t kSniffLen = 512;

// "text/html; charset=utf-8", "application/zip", "text/plain; charset=utf-8", ... and
// "application/octet-stream" when nothing more specific fits. JSON is never detected
// (it reads as plain text).
std::string_view DetectContentType(std::string_view data);

}  // namespace parcelry::http
