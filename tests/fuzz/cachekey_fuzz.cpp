// libFuzzer target for cache-key validation. The whole input is a key as a client sends
// it. Whatever validateStorageRequest accepts must be a single file name: not empty, not
// "." or "..", without "/", "\" or NUL, without control characters (so no CR or LF can
// reach a header such as Content-Disposition), already trimmed, and its object path
// must sit directly in the upload directory.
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
  if (key->empty() || *key == "." || *key == "..") __builtin_trap();
  if (key->find_first_of(std::string("/\\\0\r\n", 5)) != std::string::npos) __builtin_trap();
  if (parcelry::utf8::TrimSpace(*key) != *key) __builtin_trap();
  if (!parcelry::service::isSafeCacheKey(*key)) __builtin_trap();
  for (size_t i = 0; i < key->size();) {
    auto [rune, width] = parcelry::utf8::Decode(std::string_view(*key).substr(i));
    if (rune < 0x20 || rune == 0x7F) __builtin_trap();
    i += width;
  }
  const std::string object = parcelry::storage::ObjectPath(*key);
  const std::string onDisk = parcelry::path::Join("/srv/uploads", object);
  if (parcelry::path::Dir(onDisk) != "/srv/uploads") __builtin_trap();
  if (parcelry::path::Base(onDisk) != object) __builtin_trap();
  return 0;
}
