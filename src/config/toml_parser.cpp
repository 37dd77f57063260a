// TOML through toml++ (built with exceptions: a syntax error arrives as
// toml::parse_error, caught here); see parsers.h. toml++ bounds the nesting of arrays
// and inline tables itself.
#include <toml++/toml.h>

#include <sstream>
#include <string>

#include "config/parsers.h"

namespace parcelry::config {

namespace {

template <class T>
std::string printed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Recurses through tables and arrays, one level of depth each; anything deeper than kMaxDepth
// becomes a null value instead of an error.
Value convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return Value();
  if (auto* table = node.as_table()) {
    Value::Map map;
    for (const auto& [key, member] : *table) {
      // Keys that differ only in case fall on the same entry, and the member visited last stays.
      map[LowerKey(key.str())] = convert(member, depth + 1);
    }
    return Value(std::move(map));
  }
  if (auto* array = node.as_array()) {
    Value::List list;
    for (const auto& item : *array) list.push_back(convert(item, depth + 1));
    return Value(std::move(list));
  }
  if (auto* v = node.as_string()) return Value(v->get());
  // Integers and floating-point numbers keep separate types here, unlike in ParseJSON, where every
  // number is a double.
  if (auto* v = node.as_integer()) return Value(static_cast<int64_t>(v->get()));
  if (auto* v = node.as_floating_point()) return Value(v->get());
  if (auto* v = node.as_boolean()) return Value(v->get());
  if (auto* v = node.as_date()) return Value(printed(v->get()));
  if (auto* v = node.as_time()) return Value(printed(v->get()));
  if (auto* v = node.as_date_time()) return Value(printed(v->get()));
  return Value();
}

}  // namespace

Result<Value> ParseTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    // A parsed document is itself a table, so the result's root is a map, even for empty text.
    return convert(table, 0);
  } catch (const toml::parse_error& e) {
    // This handler must precede the one for std::exception, the base class of parse_error, or the
    // line number would be lost.
    return Fail(
        Error::New("toml: line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description())));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("toml: ") + e.what()));
  }
}

}  // namespace parcelry::config
