// Lower-case hexadecimal text of bytes (digests, random identifiers and secrets), and
// the value of a hex digit.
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

// The value of one hex digit of either case, or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace parcelry
