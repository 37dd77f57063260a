// INI, our own small parser; see parsers.h. One pass over the lines; keys before the
// first section header sit at the top level.
#include <string>

#include "config/parsers.h"

namespace parcelry::config {

namespace {

// The newline is absent because lines are cut there; the carriage return is present so that lines
// ending in CR LF lose it.
constexpr std::string_view kBlank = " \t\r\f\v";

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlank);
  return s.substr(start, end - start + 1);
}

Error syntaxError(int line, const std::string& msg) {
  return Error::New("ini: line " + std::to_string(line) + ": " + msg);
}

// The value part of a `key = value` line: quoted values lose their quotes; otherwise a
// ";" or "#" after white space starts a comment.
std::string_view iniValue(std::string_view raw) {
  std::string_view v = trim(raw);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) {
    // The first matching quote closes the value; there are no escapes. "a;b" ; note gives a;b.
    // When other text follows the closing quote, the quotes are kept as part of the value.
    size_t close = v.find(v[0], 1);
    if (close != std::string_view::npos) {
      std::string_view after = trim(v.substr(close + 1));
      if (after.empty() || after[0] == ';' || after[0] == '#') return v.substr(1, close - 1);
    }
  }
  // Starting at 1 keeps a value such as #fff whole, since its first character is not tested.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return trim(v.substr(0, i));
    }
  }
  return v;
}

}  // namespace

Result<Value> ParseINI(std::string_view text) {
  Value::Map root;
  std::string section;  // lower-cased, empty at the top level
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNo;
    // The mark has to go before trim, which would not remove it; it would otherwise stick to the
    // first key or hide a "[".
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // BOM
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return Fail(syntaxError(lineNo, "unclosed section: " + std::string(line)));
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return Fail(syntaxError(lineNo, "empty section name"));
      std::string_view after = trim(line.substr(close + 1));
      if (!after.empty() && after[0] != ';' && after[0] != '#') {
        return Fail(syntaxError(lineNo, "unexpected text after section: " + std::string(line)));
      }
      if (NestsTooDeep(name)) return Fail(syntaxError(lineNo, "nesting too deep"));
      section = LowerKey(name);
      // The section exists even without keys, as an empty map.
      Value::Map* map = &root;
      // Walks the dotted name from the root, creating a map at each level: [a.b] makes a, then b
      // inside it. A plain value found on the way is replaced by an empty map.
      std::string_view rest = section;
      for (;;) {
        size_t dot = rest.find('.');
        Value& next = (*map)[std::string(rest.substr(0, dot))];
        if (!next.IsMap()) next = Value(Value::Map{});
        map = &next.AsMap();
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      continue;
    }
    // The earlier of the two delimiters splits the line, so a=b:c has the key a and the value b:c.
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return Fail(syntaxError(lineNo, "missing \"=\" in " + Quote(line)));
    }
    std::string_view key = trim(line.substr(0, delim));
    if (key.empty()) return Fail(syntaxError(lineNo, "empty key in " + Quote(line)));
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    // Checked on the joined path: section and key may each be shallow enough alone and still be
    // too deep together.
    if (NestsTooDeep(full)) return Fail(syntaxError(lineNo, "nesting too deep"));
    SetDotted(root, full, Value(std::string(iniValue(line.substr(delim + 1)))));
  }
  return Value(std::move(root));
}

}  // namespace parcelry::config
