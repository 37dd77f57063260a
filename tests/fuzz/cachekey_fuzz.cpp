// libFuzzer target for cache-key validation. The whole input is a key as a client sends
// it. Whatever validateStorageRequest accepts must be a single file name: not empty, not
// "." or "..", without "/", "\" or NUL, without control characters (so no CR or LF can
// reach a header such as Content-Disposition), already trimmed, and its object path
// must sit directly in the upload directory, and read back (KeyOfObjectPath) as the
// same key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/parcelry.h"
#include "storage/backend.h"
#include "util/path.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto key = parcelry::service::validateStorageRequest({input});
  if (!key) {
    using parcelry::service::ErrInvalidCacheKey;
    using parcelry::service::ErrMissingCacheKey;
    if (!Is(key.error(), ErrMissingCacheKey) && !Is(key.error(), ErrInvalidCacheKey)) {
      __builtin_trap();
    }
    return 0;
  }
  const std::string& name = key->str();
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  if (name.find_first_of(std::string("/\\\0\r\n", 5)) != std::string::npos) __builtin_trap();
  if (parcelry::utf8::TrimSpace(name) != name) __builtin_trap();
  if (!parcelry::service::isSafeCacheKey(name)) __builtin_trap();
  for (size_t i = 0; i < name.size();) {
    auto [rune, width] = parcelry::utf8::Decode(std::string_view(name).substr(i));
    if (rune < 0x20 || rune == 0x7F) __builtin_trap();
    i += width;
  }
  const std::string object = parcelry::storage::ObjectPath(*key);
  auto back = parcelry::storage::KeyOfObjectPath(object);
  if (!back || *back != *key) __builtin_trap();
  const std::string onDisk = parcelry::path::Join("/srv/uploads", object);
  if (parcelry::path::Dir(onDisk) != "/srv/uploads") __builtin_trap();
  if (parcelry::path::Base(onDisk) != object) __builtin_trap();
  return 0;
}
