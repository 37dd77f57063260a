/*
 * Converts between UTF-8 bytes and code points, and sorts code points into classes by fixed
 * ranges, with no locale or lookup table. Decode is the base: Valid and TrimSpace decode what
 * remains of a text and move on by the returned width, which is at least 1 for non-empty input, so
 * their loops end. A bad byte and a genuine U+FFFD give the same rune, and the width tells them
 * apart, 1 against 3.
 */
#include "util/utf8.h"

namespace parcelry::utf8 {

Decoded Decode(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c0 = s[0];
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a truncated sequence fails here instead of reading past the
  // end of the view.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could start nothing but overlong forms of ASCII, so they fall through to the
  // error. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    // E0 80 80 would give 0, an overlong form, and ED A0 80 would give the surrogate 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    // F4 90 80 80 gives 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void Append(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid value takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool Valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = Decode(text.substr(i));
    // The width matters: U+FFFD spelled out as EF BF BD is valid text and has width 3.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0x9F) return false;                              // C1 controls
  if (r == 0xA0 || r == 0xAD || r == 0x1680) return false;  // NBSP, soft hyphen, Ogham space
  if (r >= 0x0600 && r <= 0x0605) return false;             // Arabic number signs (Cf)
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, ZW*, marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi embeddings
  if (r >= 0x205F && r <= 0x206F) return false;  // math space, invisible operators
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;    // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;    // specials, interlinear annotation
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF match as well.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xFFFE, U+xFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto d = Decode(text.substr(start));
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    start += d.width;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    auto d = Decode(text.substr(begin, end - begin));
    // The rune must fill the whole step back. For the bytes 20 80 the step covers two bytes but
    // the space decodes with width 1, so trimming stops.
    if (d.width != end - begin || !IsSpace(d.rune)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace parcelry::utf8
