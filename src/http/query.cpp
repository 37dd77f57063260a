/*
 * Decodes and encodes percent-escaped URL text and splits a query string into key and value
 * entries. One decoder serves QueryUnescape and PathUnescape, which differ only in whether '+'
 * means a space. ParseQuery cuts the raw text at its separators before decoding, so an escaped '&'
 * or '=' stays inside its key or value.
 */
#include "http/query.h"

#include <algorithm>

#include "util/hex.h"

namespace parcelry::http {

namespace {

Result<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: for "%4", i + 2 equals the size 2, so it fails
      // before a digit is read.
      if (i + 2 >= text.size()) return Fail(Error::New("invalid URL escape " + Quote(text.substr(i, 3))));
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Error::New("invalid URL escape " + Quote(text.substr(i, 3))));
      // "%41" gives hi 4 and lo 1, hence 0x41, 'A'. Decoded output is not scanned again, so
      // "%2541" yields "%41".
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

// The first stored match wins. A missing key also gives an empty string, so only Has tells it from
// an empty value.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

Values ParseQuery(std::string_view rawQuery) {
  Values values;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    // rawQuery moves past this pair before a check below can skip it, so the loop always advances.
    if (auto amp = rawQuery.find('&'); amp != std::string_view::npos) {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    } else {
      rawQuery = {};
    }
    if (pair.find(';') != std::string_view::npos) continue;  // ";" is not accepted as a separator
    if (pair.empty()) continue;
    std::string_view rawKey = pair, rawValue;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(rawKey);
    // A malformed escape drops this pair and keeps the others.
    if (!key) continue;
    auto value = QueryUnescape(rawValue);
    if (!value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal '+' ends up here as "%2B", so QueryUnescape does not read it as a space.
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeptReserved = "$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreserved(c) || kKeptReserved.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace parcelry::http
