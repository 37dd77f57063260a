// Java .properties, our own small parser following java.util.Properties.load; see
// parsers.h. Natural lines are joined into logical lines at an odd number of trailing
// backslashes, then split into key and value at the first unescaped "=", ":" or white
// space.
#include <charconv>
#include <string>

#include "config/parsers.h"
#include "util/utf8.h"

namespace parcelry::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The line number passed in is that of the first natural line of an entry, so an error in a
// continued entry points at where the entry starts.
Error syntaxError(int line, const std::string& msg) {
  return Error::New("properties: line " + std::to_string(line) + ": " + msg);
}

// One natural line (without its terminator: \n, \r or \r\n) starting at `pos`.
std::string_view naturalLine(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
  std::string_view line = text.substr(start, pos - start);
  if (pos < text.size()) {
    // "\r\n" is consumed as one terminator; otherwise the "\n" would count as an extra empty line,
    // shifting the reported line numbers and ending a continuation early.
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    ++pos;
  }
  return line;
}

bool continues(std::string_view line) {
  // Parity decides because backslashes pair up as escapes: "a\\" ends in an escaped backslash and
  // stops, while "a\\\" has one left over that joins the next line.
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string_view skipBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

Result<std::string> unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      if (s[i] != '\\') out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // substr shortens the view near the end of the text and from_chars stops at the first
        // character that is no hex digit, so both the size and the end pointer are checked: "12"
        // and "12g4" are each refused.
        auto hex = s.substr(i + 1, 4);
        uint32_t unit = 0;
        auto res = std::from_chars(hex.data(), hex.data() + hex.size(), unit, 16);
        if (hex.size() != 4 || res.ec != std::errc() || res.ptr != hex.data() + 4) {
          return Fail(syntaxError(line, "malformed \\uxxxx encoding"));
        }
        i += 4;
        // A surrogate pair written as two escapes forms one character.
        if (unit >= 0xD800 && unit < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
          auto low = s.substr(i + 3, 4);
          uint32_t lowUnit = 0;
          auto r2 = std::from_chars(low.data(), low.data() + low.size(), lowUnit, 16);
          if (low.size() == 4 && r2.ec == std::errc() && r2.ptr == low.data() + 4 && lowUnit >= 0xDC00 &&
              lowUnit < 0xE000) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (lowUnit - 0xDC00);
            i += 6;
          }
        }
        utf8::Append(out, static_cast<char32_t>(unit));
        break;
      }
      default: out += e;
    }
  }
  return out;
}

}  // namespace

Result<Value> ParseProperties(std::string_view text) {
  Value::Map root;
  size_t pos = 0;
  int lineNo = 0;
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;  // BOM
  while (pos < text.size()) {
    ++lineNo;
    int startLine = lineNo;
    std::string_view first = skipBlank(naturalLine(text, pos));
    // Comments and blank lines are dropped before the continuation test, so a backslash at the end
    // of a comment does not pull in the next line.
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical(first);
    while (continues(logical)) {
      logical.pop_back();
      if (pos >= text.size()) break;
      ++lineNo;
      logical += skipBlank(naturalLine(text, pos));
    }
    std::string_view line = logical;
    size_t keyEnd = 0;
    while (keyEnd < line.size()) {
      char c = line[keyEnd];
      if (c == '\\') {
        keyEnd += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++keyEnd;
    }
    keyEnd = std::min(keyEnd, line.size());
    std::string_view rest = skipBlank(line.substr(keyEnd));
    // At most one separator is removed: "port = 9000" yields "9000", but "a==b" yields "=b". White
    // space at the end of the value stays.
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = skipBlank(rest.substr(1));
    // Unescaping has to follow the split, or an escaped separator would look like a real one.
    auto key = unescape(line.substr(0, keyEnd), startLine);
    if (!key) return Fail(key.error());
    auto value = unescape(rest, startLine);
    if (!value) return Fail(value.error());
    // SetDotted has no depth limit of its own, so this test must come first. For a repeated key
    // the later entry replaces the earlier one.
    if (NestsTooDeep(*key)) return Fail(syntaxError(startLine, "nesting too deep"));
    SetDotted(root, *key, Value(std::move(*value)));
  }
  Result<Value> tree(std::in_place, std::move(root));
  return tree;
}

}  // namespace parcelry::config
