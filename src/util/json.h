// A small streaming JSON writer: compact output, members in the order they are written,
// commas placed automatically. Two string escapings:
//   kHTTP (bodies sent to clients): `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029
//         as \u2028 \u2029;
//   kLog  (log records): those characters kept as they are.
// Both write `"` and `\` with a backslash, \n \r \t as such, other bytes below 0x20 as
// \u00XX (lower-case hex) and each byte that is not part of valid UTF-8 as \ufffd.
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parcelry::json {

enum class Escaping { kHTTP, kLog };

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text, Escaping escaping);

// Appends `value` in the shortest decimal form that reads back to the same double,
// never with an exponent (1.7e9 is written 1700000000, 1e-7 as 0.0000001).
void AppendDouble(std::string& out, double value);

class Writer {
 public:
  explicit Writer(Escaping escaping = Escaping::kHTTP) : escaping_(escaping) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; must be followed by exactly one value.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  Escaping escaping_;
  std::string out_;
  // One flag per open container: whether a value has been written in it.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace parcelry::json
