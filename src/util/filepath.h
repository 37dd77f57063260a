// Lexical path helpers and directory creation with the conventions the service uses
// throughout: Clean and Join work on "/"-separated text only (no file-system access),
// MkdirAll creates a directory and its missing parents. Stateless; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace parcelry::filepath {

// The shortest lexically equivalent path: runs of "/" become one, "." elements go,
// ".." removes the element before it (not past the root; kept at the start of a
// relative path), no trailing "/" except for "/" itself. The empty result is ".".
std::string Clean(std::string_view path);

// `a` and `b` joined with "/" and cleaned; an empty argument is skipped, and two empty
// arguments give "".
std::string Join(std::string_view a, std::string_view b);

// Everything but the last element, cleaned ("uploads/abc.zip" gives "uploads",
// "abc.zip" gives ".").
std::string Dir(std::string_view path);

// Creates `path` and any missing parents with `mode` (before the umask). An existing
// directory is success; an existing non-directory is "mkdir <path>: not a directory".
// Failures are PathError("mkdir", <the path that failed>, errno).
[[nodiscard]] Result<> MkdirAll(const std::string& path, mode_t mode);

}  // namespace parcelry::filepath
