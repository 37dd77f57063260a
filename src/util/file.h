// File helpers: whole-file reads for small files (configuration; never for archives,
// which are always streamed), creating directory trees, and complete writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "util/error.h"

namespace parcelry {

// The content of the file at `path`. Errors in the usual form: "open <path>: ..." or
// "read <path>: ..." (a directory gives "read <path>: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (before the umask). An existing
// directory is success, an existing non-directory "mkdir <path>: not a directory";
// other failures are "mkdir <the path that failed>: <reason>". Safe against a
// concurrent creator of the same directory.
[[nodiscard]] Result<> MkdirAll(const std::string& path, mode_t mode);

// write(2) of all of `data` to `fd`, retried on EINTR and short writes. Errors are
// "write <path>: <reason>".
[[nodiscard]] Result<> WriteAll(int fd, const char* data, size_t size, const std::string& path);

}  // namespace parcelry
