/*
 * Builds, merges and prints the value trees that configuration text is parsed into. Keys are
 * lower-cased on the way in, and a dotted key is spread over nested maps, created as needed. A
 * caller has to test a key with NestsTooDeep before handing it to SetDotted, which follows every
 * dot it finds. Merging and printing both recurse, so their stack use grows with the depth of the
 * tree.
 */
#include "config/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace parcelry::config {

std::string LowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // Only ASCII capitals and the two characters below, whose lower case is an ASCII letter, are
    // changed; all other bytes pass through as they are.
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

void SetDotted(Value::Map& root, std::string_view key, Value value) {
  std::string lowered = LowerKey(key);
  std::string_view rest = lowered;
  Value::Map* map = &root;
  for (;;) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      (*map)[std::string(rest)] = std::move(value);
      return;
    }
    // For "server.port" this finds or creates "server", then goes on with "port". A scalar or list
    // already there gives way to an empty map, so a later "a.b" discards an earlier plain "a".
    Value& next = (*map)[std::string(rest.substr(0, dot))];
    if (!next.IsMap()) next = Value(Value::Map{});
    map = &next.AsMap();
    rest.remove_prefix(dot + 1);
  }
}

bool NestsTooDeep(std::string_view key) { return std::count(key.begin(), key.end(), '.') >= kMaxDepth; }

// Where both sides are maps, members are combined; otherwise `from` wins, so lists are replaced
// and not joined. Merging {b:{d:2}} into {b:{c:1}} gives {b:{c:1,d:2}}.
void MergeInto(Value& into, Value from) {
  if (into.IsMap() && from.IsMap()) {
    for (auto& [key, member] : from.AsMap()) {
      auto it = into.AsMap().find(key);
      if (it == into.AsMap().end()) {
        into.AsMap().emplace(key, std::move(member));
      } else {
        MergeInto(it->second, std::move(member));
      }
    }
    return;
  }
  into = std::move(from);
}

std::string FormatFloatF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest fixed form of a double needs well under 400 characters, even near the smallest or
  // largest magnitude, so the conversion cannot run out of room.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// Go's %v for a float64: %g with the shortest digits, switching to the exponent form
// when the decimal exponent is below -4 or at least 6.
std::string formatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The exponent is read back from the scientific text: 1500000 gives "1.5e+06", exponent 6, and
  // stays so; 9000 gives "9e+03", exponent 3, and is printed as "9000".
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  return FormatFloatF(v);
}

void appendGo(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloatV(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text goes in without quotes, so a list of "a" and "b" prints as "[a b]", just like a
          // list holding the single text "a b".
          out += v;
        } else if constexpr (std::is_same_v<T, Value::List>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            appendGo(out, v[i]);
          }
          out += ']';
        } else {
          out += "map[";
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out += ' ';
            first = false;
            out += key;
            out += ':';
            appendGo(out, member);
          }
          out += ']';
        }
      },
      value.data);
}

}  // namespace

std::string GoFormat(const Value& value) {
  std::string out;
  appendGo(out, value);
  return out;
}

}  // namespace parcelry::config
