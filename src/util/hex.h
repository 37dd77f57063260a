// Lower-case hexadecimal text of bytes: digests, random identifiers and secrets.
// Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>

namespace parcelry {

// Appends two lower-case hex digits per byte of `bytes` to `out`.
inline void AppendHexLower(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

inline std::string HexLower(std::span<const unsigned char> bytes) {
  std::string out;
  AppendHexLower(out, bytes);
  return out;
}

}  // namespace parcelry
