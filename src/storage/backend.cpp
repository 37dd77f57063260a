/*
 * Accepts exactly 64 characters, each 0-9 or a-f, so a digest in upper case is refused.
 */
#include "storage/backend.h"

namespace parcelry::storage {

bool IsDigestHex(std::string_view value) {
  constexpr size_t kDigestHexLength = 64;
  if (value.size() != kDigestHexLength) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace parcelry::storage
