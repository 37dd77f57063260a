// Cookies of a request: the parser of the `Cookie` header lines, with the rules of
// RFC 6265 section 4.2 as browsers apply them leniently. Every header line is split at
// ";"; each part is trimmed of spaces, tabs and line ends and split at its first "=";
// a part without a valid name (a non-empty HTTP token) is skipped, and so is one whose
// value (with one pair of surrounding double quotes removed) holds a byte outside
// 0x20-0x7E or a '"', ';' or '\'. A part without "=" is a cookie with an empty value.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"

namespace parcelry::http {

struct Cookie {
  std::string name;
  std::string value;    // without the surrounding double quotes
  bool quoted = false;  // the value was sent in double quotes
};

// Every valid cookie of the `Cookie` header lines, in order; with a non-empty `filter`
// only those of that exact name.
std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter = {});

// The first valid cookie named `name`, or nullopt.
std::optional<Cookie> GetCookie(const Header& header, std::string_view name);

}  // namespace parcelry::http
