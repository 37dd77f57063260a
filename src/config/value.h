// The generic value tree that every configuration file parser produces: maps with
// lower-cased keys (sorted), lists and typed scalars (text, 64-bit integer, double,
// bool, null). The loader reads the known keys out of this tree and converts them into
// the typed Config record. Values are plain data: copyable, no shared state, safe to
// read from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parcelry::config {

// Nesting deeper than this is refused by every parser, so that walking, printing and
// destroying a tree never runs out of stack whatever the file holds.
inline constexpr int kMaxDepth = 256;

struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, List, Map>;

  Storage data;

  Value() = default;
  Value(bool v) : data(v) {}
  Value(int64_t v) : data(v) {}
  Value(double v) : data(v) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(List v) : data(std::move(v)) {}
  Value(Map v) : data(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  bool IsBool() const { return std::holds_alternative<bool>(data); }
  bool IsInt() const { return std::holds_alternative<int64_t>(data); }
  bool IsDouble() const { return std::holds_alternative<double>(data); }
  bool IsString() const { return std::holds_alternative<std::string>(data); }
  bool IsList() const { return std::holds_alternative<List>(data); }
  bool IsMap() const { return std::holds_alternative<Map>(data); }

  bool AsBool() const { return std::get<bool>(data); }
  int64_t AsInt() const { return std::get<int64_t>(data); }
  double AsDouble() const { return std::get<double>(data); }
  const std::string& AsString() const { return std::get<std::string>(data); }
  const List& AsList() const { return std::get<List>(data); }
  List& AsList() { return std::get<List>(data); }
  const Map& AsMap() const { return std::get<Map>(data); }
  Map& AsMap() { return std::get<Map>(data); }

  friend bool operator==(const Value&, const Value&) = default;
};

// Keys are matched without regard to case: every parser stores keys through this. ASCII
// letters are folded, and so are the two non-ASCII letters whose lower-case form is
// ASCII (U+212A KELVIN SIGN -> "k", U+0130 -> "i").
std::string LowerKey(std::string_view key);

// Stores `value` under the dotted `key` ("server.port" -> map server, member port),
// creating maps on the way; an intermediate scalar is replaced by a map, so the later
// line wins as in the file's own order. Used by the flat formats (properties, dotenv,
// INI section names). The key is lower-cased here.
void SetDotted(Value::Map& root, std::string_view key, Value value);

// Whether the dotted `key` has more than kMaxDepth elements: the flat formats refuse such
// a key ("nesting too deep"), as the others refuse deep nesting, for SetDotted would nest
// one map per element.
bool NestsTooDeep(std::string_view key);

// Merges `from` into `into`: maps are merged member by member, anything else replaces.
void MergeInto(Value& into, Value from);

// The value as Go's fmt "%v" prints the decoded form ("map[a:1 b:[x y]]", "<nil>",
// "1e+06"), used inside conversion error messages.
std::string GoFormat(const Value& value);

// Go's strconv.FormatFloat(v, 'f', -1, 64): the shortest text that reads back as `v`,
// never in exponent form ("+Inf", "-Inf", "NaN" for the special values).
std::string FormatFloatF(double v);

}  // namespace parcelry::config
