#include "util/parse_int.h"

#include <string>

namespace parcelry {

namespace {

enum class Fault { kNone, kSyntax, kRange, kBase };

// ASCII lower case for letters; other characters keep a value that is no letter.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores of `text` (a base-prefixed number, sign allowed) each stand
// between two digits, the prefix counting as one.
bool underscoreOK(std::string_view text) {
  char saw = '^';  // start, '0' a digit or the prefix, '_' an underscore, '!' anything else
  size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    if ((text[i] >= '0' && text[i] <= '9') || (hex && lower(text[i]) >= 'a' && lower(text[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (text[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The base a base-0 number's prefix names; `digits` loses the prefix.
int baseFromPrefix(std::string_view& digits) {
  if (digits[0] != '0') return 10;
  if (digits.size() >= 3) {
    switch (lower(digits[1])) {
      case 'b': digits.remove_prefix(2); return 2;
      case 'o': digits.remove_prefix(2); return 8;
      case 'x': digits.remove_prefix(2); return 16;
      default: break;
    }
  }
  digits.remove_prefix(1);
  return 8;
}

// strconv.ParseUint(text, base, 64) without its message: the fault and, for kRange,
// the largest value.
Fault parseUnsigned(std::string_view text, int base, uint64_t& out) {
  out = 0;
  if (text.empty()) return Fault::kSyntax;
  std::string_view digits = text;
  const bool prefixed = base == 0;
  if (prefixed) {
    base = baseFromPrefix(digits);
  } else if (base < 2 || base > 36) {
    return Fault::kBase;
  }
  const auto ubase = static_cast<uint64_t>(base);
  const uint64_t maxVal = ~uint64_t{0};
  const uint64_t cutoff = maxVal / ubase + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = 0;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return Fault::kSyntax;
    }
    if (d >= ubase) return Fault::kSyntax;
    if (n >= cutoff) {
      out = maxVal;
      return Fault::kRange;
    }
    n *= ubase;
    const uint64_t next = n + d;
    if (next < n) {
      out = maxVal;
      return Fault::kRange;
    }
    n = next;
  }
  if (underscores && !underscoreOK(text)) return Fault::kSyntax;
  out = n;
  return Fault::kNone;
}

// Go's NumError text: "strconv.<function>: parsing <Quote(text)>: <cause>".
Error numError(std::string_view function, std::string_view text, Fault fault, int base) {
  std::string context = "strconv." + std::string(function) + ": parsing " + Quote(text);
  switch (fault) {
    case Fault::kRange: return Wrap(std::move(context), ErrIntRange);
    case Fault::kBase: return Wrap(std::move(context), Error::New("invalid base " + std::to_string(base)));
    default: return Wrap(std::move(context), ErrIntSyntax);
  }
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int base) {
  uint64_t value = 0;
  const Fault fault = parseUnsigned(text, base, value);
  if (fault != Fault::kNone) return Fail(numError("ParseUint", text, fault, base));
  return value;
}

Result<int64_t> ParseInt(std::string_view text, int base) {
  if (text.empty()) return Fail(numError("ParseInt", text, Fault::kSyntax, base));
  std::string_view digits = text;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  uint64_t magnitude = 0;
  const Fault fault = parseUnsigned(digits, base, magnitude);
  // A magnitude beyond uint64_t is out of range for int64_t too: the check below says so.
  if (fault != Fault::kNone && fault != Fault::kRange) return Fail(numError("ParseInt", text, fault, base));
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return Fail(numError("ParseInt", text, Fault::kRange, base));
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace parcelry
