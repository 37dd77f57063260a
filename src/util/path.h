// Lexical path helpers with the rules of Go's path/filepath on Unix: Clean collapses
// repeated slashes, resolves "." and ".." lexically and drops a trailing slash; nothing
// touches the file system except Abs, which reads the working directory.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace parcelry::path {

// The shortest lexically equivalent path: "" -> ".", "a//b/../c/" -> "a/c", "/.." -> "/".
std::string Clean(std::string_view path);

// The absolute, cleaned form of `path`, relative paths taken from the working directory.
[[nodiscard]] Result<std::string> Abs(std::string_view path);

// Everything but the last element, cleaned ("a/b" -> "a", "a" -> ".", "/a" -> "/").
std::string Dir(std::string_view path);

// The last element, trailing slashes ignored ("a/b/" -> "b", "" -> ".", "/" -> "/").
std::string Base(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are skipped ("" when all are).
std::string Join(std::string_view a, std::string_view b);

// Whether `target` (absolute, cleaned) lies inside `root` (absolute, cleaned): equal, or
// below it by a plain string comparison of "target/" and "root/". Purely lexical: the
// callers resolve links first where links matter.
bool IsWithin(std::string_view target, std::string_view root);

}  // namespace parcelry::path
