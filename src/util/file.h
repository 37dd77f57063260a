// Whole-file reads for small files (configuration): never for archives, which are
// always streamed.
#pragma once

#include <string>

#include "util/error.h"

namespace parcelry {

// The content of the file at `path`. Errors in the usual form: "open <path>: ..." or
// "read <path>: ..." (a directory gives "read <path>: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace parcelry
