// The storage layer's shared vocabulary: the not-found sentinel that every backend
// operation returns for a missing object, and the naming of stored objects. Stateless;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace parcelry::storage {

// Returned, unwrapped, by Download, Stat and Delete when the key has no object file.
inline const Error ErrNotFound = Error::New("file not found");

// The object name of a key, relative to the upload directory: the key followed by
// ".zip" ("abc" gives "abc.zip"). The key is used as it is; callers validate it first.
std::string ObjectPath(std::string_view cacheKey);

}  // namespace parcelry::storage
