/*
 * Turns header text into a decision without touching the response: one function walks a list of
 * entity tags, the other resolves a byte range against the object's size. Both work on views of
 * the caller's text and copy none of it.
 */
#include "handler/ranges.h"

#include <charconv>

#include "util/utf8.h"

namespace parcelry::handler {
namespace {

// Decimal digits only, at least one, no sign; nullopt otherwise or on overflow.
std::optional<int64_t> digits(std::string_view text) {
  // from_chars would accept a leading minus, so "bytes=--5" has to be stopped here.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Folds only `a`; `b` must already be lower case.
bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view opaque) {
  std::string_view rest = utf8::TrimSpace(ifNoneMatch);
  if (rest == "*") return true;
  bool hit = false;
  while (!rest.empty()) {
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (!rest.starts_with('"')) return false;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    // A hit does not end the walk, because a malformed tail still voids the whole header: "a", x
    // gives false even for a.
    hit = hit || rest.substr(1, close - 1) == opaque;
    rest = utf8::TrimSpace(rest.substr(close + 1));
    if (rest.empty()) break;
    if (!rest.starts_with(',')) return false;
    rest = utf8::TrimSpace(rest.substr(1));
  }
  return hit;
}

ByteRange ParseRange(std::string_view range, int64_t size) {
  const ByteRange whole;
  range = utf8::TrimSpace(range);
  const size_t eq = range.find('=');
  if (eq == std::string_view::npos || !equalsFolded(utf8::TrimSpace(range.substr(0, eq)), "bytes")) return whole;
  const std::string_view spec = utf8::TrimSpace(range.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole;  // several ranges: the whole object
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {
    auto suffix = digits(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return ByteRange{ByteRange::Kind::kUnsatisfiable};
    // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" gives all, 0 to 999.
    return ByteRange{ByteRange::Kind::kPart, *suffix >= size ? 0 : size - *suffix, size - 1};
  }
  auto first = digits(from);
  if (!first) return whole;
  int64_t last = size - 1;
  if (!to.empty()) {
    auto given = digits(to);
    // Compared before the end is clamped: for 1000 bytes, "2000-3000" must reach the unsatisfiable
    // answer below, while "3000-2000" is malformed and ignored.
    if (!given || *given < *first) return whole;
    last = std::min(*given, size - 1);
  }
  // Also catches every first position in an empty object, where last is -1.
  if (*first >= size) return ByteRange{ByteRange::Kind::kUnsatisfiable};
  return ByteRange{ByteRange::Kind::kPart, *first, last};
}

}  // namespace parcelry::handler
