/*
 * Reads a YAML configuration into a tree of typed YamlValue and writes such a tree back as
 * block-style text. ParseConfigDocument checks the encoding, lets yaml-cpp build its nodes and has
 * Converter walk them, expanding aliases and merges and typing plain scalars with resolvePlain.
 * MarshalYAML hands the tree to Emitter, which sorts mapping keys with keyLess and picks a quoting
 * style for each scalar. Both directions depend on resolvePlain: a string is written plain only if
 * it would be read back as a string, so a change to its rules affects reader and writer alike.
 * Comments and anchors do not survive a round trip.
 */
#include "admin/yamldoc.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "util/parse_int.h"
#include "util/utf8.h"

namespace parcelry::admin {

// ---------------------------------------------------------------------------------------
// YamlValue

YamlValue YamlValue::Bool(bool value) {
  // Each factory fills only the member that belongs to its kind, and operator== compares only that
  // member.
  YamlValue v(Kind::kBool);
  v.bool_ = value;
  return v;
}

YamlValue YamlValue::Int(int64_t value) {
  YamlValue v(Kind::kInt);
  v.int_ = value;
  return v;
}

YamlValue YamlValue::Uint(uint64_t value) {
  YamlValue v(Kind::kUint);
  v.uint_ = value;
  return v;
}

YamlValue YamlValue::Float(double value) {
  YamlValue v(Kind::kFloat);
  v.float_ = value;
  return v;
}

YamlValue YamlValue::String(std::string value) {
  YamlValue v(Kind::kString);
  v.string_ = std::move(value);
  return v;
}

YamlValue YamlValue::Sequence(std::vector<YamlValue> items) {
  YamlValue v(Kind::kSequence);
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::Mapping(std::vector<Entry> entries) {
  YamlValue v(Kind::kMapping);
  v.entries_ = std::move(entries);
  return v;
}

// Looks at string keys alone, so a search for "1" does not match the integer key 1. The pointer
// leads into this value's own entries and may dangle once Set appends another one.
const YamlValue* YamlValue::Find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key.isString() && entry.key.stringValue() == key) return &entry.value;
  }
  return nullptr;
}

// An existing entry is overwritten where it stands, and a new one goes to the end. Calling this
// repeatedly with one key therefore never produces two entries for it.
void YamlValue::Set(std::string_view key, YamlValue value) {
  for (auto& entry : entries_) {
    if (entry.key.isString() && entry.key.stringValue() == key) {
      entry.value = std::move(value);
      return;
    }
  }
  entries_.push_back(Entry{String(std::string(key)), std::move(value)});
}

bool YamlValue::HasOnlyStringKeys() const {
  // A mapping without entries counts as having only string keys.
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.key.isString(); });
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  // The kind is part of equality: Int(1) equals neither Uint(1) nor Float(1).
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlValue::Kind::kNull: return true;
    case YamlValue::Kind::kBool: return a.bool_ == b.bool_;
    case YamlValue::Kind::kInt: return a.int_ == b.int_;
    case YamlValue::Kind::kUint: return a.uint_ == b.uint_;
    // NaN equals NaN here, unlike in a plain comparison of doubles. Without that, the keys .nan
    // and .NaN would not be recognised as one entry in Converter::mapping.
    case YamlValue::Kind::kFloat: return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
    case YamlValue::Kind::kString: return a.string_ == b.string_;
    case YamlValue::Kind::kSequence: return a.items_ == b.items_;
    case YamlValue::Kind::kMapping:
      // Mappings are unordered: the same keys with the same values.
      if (a.entries_.size() != b.entries_.size()) return false;
      for (const auto& entry : a.entries_) {
        // Searching in one direction is enough, because the sizes are equal and neither Converter
        // nor Set puts a key into a mapping twice. The search is linear, so two mappings of n
        // entries can cost n * n key comparisons.
        auto match = std::find_if(b.entries_.begin(), b.entries_.end(),
                                  [&](const YamlValue::Entry& other) { return other.key == entry.key; });
        if (match == b.entries_.end() || !(match->value == entry.value)) return false;
      }
      return true;
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------------------
// Typing of plain scalars

enum class Plain { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kMerge, kString };

// What resolvePlain found out. Only the member that belongs to `kind` has a meaning. The text
// itself is not kept here, so callers pass it to valueOf separately.
struct Resolved {
  Plain kind = Plain::kString;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double real = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isYamlStyleFloat(std::string_view s) {
  // Matches the pattern in one pass, with i as the read position, and accepts only if i ends up at
  // the very end. "5." and "1e5" pass; "." and "1e" fail because a digit is missing. It must run
  // before parseFloat, since strtod alone would also take "inf", "nan" and hexadecimal floats.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// A finite decimal float; out-of-range values (which would be infinite) are refused.
bool parseFloat(std::string_view s, double& out) {
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string text(s);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // "1e999" overflows to infinity and is refused here, so resolvePlain leaves it a string.
  if (end != text.c_str() + text.size() || std::isinf(value)) return false;
  out = value;
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Reads 1 or 2 digits into `value`.
bool readSmallNumber(std::string_view s, size_t& i, int& value) {
  // Leaves i just behind the digits it took. A third digit stays unread and fails at the caller's
  // next separator check, as in "2024-123-01".
  if (i >= s.size() || !isDigit(s[i])) return false;
  value = s[i++] - '0';
  if (i < s.size() && isDigit(s[i])) value = value * 10 + (s[i++] - '0');
  return true;
}

// Dates as timestamps read them: YYYY-M-D, optionally followed by a time
// ("T"/"t" with a zone "Z" or ±hh:mm, or " " without a zone), seconds fraction allowed.
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // The year needs exactly four digits, which also makes the four index reads in the next
  // statement valid.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  ++i;
  int month = 0, day = 0;
  if (!readSmallNumber(s, i, month) || month < 1 || month > 12) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readSmallNumber(s, i, day)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against the real length of the month: 2024-02-29 is a timestamp, while
  // 2023-02-29 is not and ends up as an ordinary string.
  int maxDay = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day < 1 || day > maxDay) return false;
  if (i == s.size()) return true;
  char separator = s[i++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!readSmallNumber(s, i, hour) || hour > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!readSmallNumber(s, i, minute) || minute > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!readSmallNumber(s, i, second) || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (separator == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  // Exactly five characters must remain for hh:mm. This test comes first because the index reads
  // after it rely on that length.
  if (s.size() - i != 5 || !isDigit(s[i]) || !isDigit(s[i + 1]) || s[i + 2] != ':' || !isDigit(s[i + 3]) ||
      !isDigit(s[i + 4])) {
    return false;
  }
  return (s[i] - '0') * 10 + (s[i + 1] - '0') <= 23 && (s[i + 3] - '0') * 10 + (s[i + 4] - '0') <= 59;
}

// What an untagged plain scalar means.
Resolved resolvePlain(std::string_view in) {
  // Goes from fixed words to timestamps, integers and floats, and the first match decides. Text
  // that matches nothing keeps the default kString.
  Resolved r;
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  auto among = [&](const auto& list) { return std::find(std::begin(list), std::end(list), in) != std::end(list); };
  if (among(kTrue) || among(kFalse)) {
    r.kind = Plain::kBool;
    r.boolean = among(kTrue);
    return r;
  }
  if (among(kNull)) {
    r.kind = Plain::kNull;
    return r;
  }
  if (among(kNaN) || among(kInf) || among(kNegInf)) {
    r.kind = Plain::kFloat;
    r.real = among(kNaN)   ? std::numeric_limits<double>::quiet_NaN()
             : among(kInf) ? std::numeric_limits<double>::infinity()
                           : -std::numeric_limits<double>::infinity();
    return r;
  }
  if (in == "<<") {
    r.kind = Plain::kMerge;
    return r;
  }
  // The empty string was already returned as null above, so reading the first character is valid.
  char first = in[0];
  if (first == '.') {
    // Only the plain decimal forms: ".5", ".5e3".
    if (in.size() > 1 && isDigit(in[1]) && isYamlStyleFloat(in) && parseFloat(in, r.real)) r.kind = Plain::kFloat;
    return r;
  }
  // Past the fixed words and the leading dot, a number has to start with a digit or a sign;
  // everything else is text.
  if (!isDigit(first) && first != '+' && first != '-') return r;

  // Tested on the text as written, before underscores are dropped. The separate kind matters for
  // writing: a string such as "2024-01-02" is then quoted, so that a reader with timestamps does
  // not take it for one.
  if (isTimestamp(in)) {
    r.kind = Plain::kTimestamp;
    return r;
  }
  std::string plain;
  // Underscores may group digits, so "1_000" is read as 1000. They are removed wherever they
  // stand.
  for (char c : in) {
    if (c != '_') plain += c;
  }
  // Base 0: the prefix ("0x", "0o", "0b", "0") chooses the base.
  if (auto n = ParseInt(plain, 0)) {
    r.kind = Plain::kInt;
    r.integer = *n;
    return r;
  }
  // Tried only after the signed parse has failed, so kUint is left for numbers above the int64
  // range: 9223372036854775807 becomes kInt and 9223372036854775808 becomes kUint. One number thus
  // gets one kind, which key equality relies on.
  if (auto n = ParseUint(plain, 0)) {
    r.kind = Plain::kUint;
    r.unsignedInteger = *n;
    return r;
  }
  // Comes after the integer parses, so "12" stays an integer while "1e3" and "12.0" become floats.
  if (isYamlStyleFloat(plain) && parseFloat(plain, r.real)) {
    r.kind = Plain::kFloat;
    return r;
  }
  // Reached only when the base 0 parses and the float pattern have all refused the text. If the
  // parses below refuse it too, it remains a string.
  std::string_view p = plain;
  if (p.starts_with("0b") || p.starts_with("0o")) {
    int base = p[1] == 'b' ? 2 : 8;
    if (auto n = ParseInt(p.substr(2), base)) {
      r.kind = Plain::kInt;
      r.integer = *n;
    } else if (auto u = ParseUint(p.substr(2), base)) {
      r.kind = Plain::kUint;
      r.unsignedInteger = *u;
    }
  } else if (p.starts_with("-0b") || p.starts_with("-0o")) {
    int base = p[2] == 'b' ? 2 : 8;
    // The prefix stands between the sign and the digits, so the sign is put back in front of what
    // follows it: "-0b101" is parsed as "-101" in base 2, which is -5.
    if (auto n = ParseInt("-" + std::string(p.substr(3)), base)) {
      r.kind = Plain::kInt;
      r.integer = *n;
    }
  }
  return r;
}

YamlValue valueOf(const Resolved& r, std::string_view text) {
  switch (r.kind) {
    case Plain::kNull: return YamlValue::Null();
    case Plain::kBool: return YamlValue::Bool(r.boolean);
    case Plain::kInt: return YamlValue::Int(r.integer);
    case Plain::kUint: return YamlValue::Uint(r.unsignedInteger);
    case Plain::kFloat: return YamlValue::Float(r.real);
    // Timestamps stay text: nothing in the configuration reads them as times.
    case Plain::kTimestamp:
    case Plain::kMerge:
    case Plain::kString: break;
  }
  // Uses the scalar's own text and not the copy without underscores, so a string such as "1_x"
  // comes through unchanged. A "<<" that is not a merge key also ends here as plain text.
  return YamlValue::String(std::string(text));
}

// ---------------------------------------------------------------------------------------
// Reading

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Expanded aliases may multiply a small file into a huge tree; past this many values the
// document is refused rather than exhausting memory.
constexpr size_t kMaxValues = 1'000'000;
// Nesting deeper than the parser's own limit can only come from chained aliases.
constexpr size_t kMaxDepth = 10'000;

Error yamlError(const std::string& text) { return Error::New("yaml: " + text); }

// Turns the long form of a core tag into the short one, for example "tag:yaml.org,2002:int" into
// "!!int". Other tags are returned as they are.
std::string shortTag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

std::string kindTag(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::kNull: return "!!null";
    case YamlValue::Kind::kBool: return "!!bool";
    case YamlValue::Kind::kInt:
    // Both integer kinds share one tag, so an explicit !!int also accepts a number that fits only
    // uint64.
    case YamlValue::Kind::kUint: return "!!int";
    case YamlValue::Kind::kFloat: return "!!float";
    case YamlValue::Kind::kString: return "!!str";
    case YamlValue::Kind::kSequence: return "!!seq";
    case YamlValue::Kind::kMapping: return "!!map";
  }
  return "!!str";
}

// yaml-cpp counts lines from zero, while the error messages count from one.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// The content is checked to be UTF-8 before parsing, so a byte that is not valid UTF-8 in
// a scalar can only come from the escapes "\N" and "\_" of a double-quoted scalar, which
// yaml-cpp decodes to the lone bytes 0x85 and 0xA0 instead of U+0085 and U+00A0.
std::string repairEscapes(const std::string& text) {
  if (utf8::Valid(text)) return text;
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto [rune, width] = utf8::Decode(rest);
    // A genuine U+FFFD in the text is three bytes wide, so the width of 1 is what marks an
    // undecodable byte. That byte's value is then appended as a code point: 0x85 becomes the two
    // bytes of U+0085.
    if (rune == utf8::kRuneError && width == 1) {
      utf8::Append(out, static_cast<unsigned char>(rest[0]));
    } else {
      out.append(rest.substr(0, width));
    }
    rest.remove_prefix(width);
  }
  return out;
}

// Converts one yaml-cpp tree into a YamlValue. `ancestors_` holds the collections being converted
// at the moment, and `count_` the values visited so far. An error returns without popping
// `ancestors_`, so a Converter must not be used again after a failure.
class Converter {
 public:
  Result<YamlValue> Convert(const YAML::Node& node) {
    // An alias shares its node with the anchor, so it is converted afresh at each use and each use
    // adds to the count. That is how a short file with nested aliases reaches the limit.
    if (auto err = enter(node)) return Fail(*err);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return YamlValue::Null();
      case YAML::NodeType::Scalar: return scalar(node);
      case YAML::NodeType::Sequence: {
        ancestors_.push_back(node);
        std::vector<YamlValue> items;
        for (const auto& child : node) {
          auto item = Convert(child);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        ancestors_.pop_back();
        return YamlValue::Sequence(std::move(items));
      }
      case YAML::NodeType::Map:
        --count_;  // counted again by mapping()
        return mapping(node, false);
    }
    return YamlValue::Null();
  }

  // A mapping; `textKeys` turns every scalar key into its text (the top level).
  Result<YamlValue> mapping(const YAML::Node& node, bool textKeys) {
    if (auto err = enter(node)) return Fail(*err);
    ancestors_.push_back(node);
    std::vector<YamlValue::Entry> entries;
    std::vector<std::pair<std::string, int>> seen;  // raw key text and line
    std::vector<YAML::Node> merges;
    for (const auto& pair : node) {
      const YAML::Node& keyNode = pair.first;
      // A plain "<<" without a tag is a merge, while a quoted "<<" has a different tag and is an
      // ordinary key. The merged values are set aside until the mapping's own entries are
      // complete, so it does not matter where in the mapping the "<<" stands.
      if (keyNode.IsScalar() && keyNode.Tag() == "?" && keyNode.Scalar() == "<<") {
        merges.push_back(pair.second);
        continue;
      }
      if (keyNode.IsSequence() || keyNode.IsMap()) {
        if (textKeys) {
          return Fail(yamlError("unmarshal errors:\n  line " + std::to_string(lineOf(keyNode)) + ": cannot unmarshal " +
                                (keyNode.IsMap() ? "!!map" : "!!seq") + " into string"));
        }
        return Fail(yamlError("invalid map key at line " + std::to_string(lineOf(keyNode))));
      }
      std::string raw = keyNode.IsScalar() ? repairEscapes(keyNode.Scalar()) : std::string();
      // Duplicates are detected on the text before typing, so 1 and "1" in one mapping are
      // reported as the same key, although their types differ.
      for (const auto& [text, line] : seen) {
        if (text == raw) {
          return Fail(yamlError("unmarshal errors:\n  line " + std::to_string(lineOf(keyNode)) + ": mapping key " +
                                Quote(raw) + " already defined at line " + std::to_string(line)));
        }
      }
      seen.emplace_back(raw, lineOf(keyNode));
      YamlValue key = YamlValue::Null();
      // At the top level 8080 and "8080" both give the string key "8080". In nested mappings the
      // key goes through Convert and keeps its type, so 8080 is an integer key there.
      if (textKeys) {
        if (keyNode.IsNull() || !keyNode.IsDefined()) continue;  // a null key has no text form
        key = YamlValue::String(raw);
      } else {
        auto converted = Convert(keyNode);
        if (!converted) return converted;
        key = std::move(*converted);
      }
      auto value = Convert(pair.second);
      if (!value) return value;
      // Keys written differently can still be the same value ("1" and "01", "1e5" and
      // "100000.0"): they name one entry, and the later value wins, as the
      // configuration loader reads them. Kept apart they would be written out as the
      // same key twice, a file that no longer parses.
      auto same = std::find_if(entries.begin(), entries.end(), [&](const YamlValue::Entry& e) { return e.key == key; });
      if (same != entries.end()) {
        // The entry keeps the position of its first spelling and takes the value of the later one.
        same->value = std::move(*value);
      } else {
        entries.push_back({std::move(key), std::move(*value)});
      }
    }
    // Merged entries fill in only keys the mapping does not set itself; of several merged
    // mappings the first to name a key wins.
    for (const auto& merge : merges) {
      std::vector<YAML::Node> sources;
      if (merge.IsMap()) {
        sources.push_back(merge);
      } else if (merge.IsSequence()) {
        for (const auto& item : merge) {
          if (!item.IsMap()) return Fail(yamlError("map merge requires map or sequence of maps as the value"));
          sources.push_back(item);
        }
      } else {
        return Fail(yamlError("map merge requires map or sequence of maps as the value"));
      }
      for (const auto& source : sources) {
        // The source is converted with its own merges applied first, so chains of merges resolve
        // from the inside out. Example: with b: 4 and a merge of [{a: 1}, {a: 2, b: 3}], the own b
        // stays 4, the first source adds a: 1, and the second adds nothing.
        auto merged = mapping(source, textKeys);
        if (!merged) return merged;
        for (const auto& entry : merged->entries()) {
          bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const YamlValue::Entry& e) { return e.key == entry.key; });
          if (!present) entries.push_back(entry);
        }
      }
    }
    ancestors_.pop_back();
    return YamlValue::Mapping(std::move(entries));
  }

 private:
  // Refuses a value that contains itself (an alias to an enclosing anchor), runaway
  // alias expansion and runaway nesting.
  std::optional<Error> enter(const YAML::Node& node) {
    if (++count_ > kMaxValues) return yamlError("document contains excessive aliasing");
    if (ancestors_.size() > kMaxDepth) return yamlError("exceeded max depth of 10000");
    for (const auto& ancestor : ancestors_) {
      // Compares node identity and not content, so two separate collections that look alike pass.
      // In "&a [*a]" the inner node is the outer one and is refused here, before the recursion can
      // start.
      if (ancestor.is(node)) return yamlError("anchor value contains itself");
    }
    return std::nullopt;
  }

  Result<YamlValue> scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string text = repairEscapes(node.Scalar());
    // yaml-cpp gives a plain scalar without a tag the tag "?" and a quoted one "!". Only the
    // former is typed by its looks, which is why "12" in quotes stays a string.
    if (tag == "?") return valueOf(resolvePlain(text), text);
    std::string tagName = shortTag(tag);
    // An explicit tag has the text typed even if it is quoted: !!int "12" gives the integer 12.
    // The result must agree with the tag, so !!bool yes fails, because "yes" resolves to a string.
    if (tagName == "!!int" || tagName == "!!float" || tagName == "!!bool" || tagName == "!!null") {
      YamlValue value = valueOf(resolvePlain(text), text);
      std::string got = kindTag(value);
      if (got == tagName) return value;
      // An integer is the one mismatch that is converted: !!float 3 gives 3.0.
      if (tagName == "!!float" && value.kind() == YamlValue::Kind::kInt) {
        return YamlValue::Float(static_cast<double>(value.intValue()));
      }
      if (tagName == "!!float" && value.kind() == YamlValue::Kind::kUint) {
        return YamlValue::Float(static_cast<double>(value.uintValue()));
      }
      return Fail(yamlError("cannot decode " + got + " `" + text + "` as a " + tagName));
    }
    // Quoted and block scalars, !!str, and tags this document gives no meaning to.
    return YamlValue::String(text);
  }

  size_t count_ = 0;
  std::vector<YAML::Node> ancestors_;
};

// Builds the message for a root that is not a mapping. Long scalars are shortened to seven bytes:
// "hello world" has eleven and is shown as "hello w...".
std::string unmarshalTopLevelError(const YAML::Node& node) {
  std::string tag = node.IsSequence() ? "!!seq" : "!!str";
  std::string shown;
  if (node.IsScalar()) {
    if (node.Tag() == "?") tag = kindTag(valueOf(resolvePlain(node.Scalar()), node.Scalar()));
    const std::string& value = node.Scalar();
    shown = value.size() > 10 ? " `" + value.substr(0, 7) + "...`" : " `" + value + "`";
  }
  return "unmarshal errors:\n  line " + std::to_string(lineOf(node)) + ": cannot unmarshal " + tag + shown +
         " into map[string]interface {}";
}

// ---------------------------------------------------------------------------------------
// Key order: numbers (and bools) come first by value, then other kinds, then strings in
// natural order ("a2" < "a10").
//
// The order must be a strict weak order: the writer sorts with it, and with an order that
// is not (a < b, b < c, c < a) the written key order would depend on the order the keys
// came in, so rewriting a file would keep changing it, and std::stable_sort's result is
// not even defined. So strings compare whole tokens (naturalLess) and NaN has a fixed
// place among the numbers.

int goKindRank(const YamlValue& v) {
  // Only the order of these ranks counts. The kinds that keyNumber handles all rank below the
  // others and strings rank last, which gives the order of mixed keys.
  switch (v.kind()) {
    case YamlValue::Kind::kBool: return 1;
    case YamlValue::Kind::kInt: return 2;
    case YamlValue::Kind::kUint: return 11;
    case YamlValue::Kind::kFloat: return 14;
    case YamlValue::Kind::kNull: return 20;
    case YamlValue::Kind::kMapping: return 21;
    case YamlValue::Kind::kSequence: return 23;
    case YamlValue::Kind::kString: return 24;
  }
  return 24;
}

// The conversion can merge large integers: 9007199254740993 and 9007199254740992 become the same
// double. keyLess therefore compares the exact integers when the doubles are equal.
std::optional<double> keyNumber(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::kBool: return v.boolValue() ? 1.0 : 0.0;
    case YamlValue::Kind::kInt: return static_cast<double>(v.intValue());
    case YamlValue::Kind::kUint: return static_cast<double>(v.uintValue());
    case YamlValue::Kind::kFloat: return v.floatValue();
    default: return std::nullopt;
  }
}

// Decodes to code points, so that naturalLess can step through whole characters by index.
std::u32string runesOf(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    auto [rune, width] = utf8::Decode(text);
    out += rune;
    text.remove_prefix(width);
  }
  return out;
}

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Outside ASCII, printable non-space characters of keys are letters in practice.
  return utf8::IsPrint(r) && !utf8::IsSpace(r);
}

bool isDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

// Natural order of string keys. A key is read as a sequence of tokens: a maximal run of
// ASCII digits, or any other single character. Tokens order as: characters that are
// neither digits nor letters (by code point), then digit runs (by the exact value they
// spell, so runs too long for 64 bits still order; of equal values the run with fewer
// leading zeros first), then letters (by code point). Keys compare token by token, and a
// key that is a prefix of the other comes first. Only equal keys have equal tokens, so
// this is a total order.
bool naturalLess(std::u32string_view a, std::u32string_view b) {
  auto rank = [](char32_t r) { return isDigitRune(r) ? 1 : isLetterRune(r) ? 2 : 0; };
  auto digitRun = [](std::u32string_view s, size_t from) {
    size_t end = from;
    while (end < s.size() && isDigitRune(s[end])) ++end;
    return s.substr(from, end - from);
  };
  // Strips leading zeros. A run of nothing but zeros gives an empty view, so "0" and "00" have the
  // same value and only the length of the run tells them apart.
  auto significant = [](std::u32string_view run) {
    size_t first = 0;
    while (first < run.size() && run[first] == '0') ++first;
    return run.substr(first);
  };
  // At the top of the loop both keys are identical before position i, so one index serves both and
  // digit runs start at the same place in each.
  size_t i = 0;
  while (i < a.size() && i < b.size()) {
    if (isDigitRune(a[i]) && isDigitRune(b[i])) {
      std::u32string_view ar = digitRun(a, i);
      std::u32string_view br = digitRun(b, i);
      std::u32string_view an = significant(ar);
      std::u32string_view bn = significant(br);
      // Without leading zeros the longer run is the larger number, and at equal length the order
      // by character is the order by value. Nothing has to be converted, so no run can overflow.
      // "a007" sorts before "a10" since "7" is shorter than "10", and "a1" before "a01" by the
      // length of the full run.
      if (an.size() != bn.size()) return an.size() < bn.size();
      if (an != bn) return an < bn;
      if (ar.size() != br.size()) return ar.size() < br.size();
      i += ar.size();  // the same run in both
      continue;
    }
    if (a[i] != b[i]) {
      int ak = rank(a[i]);
      int bk = rank(b[i]);
      if (ak != bk) return ak < bk;
      return a[i] < b[i];
    }
    ++i;
  }
  return a.size() < b.size();
}

bool keyLess(const YamlValue& a, const YamlValue& b) {
  auto af = keyNumber(a);
  auto bf = keyNumber(b);
  if (af && bf) {
    // NaN equals nothing, not even itself: it sorts after every other number.
    bool an = std::isnan(*af);
    bool bn = std::isnan(*bf);
    // If just one of the two is NaN, a is less exactly when b is the NaN.
    if (an != bn) return bn;
    if (!an && *af != *bf) return *af < *bf;
    // Keys compare by double first, then by rank, then by exact value. This fixed sequence of
    // criteria keeps the order transitive: true, 1 and 1.0 all have the number 1 and sort in that
    // order.
    if (goKindRank(a) != goKindRank(b)) return goKindRank(a) < goKindRank(b);
    if (a.kind() == YamlValue::Kind::kInt && b.kind() == YamlValue::Kind::kInt) return a.intValue() < b.intValue();
    if (a.kind() == YamlValue::Kind::kUint && b.kind() == YamlValue::Kind::kUint) {
      return a.uintValue() < b.uintValue();
    }
    if (a.kind() == YamlValue::Kind::kBool && b.kind() == YamlValue::Kind::kBool) {
      return !a.boolValue() && b.boolValue();
    }
    return false;
  }
  // With at least one key that is not a string, and not two numbers, only the kinds decide. Two
  // keys of the same kind then count as equivalent.
  if (!a.isString() || !b.isString()) return goKindRank(a) < goKindRank(b);
  return naturalLess(runesOf(a.stringValue()), runesOf(b.stringValue()));
}

// ---------------------------------------------------------------------------------------
// Writing: a block-style emitter with four-space indentation. Sequence items sit one
// level below their key; a collection inside a sequence item starts right after "- ".

constexpr int kIndent = 4;

// Whether a base-60 number, which older YAML readers take for a number.
bool isBase60Float(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  // Needs a colon and a leading sign or digit. "12:30:45" matches, so the writer quotes such a
  // string; "12:75" does not, because a group of two digits must start with 0 to 5.
  if (!(c == '+' || c == '-' || isDigit(c)) || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i < s.size() && s[i] >= '0' && s[i] <= '5' && i + 1 < s.size() && isDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && isDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Words that older YAML readers take for booleans.
bool isOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "on",  "On",  "ON",
                                                "n", "N", "no",  "No",  "NO",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Character classes of the emitter, over the UTF-8 sequence starting at s[i].
bool isBreakAt(std::string_view s, size_t i) {
  // Besides CR and LF this recognises the UTF-8 bytes of U+0085 (C2 85), U+2028 (E2 80 A8) and
  // U+2029 (E2 80 A9).
  unsigned char c = s[i];
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return true;
  }
  return false;
}

bool isPrintableAt(std::string_view s, size_t i) {
  // Reads beyond the end yield 0, so a sequence cut short at the end of the string causes no read
  // out of bounds.
  auto at = [&](size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = at(i);
  // Judges by the first bytes of a character. The tab, the byte order mark, U+FFFE, U+FFFF and
  // every four-byte character are not printable here, so a string that holds an emoji is written
  // double-quoted with an escape.
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && at(i + 1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && at(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(at(i + 1) == 0xBB && at(i + 2) == 0xBF) &&
          !(at(i + 1) == 0xBF && (at(i + 2) == 0xBE || at(i + 2) == 0xBF)));
}

// U+2028 and U+2029 end a line for some YAML readers and not for others.
bool isUnicodeLineSeparatorAt(std::string_view s, size_t i) {
  return isBreakAt(s, i) && static_cast<unsigned char>(s[i]) == 0xE2;
}

size_t widthAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The lead byte gives the width. A stray continuation byte counts as one, so callers always move
  // forward, and the result never reaches past the end.
  size_t w = (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return std::min(w, s.size() - i);
}

bool isBlankAt(std::string_view s, size_t i) { return i < s.size() && (s[i] == ' ' || s[i] == '\t'); }

// Tells which styles can carry a text without changing it. Double quotes have no flag, because
// with their escapes they are the fallback for everything.
struct ScalarAnalysis {
  bool multiline = false;
  bool blockPlainAllowed = true;
  bool singleQuotedAllowed = true;
  bool blockAllowed = true;
};

ScalarAnalysis analyzeScalar(std::string_view value) {
  ScalarAnalysis a;
  if (value.empty()) {
    // An empty text has no line for a literal block to hold.
    a.blockAllowed = false;
    return a;
  }
  bool blockIndicators = false, lineBreaks = false, special = false, tabs = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  if (value.starts_with("---") || value.starts_with("...")) blockIndicators = true;
  bool precededByWhitespace = true;
  for (size_t i = 0; i < value.size();) {
    size_t w = widthAt(value, i);
    // The end of the text counts as whitespace: "a:" written plain would otherwise be read as a
    // key with no value.
    bool followedByWhitespace = i + w >= value.size() || isBlankAt(value, i + w);
    char c = value[i];
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`': blockIndicators = true; break;
        // These three are indicators only before whitespace, so "-a" may stay plain while "- a"
        // has to be quoted.
        case '?':
        case ':':
        case '-':
          if (followedByWhitespace) blockIndicators = true;
          break;
        default: break;
      }
    } else {
      // Inside the text, ": " would start a value and " #" a comment. "a:b" and "a#b" are harmless
      // and stay plain.
      if (c == ':' && followedByWhitespace) blockIndicators = true;
      if (c == '#' && precededByWhitespace) blockIndicators = true;
    }
    if (c == '\t') {
      tabs = true;
    } else if (!isPrintableAt(value, i) || isUnicodeLineSeparatorAt(value, i)) {
      special = true;
    }
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w == value.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreakAt(value, i)) {
      lineBreaks = true;
      if (i == 0) leadingBreak = true;
      if (i + w == value.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    // Set after the checks above, so that in the next round it describes the character before.
    precededByWhitespace = isBlankAt(value, i) || isBreakAt(value, i) || c == '\0';
    i += w;
  }
  a.multiline = lineBreaks;
  // A reader strips whitespace around a plain scalar, so text that starts or ends with some has to
  // be quoted.
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlainAllowed = false;
  if (trailingSpace) a.blockAllowed = false;
  // A space after a line break still allows a literal block, which keeps indented lines. A space
  // before a break, checked next, does not, so "x \ny" is written double-quoted.
  if (breakSpace) {
    a.blockPlainAllowed = false;
    a.singleQuotedAllowed = false;
  }
  if (spaceBreak || tabs || special) {
    a.blockPlainAllowed = false;
    a.singleQuotedAllowed = false;
  }
  if (spaceBreak || special) a.blockAllowed = false;
  if (lineBreaks) a.blockPlainAllowed = false;
  if (blockIndicators) a.blockPlainAllowed = false;
  return a;
}

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Go's strconv.FormatFloat(f, 'g', -1, 64), except that a whole number keeps a ".0" so
// that it reads back as a float.
std::string formatFloat(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Gives the shortest digits that read back as the same double. The text is then taken apart:
  // 1234.5 arrives as "1.2345e+03", giving the digits "12345" and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 5 are written without "e". 1000000.0 has exponent 6 and becomes "1e+06",
  // which needs no ".0", because the "e" already makes it read as a float.
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    std::string expDigits = std::to_string(std::abs(exponent));
    if (expDigits.size() < 2) expDigits = "0" + expDigits;
    out += expDigits;
    return out;
  }
  // Examples: 0.00025 has the digits "25" and pointAt -3, so three zeros follow "0."; 100000.0 has
  // the digit "1" and pointAt 6, so five zeros and ".0" are added; 1234.5 has pointAt 4 and is
  // split after "1234".
  int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out += "0." + std::string(static_cast<size_t>(-pointAt), '0') + digits;
  } else if (static_cast<size_t>(pointAt) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(pointAt) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, pointAt) + "." + digits.substr(pointAt);
  }
  return out;
}

// Writes the text front to back, keeping a little state about the line it is on. `column_` is the
// write position, `whitespace_` says that no separating space is needed, and `indention_` that the
// line so far holds only indentation and markers such as "-". From these writeIndent decides
// whether a new line is due.
class Emitter {
 public:
  std::string Finish() {
    writeIndent();  // ends the last line
    return std::move(out_);
  }

  // Emits `v`; `inSequenceItem` is true right after "- ", `simpleKey` for a mapping key.
  void node(const YamlValue& v, bool inSequenceItem, bool simpleKey) {
    switch (v.kind()) {
      case YamlValue::Kind::kMapping:
        // An empty collection has no entry to show its type in block style, so it is written as
        // "{}" or "[]".
        if (v.entries().empty()) {
          writeIndicator("{", true, true, false);
          writeIndicator("}", false, false, false);
        } else {
          blockMapping(v, inSequenceItem);
        }
        return;
      case YamlValue::Kind::kSequence:
        if (v.items().empty()) {
          writeIndicator("[", true, true, false);
          writeIndicator("]", false, false, false);
        } else {
          blockSequence(v, inSequenceItem);
        }
        return;
      case YamlValue::Kind::kNull: return scalar("null", Style::kPlain, inSequenceItem, simpleKey);
      case YamlValue::Kind::kBool:
        return scalar(v.boolValue() ? "true" : "false", Style::kPlain, inSequenceItem, simpleKey);
      case YamlValue::Kind::kInt: return scalar(std::to_string(v.intValue()), Style::kPlain, inSequenceItem, simpleKey);
      case YamlValue::Kind::kUint:
        return scalar(std::to_string(v.uintValue()), Style::kPlain, inSequenceItem, simpleKey);
      case YamlValue::Kind::kFloat:
        return scalar(formatFloat(v.floatValue()), Style::kPlain, inSequenceItem, simpleKey);
      case YamlValue::Kind::kString: {
        const std::string& s = v.stringValue();
        // Plain is allowed only if the text would come back as a string. The strings "123",
        // "null", "" and "<<" resolve to something else and get double quotes; "yes" and "12:30"
        // get them for the sake of older readers.
        bool canUsePlain = resolvePlain(s).kind == Plain::kString && !isBase60Float(s) && !isOldBool(s);
        Style style = s.find('\n') != std::string::npos ? Style::kLiteral
                      : canUsePlain                     ? Style::kPlain
                                                        : Style::kDouble;
        return scalar(s, style, inSequenceItem, simpleKey);
      }
    }
  }

 private:
  void blockMapping(const YamlValue& v, bool inSequenceItem) {
    increaseIndent(false, inSequenceItem);
    std::vector<const YamlValue::Entry*> sorted;
    // Sorts pointers, so the tree itself keeps its order and no entry is copied.
    for (const auto& entry : v.entries()) sorted.push_back(&entry);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const YamlValue::Entry* a, const YamlValue::Entry* b) { return keyLess(a->key, b->key); });
    for (const auto* entry : sorted) {
      writeIndent();
      if (isSimpleKey(entry->key)) {
        node(entry->key, false, true);
        writeIndicator(":", false, false, false);
      } else {
        // A key that spans lines or is longer than 128 bytes is written in the explicit form, "? "
        // before the key and ": " on a line of its own before the value.
        writeIndicator("?", true, false, true);
        node(entry->key, false, false);
        writeIndent();
        writeIndicator(":", true, false, true);
      }
      node(entry->value, false, false);
    }
    decreaseIndent();
  }

  void blockSequence(const YamlValue& v, bool inSequenceItem) {
    increaseIndent(false, inSequenceItem);
    for (const auto& item : v.items()) {
      writeIndent();
      writeIndicator("-", true, false, true);
      node(item, true, false);
    }
    decreaseIndent();
  }

  // Must give the same text that node() writes for a scalar key, since isSimpleKey measures this
  // text to choose between the key forms.
  static std::string keyText(const YamlValue& key) {
    switch (key.kind()) {
      case YamlValue::Kind::kString: return key.stringValue();
      case YamlValue::Kind::kNull: return "null";
      case YamlValue::Kind::kBool: return key.boolValue() ? "true" : "false";
      case YamlValue::Kind::kInt: return std::to_string(key.intValue());
      case YamlValue::Kind::kUint: return std::to_string(key.uintValue());
      case YamlValue::Kind::kFloat: return formatFloat(key.floatValue());
      default: return {};
    }
  }

  static bool isSimpleKey(const YamlValue& key) {
    std::string text = keyText(key);
    return !analyzeScalar(text).multiline && text.size() <= 128;
  }

  void scalar(std::string_view value, Style requested, bool inSequenceItem, bool simpleKey) {
    ScalarAnalysis a = analyzeScalar(value);
    Style style = requested;
    // The checks run from the requested style towards double quotes and never back. "a: b" asks
    // for plain, is refused for its colon and gets single quotes; with a tab in it, single quotes
    // are refused too and it ends up double-quoted.
    if (simpleKey && a.multiline) style = Style::kDouble;
    if (style == Style::kPlain) {
      if (!a.blockPlainAllowed) style = Style::kSingle;
      if (value.empty() && simpleKey) style = Style::kSingle;
    }
    if (style == Style::kSingle && !a.singleQuotedAllowed) style = Style::kDouble;
    if (style == Style::kLiteral && (!a.blockAllowed || simpleKey)) style = Style::kDouble;

    // Pushes the level even for a single scalar, because a literal block indents its lines by it.
    // decreaseIndent at the end restores the old one.
    increaseIndent(true, inSequenceItem);
    // A literal whose first line starts with a space or a break needs an explicit
    // indentation indicator, counted from the enclosing collection's indentation; it is
    // only right where the content sits exactly one level (four columns) deeper.
    if (style == Style::kLiteral && (value[0] == ' ' || isBreakAt(value, 0)) && indent_ != indents_.back() + kIndent) {
      style = Style::kDouble;
    }
    switch (style) {
      case Style::kPlain: writePlain(value); break;
      case Style::kSingle: writeSingleQuoted(value); break;
      case Style::kDouble: writeDoubleQuoted(value); break;
      case Style::kLiteral: writeLiteral(value); break;
    }
    decreaseIndent();
  }

  void put(char c) {
    out_ += c;
    ++column_;
  }

  void putBreak() {
    out_ += '\n';
    column_ = 0;
    indention_ = true;
  }

  // Copies one UTF-8 character.
  void writeChar(std::string_view s, size_t& i) {
    size_t w = widthAt(s, i);
    out_.append(s.substr(i, w));
    ++column_;
    i += w;
  }

  void writeIndent() {
    int indent = std::max(indent_, 0);
    // Starts a new line unless the current one holds only indentation and markers and has room
    // left. After a "-" in column 4 the position is 5, so a mapping at level 6 is padded by one
    // space and begins on the same line.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) putBreak();
    while (column_ < indent) put(' ');
    whitespace_ = true;
  }

  void writeIndicator(std::string_view indicator, bool needWhitespace, bool isWhitespace, bool isIndention) {
    if (needWhitespace && !whitespace_) put(' ');
    out_.append(indicator);
    column_ += static_cast<int>(indicator.size());
    whitespace_ = isWhitespace;
    // Once a line has real content the flag stays false until the next break, whatever markers
    // follow.
    indention_ = indention_ && isIndention;
  }

  void increaseIndent(bool flow, bool inSequenceItem) {
    indents_.push_back(indent_);
    // The root starts at -1, so the top-level mapping lands at level 0 and not at 4.
    if (indent_ < 0) {
      indent_ = flow ? kIndent : 0;
    } else if (inSequenceItem) {
      indent_ += 2;  // just past the "- "
    } else {
      // Rounds up to the next multiple of four: 0 becomes 4, and 6, the level of a mapping in a
      // sequence item, becomes 8.
      indent_ = kIndent * ((indent_ + kIndent) / kIndent);
    }
  }

  void decreaseIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void writePlain(std::string_view value) {
    if (!value.empty() && !whitespace_) put(' ');
    for (size_t i = 0; i < value.size();) writeChar(value, i);
    if (!value.empty()) whitespace_ = false;
    indention_ = false;
  }

  void writeSingleQuoted(std::string_view value) {
    writeIndicator("'", true, false, false);
    for (size_t i = 0; i < value.size();) {
      // A quote inside single quotes is doubled, so it's becomes 'it''s'. No other character needs
      // an escape in this style, since scalar() allows it only for texts without special
      // characters.
      if (value[i] == '\'') put('\'');
      writeChar(value, i);
    }
    writeIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void writeDoubleQuoted(std::string_view value) {
    writeIndicator("\"", true, false, false);
    for (size_t i = 0; i < value.size();) {
      unsigned char c = value[i];
      bool bom = c == 0xEF && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0xBB &&
                 static_cast<unsigned char>(value[i + 2]) == 0xBF;
      if (!isPrintableAt(value, i) || bom || isBreakAt(value, i) || c == '"' || c == '\\') {
        // Decodes the whole character, because the escape names the code point and not its bytes.
        auto [rune, width] = utf8::Decode(value.substr(i));
        i += width;
        put('\\');
        switch (rune) {
          case 0x00: put('0'); break;
          case 0x07: put('a'); break;
          case 0x08: put('b'); break;
          case 0x09: put('t'); break;
          case 0x0A: put('n'); break;
          case 0x0B: put('v'); break;
          case 0x0C: put('f'); break;
          case 0x0D: put('r'); break;
          case 0x1B: put('e'); break;
          case 0x22: put('"'); break;
          case 0x5C: put('\\'); break;
          // U+0085 is written as \x85: some readers decode the short form \N to a lone byte.
          case 0xA0: put('_'); break;
          case 0x2028: put('L'); break;
          case 0x2029: put('P'); break;
          default: {
            int digits = rune <= 0xFF ? 2 : rune <= 0xFFFF ? 4 : 8;
            put(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
            static constexpr char kHex[] = "0123456789ABCDEF";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(kHex[(rune >> shift) & 0xF]);
          }
        }
      } else {
        writeChar(value, i);
      }
    }
    writeIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void writeLiteral(std::string_view value) {
    writeIndicator("|", true, false, false);
    // A reader takes the indentation from the first line that has content. If the text itself
    // begins with a space or an empty line that guess would go wrong, so the width is stated.
    if (value[0] == ' ' || isBreakAt(value, 0)) {
      writeIndicator(std::string(1, static_cast<char>('0' + kIndent)), false, false, false);
    }
    // Chomping: "-" strips a missing final break, "+" keeps several, none keeps one.
    size_t last = value.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(value[last]) & 0xC0) == 0x80) --last;
    if (!isBreakAt(value, last)) {
      writeIndicator("-", false, false, false);
    } else if (last == 0) {
      writeIndicator("+", false, false, false);
    } else {
      size_t before = last - 1;
      while (before > 0 && (static_cast<unsigned char>(value[before]) & 0xC0) == 0x80) --before;
      if (isBreakAt(value, before)) writeIndicator("+", false, false, false);
    }
    putBreak();
    whitespace_ = true;
    bool breaks = true;
    for (size_t i = 0; i < value.size();) {
      if (isBreakAt(value, i)) {
        if (value[i] == '\n') {
          putBreak();
          ++i;
        } else {
          writeChar(value, i);
          column_ = 0;
          indention_ = true;
        }
        breaks = true;
      } else {
        // Indents only before a character that is not a break, so empty lines stay free of
        // trailing spaces.
        if (breaks) writeIndent();
        writeChar(value, i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  std::string out_;
  int column_ = 0;
  // -1 means outside the root collection; increaseIndent treats the first level separately because
  // of it.
  int indent_ = -1;
  std::vector<int> indents_;
  bool whitespace_ = true;
  bool indention_ = true;
};

}  // namespace

Result<YamlValue> ParseConfigDocument(std::string_view content) {
  // Content that starts with a UTF-16 byte order mark skips the UTF-8 check, and yaml-cpp does the
  // decoding.
  bool utf16 = content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF");
  if (!utf16 && !utf8::Valid(content)) return Fail(yamlError("invalid leading UTF-8 octet"));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Fail(yamlError("line " + std::to_string(e.mark.line + 1) + ": " + e.msg));
  } catch (const std::exception& e) {
    return Fail(yamlError(e.what()));
  }
  // An empty file, or one with only comments, counts as a configuration without settings and not
  // as an error.
  if (!root.IsDefined() || root.IsNull()) return YamlValue::Mapping();
  if (!root.IsMap()) return Fail(yamlError(unmarshalTopLevelError(root)));
  try {
    Converter converter;
    // Calls mapping() directly instead of Convert(), since only this way do the top-level keys
    // become text.
    return converter.mapping(root, true);
  } catch (const std::exception& e) {
    return Fail(yamlError(e.what()));
  }
}

Result<std::string> MarshalYAML(const YamlValue& root) {
  if (!root.isMapping()) return Fail(Error::New("yaml: the document root must be a mapping"));
  Emitter emitter;
  // The root is neither in a sequence item nor a key. An empty root mapping gives "{}" and a line
  // break.
  emitter.node(root, false, false);
  return emitter.Finish();
}

}  // namespace parcelry::admin
