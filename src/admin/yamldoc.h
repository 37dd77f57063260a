// The configuration file as a generic YAML tree, for the credential bootstrap that
// rewrites it. ParseConfigDocument reads the first YAML document of a file into a
// mapping with string keys whose values keep their YAML kinds (null, bool, integer,
// float, string, sequence, mapping); MarshalYAML writes such a tree back as block-style
// YAML with every mapping's keys sorted and each level indented by four spaces.
//
// Plain scalars are typed by the YAML core rules ("8080" an integer, "true" a bool,
// "1e5" a float, "~" null; "0x1F", "0o17" and "017" integers, "1_000" too), quoted ones
// are strings. Anchors and aliases are expanded, merge keys ("<<") applied, comments and
// later documents dropped. On the way out a string is quoted whenever its plain form
// would read back as something else, so parsing the output gives the same tree.
//
// Values are plain data: copyable, no shared state; the functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace parcelry::admin {

class YamlValue {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kSequence, kMapping };
  struct Entry;

  static YamlValue Null();
  static YamlValue Bool(bool value);
  static YamlValue Int(int64_t value);
  // Integers above the signed 64-bit range.
  static YamlValue Uint(uint64_t value);
  static YamlValue Float(double value);
  static YamlValue String(std::string value);
  static YamlValue Sequence();
  static YamlValue Sequence(std::vector<YamlValue> items);
  // Entries in the given order; keys are scalar values.
  static YamlValue Mapping();
  static YamlValue Mapping(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  bool isMapping() const { return kind_ == Kind::kMapping; }
  bool isString() const { return kind_ == Kind::kString; }

  bool boolValue() const { return bool_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }
  const std::string& stringValue() const { return string_; }
  const std::vector<YamlValue>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Mappings: the value under the string key `key`, or nullptr.
  const YamlValue* Find(std::string_view key) const;
  // Mappings: replaces the value under the string key `key`, or appends the entry.
  void Set(std::string_view key, YamlValue value);
  // Mappings: true when every key is a string.
  bool HasOnlyStringKeys() const;

  // Structural equality; mappings compare regardless of entry order, floats by value
  // with NaN equal to NaN.
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  explicit YamlValue(Kind kind);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<YamlValue> items_;
  std::vector<Entry> entries_;
};

struct YamlValue::Entry {
  YamlValue key;
  YamlValue value;
};

// Defined once Entry is complete: clang instantiates the vectors' destructors where an
// inline definition or a default argument stands.
inline YamlValue::YamlValue(Kind kind) : kind_(kind) {}
inline YamlValue YamlValue::Null() { return YamlValue(Kind::kNull); }
inline YamlValue YamlValue::Sequence() { return Sequence(std::vector<YamlValue>()); }
inline YamlValue YamlValue::Mapping() { return Mapping(std::vector<Entry>()); }

// Parses the first YAML document of `content` into a mapping with string keys. Scalar
// keys of the top level become their text (a null key is dropped). Keys of nested
// mappings keep their kinds; two that are written differently but are the same value
// ("1" and "01") are one entry holding the later value. Empty content or a null document
// gives an empty mapping. Returns an error starting "yaml: " for a syntax error, a
// top-level value that is not a mapping, a key written twice in one mapping, a collection
// used as a key, a self-containing anchor or excessive alias expansion.
[[nodiscard]] Result<YamlValue> ParseConfigDocument(std::string_view content);

// Writes `root` (a mapping) as one YAML document ending with a line feed. Fails only
// for a root that is not a mapping.
[[nodiscard]] Result<std::string> MarshalYAML(const YamlValue& root);

}  // namespace parcelry::admin
