// The key a request presents, in whichever form its client sends it. The native API
// takes only `X-API-Key`; the build tools' and CI clients' cache protocols send the same
// key as a bearer token or as the password of HTTP Basic authentication, each on its
// first request and without waiting for a challenge:
//   X-API-Key: <key>
//   Authorization: Bearer <key>
//   Authorization: Basic base64(<any user>:<key>)
// Basic credentials come from URLs such as http://ci:KEY@host/..., which some clients
// encode with the URL-safe base64 alphabet ("-" and "_") and without padding; both
// alphabets are read, padded or not.
//
// Stateless; thread-safe. Nothing here compares keys: the caller does, in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/header.h"

namespace parcelry::middleware {

// The presented key: the first `X-API-Key` value when it is not empty, else the token
// of a Bearer `Authorization`, else the password of a Basic one (everything after the
// first ":" of the decoded value). Scheme names are matched without regard to case;
// nothing is trimmed but the blanks between scheme and credentials. Nullopt when no
// form is present, or a Basic value does not decode or holds no ":".
std::optional<std::string> PresentedKey(const http::Header& header);

// Decodes base64 in the standard or the URL-safe alphabet (mixed is refused), with or
// without "=" padding. Nullopt for any other character, a wrong length or bits left over.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace parcelry::middleware
