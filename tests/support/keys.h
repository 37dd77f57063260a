// Cache keys for tests that talk to the storage layer or the file service directly.
#pragma once

#include <string>
#include <string_view>

#include "storage/cache_key.h"

namespace parcelry::storage {

// A native key named `name` exactly, with no rule applied (the storage layer takes keys
// as the layers above parsed them; tests also plant names no request could give).
inline CacheKey Key(std::string_view name) { return CacheKey::Listed(Namespace(), std::string(name)); }

}  // namespace parcelry::storage
