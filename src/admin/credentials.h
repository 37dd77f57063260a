// The admin credential bootstrap: on a start at which the admin user name or password
// is missing, GenerateCredentials makes up both and writes them into the configuration
// file, which is rewritten from its parsed YAML tree (comments dropped, keys sorted,
// four-space indentation, always YAML whatever the file's extension). The file is
// replaced atomically: the new content goes to a temporary file in the same directory,
// is flushed to disk and renamed over the old one, so a failure never leaves a truncated
// configuration behind. Runs once during start-up, before any request thread exists;
// not meant to be called concurrently. The generated secrets are only returned, never
// logged or printed here.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace parcelry::admin {

struct Credentials {
  std::string username;  // "admin-" and 8 lower-case hexadecimal digits
  std::string password;  // 24 lower-case hexadecimal digits
};

// 2n lower-case hexadecimal characters made from n fresh bytes of the operating system's
// cryptographically strong random source, or that source's error.
[[nodiscard]] Result<std::string> randomHex(size_t n);

// Generates a new user name and password, stores them as auth.admin_username and
// auth.admin_password in the YAML file at `configPath` (every other value kept) and
// returns them. Errors, in the order the steps run: the random source's own error;
// "failed to read config file: <cause>"; "failed to parse config file: <cause>" (not
// YAML, or a top level that is not a mapping); "failed to marshal config: <cause>";
// "failed to write config file: <cause>". The file is untouched on every failure.
[[nodiscard]] Result<Credentials> GenerateCredentials(const std::string& configPath);

}  // namespace parcelry::admin
