// UTF-8 decoding and the few Unicode character classes the service needs, with the
// conventions of Go's unicode/utf8: an invalid or truncated sequence, an overlong form
// or a surrogate decodes as U+FFFD with width 1.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace parcelry::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the first rune of `text`.
Decoded Decode(std::string_view text);

// Appends the UTF-8 encoding of `rune` (U+FFFD for invalid values).
void Append(std::string& out, char32_t rune);

// True when every byte of `text` is part of valid UTF-8.
bool Valid(std::string_view text);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the other Zs, Zl and
// Zp characters.
bool IsSpace(char32_t rune);

// Control characters: U+0000-U+001F and U+007F-U+009F.
bool IsControl(char32_t rune);

// Printable in the sense of Go's strconv.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Non-ASCII runes are printable unless they
// are C1 controls, format characters, separators other than U+0020, private-use,
// surrogates or noncharacters.
bool IsPrint(char32_t rune);

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace parcelry::utf8
