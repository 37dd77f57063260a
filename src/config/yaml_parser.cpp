// YAML through yaml-cpp; see parsers.h. yaml-cpp reports plain (unquoted, untagged)
// scalars with the tag "?" and quoted or block scalars with "!", which is what the
// core-schema resolution below keys on.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "config/parsers.h"

namespace parcelry::config {

namespace {

// Aliases share nodes in the document but are copied into the tree; this bounds the
// copies so that a small file of nested aliases cannot expand into billions of nodes.
constexpr size_t kMaxNodes = 1 << 20;

// An empty range is no match, so a lone sign or a bare exponent never passes as a number:
// allOf("+", 1, isDec) and allOf("1e", 2, isDec) are both false.
bool allOf(std::string_view s, size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDec(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && isDec(s[i])) ++i, ++fracDigits;
  }
  // Digits are needed on at least one side of the dot: "5." and ".5" pass, "." and "+" do not.
  if (intDigits == 0 && !(dot && fracDigits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    return allOf(s, i, isDec);
  }
  return i == s.size();
}

// Callers pass only text already matched as a decimal number. from_chars accepts a leading minus
// but not a plus, so without the first step "+1.5" would come out as 0.
double parseDouble(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; strtod gives +-HUGE_VAL or 0.
    v = std::strtod(std::string(s).c_str(), nullptr);
  }
  return v;
}

// The YAML 1.2 core schema resolution of a plain scalar.
Value resolvePlain(const std::string& s) {
  // The empty scalar has to return here, as the tests below read v[0].
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  std::string_view v = s;
  size_t sign = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  // Leading zeros do not mean octal: "010" gives 10. A number such as 9223372036854775808, one
  // past the int64_t maximum, becomes a double instead of failing.
  if (allOf(v, sign, isDec)) {
    int64_t n = 0;
    std::string_view digits = v.substr(v[0] == '+' ? 1 : 0);
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    if (res.ec == std::errc()) return Value(n);
    return Value(parseDouble(v));  // beyond 64 bits
  }
  // "0o17" gives 15 and "0x1F" gives 31. A signed "-0x10" stays text, and so does a value too
  // large for int64_t, unlike a decimal one.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    bool hex = v[1] == 'x';
    if (allOf(v, 2, hex ? isHex : isOct)) {
      int64_t n = 0;
      auto res = std::from_chars(v.data() + 2, v.data() + v.size(), n, hex ? 16 : 8);
      if (res.ec == std::errc()) return Value(n);
      return Value(s);
    }
  }
  if (isCoreFloat(v)) return Value(parseDouble(v));
  std::string_view rest = v.substr(sign);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value(v[0] == '-' ? -inf : inf);
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(s);
}

std::string lineOf(const YAML::Mark& mark) { return std::to_string(mark.line + 1); }

// Builds the tree by recursion. The node count runs across the whole document, so each document
// needs a Converter of its own, as ParseYAML makes.
struct Converter {
  size_t nodes = 0;

  Result<Value> convert(const YAML::Node& node, int depth) {
    // An aliased node is counted again at each place it is used, so the limit holds for the
    // expanded tree, not for the file's size.
    if (++nodes > kMaxNodes) {
      return Fail(Error::New("yaml: line " + lineOf(node.Mark()) + ": document expands to too many nodes"));
    }
    // The root is at depth 0, so depth 256 is still converted and 257 is refused.
    if (depth > kMaxDepth) {
      return Fail(
          Error::New("yaml: line " + lineOf(node.Mark()) + ": exceeded max depth of " + std::to_string(kMaxDepth)));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value();
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // The tag lets the text be resolved but does not force a type: !!int "12" gives 12, while
        // !!int abc stays text.
        if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
            tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
          return resolvePlain(node.Scalar());
        }
        return Value(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Value::List list;
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        Value::Map map;
        std::map<std::string, size_t> seen;  // key as written -> its line, for duplicates
        std::vector<Value> merges;
        for (const auto& entry : node) {
          std::string key;
          if (entry.first.IsScalar() || entry.first.IsNull()) {
            std::string written = entry.first.IsScalar() ? entry.first.Scalar() : "";
            auto [it, fresh] = seen.emplace(written, entry.first.Mark().line + 1);
            if (!fresh) {
              return Fail(Error::New("yaml: line " + lineOf(entry.first.Mark()) + ": mapping key " + Quote(written) +
                                     " already defined at line " + std::to_string(it->second)));
            }
            // Duplicates are checked on the spelling in the file, before folding: Port: 1 followed
            // by port: 2 is accepted, and the later value overwrites the earlier.
            key = LowerKey(written);
          } else {
            return Fail(Error::New("yaml: line " + lineOf(entry.first.Mark()) + ": mapping key is not a scalar"));
          }
          auto v = convert(entry.second, depth + 1);
          if (!v) return v;
          // Only an unquoted << with a map or list merges; otherwise it is stored as an ordinary
          // member. Sources are held back until the mapping's own entries are in, so the place of
          // the << line does not matter.
          if (key == "<<" && entry.first.Tag() == "?" && (v->IsMap() || v->IsList())) {
            merges.push_back(std::move(*v));
            continue;
          }
          map[std::move(key)] = std::move(*v);
        }
        // Merge keys ("<<: *base" or "<<: [*a, *b]") add the members the mapping does
        // not define itself; among several sources the first one listed wins.
        for (auto& source : merges) {
          Value::List sources = source.IsList() ? std::move(source.AsList()) : Value::List{std::move(source)};
          for (auto& from : sources) {
            if (!from.IsMap()) {
              return Fail(Error::New("yaml: line " + lineOf(node.Mark()) +
                                     ": map merge requires map or sequence of maps as the value"));
            }
            // emplace leaves an existing key alone, which gives both precedence rules: own y: 4
            // with sources {x: 1} and {x: 2, y: 3} ends as x 1, y 4. Source keys were lower-cased
            // by their own conversion.
            for (auto& [k, member] : from.AsMap()) map.emplace(k, std::move(member));
          }
        }
        return Value(std::move(map));
      }
    }
    return Value();
  }
};

}  // namespace

// An empty document yields an empty map, not an error. YAML::Exception derives from
// std::runtime_error, so its handler has to stand before the std::exception one, which would take
// it without reading its mark.
Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return Value(Value::Map{});
    if (!root.IsMap()) {
      return Fail(
          Error::New("yaml: line " + lineOf(root.Mark()) + ": the document is not a mapping of keys to values"));
    }
    Converter converter;
    return converter.convert(root, 0);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Error::New("yaml: " + e.msg));
    return Fail(Error::New("yaml: line " + lineOf(e.mark) + ": " + e.msg));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("yaml: ") + e.what()));
  }
}

}  // namespace parcelry::config
