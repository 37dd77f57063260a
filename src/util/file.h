// File helpers: whole-file reads for small files (configuration; never for archives,
// which are always streamed), creating directory trees, listing a directory, and
// complete writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The names in the directory open at `dirFd` but "." and "..", in the order the file
// system gives them. `dirFd` stays open and is not moved (the listing reads through a
// descriptor of its own). Errors are "readdirent <shownPath>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(int dirFd, std::string_view shownPath);

// write(2) of all of `data` to `fd`, retried on EINTR and short writes. Errors are
// "write <path>: <reason>".
[[nodiscard]] Result<> WriteAll(int fd, const char* data, size_t size, const std::string& path);

}  // namespace parcelry
