// The request headers of resumable and conditional downloads, read as HTTP defines
// them: If-None-Match (a list of entity tags, or "*"), Range (one byte range of
// "bytes=first-last", "bytes=first-" or "bytes=-suffix") and If-Range. A header that
// does not parse is ignored, as if absent. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parcelry::handler {

// Whether an If-None-Match value matches the entity tag "<opaque>" (weak comparison:
// W/"x" matches too; "*" matches any). False for an empty or malformed value.
bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view opaque);

// One byte range of a `size`-byte object.
struct ByteRange {
  enum class Kind {
    kWhole,          // no range asked (absent, malformed, several ranges): the whole object
    kPart,           // bytes first..last (inclusive)
    kUnsatisfiable,  // a well-formed range that no byte of the object meets
  };
  Kind kind = Kind::kWhole;
  int64_t first = 0;
  int64_t last = 0;
};

// Reads a Range value against an object of `size` bytes.
ByteRange ParseRange(std::string_view range, int64_t size);

}  // namespace parcelry::handler
