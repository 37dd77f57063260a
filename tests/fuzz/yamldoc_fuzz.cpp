// libFuzzer target for the admin YAML document (the credential bootstrap rewrites the
// configuration file through it). Byte 0 picks the mode (bit 0):
//   parse: the rest is a file; when ParseConfigDocument accepts it, MarshalYAML's output
//          must parse back to the same tree.
//   build: the rest drives the construction of a tree (nested mappings with string
//          keys, sequences, every scalar kind, strings of any valid UTF-8), which must
//          come back unchanged from MarshalYAML and ParseConfigDocument.
// The writer must also be stable: marshalling the reparsed tree, or the tree with its
// mappings' entries reversed, gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admin/yamldoc.h"
#include "util/utf8.h"

namespace {

using parcelry::admin::YamlValue;

class Builder {
 public:
  explicit Builder(std::string_view input) : input_(input) {}

  YamlValue Mapping(int depth) {
    std::vector<YamlValue::Entry> entries;
    const size_t count = byte() % 5;
    for (size_t i = 0; i < count && pos_ < input_.size(); ++i) {
      std::string key = text();
      bool taken = false;
      for (const auto& entry : entries) taken = taken || entry.key.stringValue() == key;
      YamlValue value = Node(depth + 1);
      if (!taken) entries.push_back({YamlValue::String(std::move(key)), std::move(value)});
    }
    return YamlValue::Mapping(std::move(entries));
  }

 private:
  YamlValue Node(int depth) {
    const unsigned op = byte();
    switch (op % 8) {
      case 0: return YamlValue::Null();
      case 1: return YamlValue::Bool(op & 8);
      case 2: return YamlValue::Int(static_cast<int64_t>(word()));
      case 3: return YamlValue::Uint(word() | (uint64_t{1} << 63));
      case 4: {
        uint64_t bits = word();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return YamlValue::Float(v);
      }
      case 5:
        if (depth < 8) {
          std::vector<YamlValue> items;
          const size_t count = byte() % 4;
          for (size_t i = 0; i < count; ++i) items.push_back(Node(depth + 1));
          return YamlValue::Sequence(std::move(items));
        }
        return YamlValue::Null();
      case 6:
        if (depth < 8) return Mapping(depth);
        return YamlValue::Null();
      default: return YamlValue::String(text());
    }
  }

  unsigned byte() { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_++]) : 0; }

  uint64_t word() {
    uint64_t v = 0;
    size_t n = std::min<size_t>(8, input_.size() - pos_);
    std::memcpy(&v, input_.data() + pos_, n);
    pos_ += n;
    return v;
  }

  // A string of up to 31 bytes of the input, with bytes that are not valid UTF-8
  // replaced by U+FFFD (a YAML file cannot hold them).
  std::string text() {
    size_t n = std::min<size_t>(byte() % 32, input_.size() - pos_);
    std::string_view raw = input_.substr(pos_, n);
    pos_ += n;
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      auto [rune, width] = parcelry::utf8::Decode(raw.substr(i));
      if (rune == parcelry::utf8::kRuneError && width == 1) {
        parcelry::utf8::Append(out, rune);
      } else {
        out.append(raw.substr(i, width));
      }
      i += width;
    }
    return out;
  }

  std::string_view input_;
  size_t pos_ = 0;
};

// The same tree with every mapping's entries in reverse order.
YamlValue reversed(const YamlValue& v) {
  if (v.kind() == YamlValue::Kind::kSequence) {
    std::vector<YamlValue> items;
    for (const auto& item : v.items()) items.push_back(reversed(item));
    return YamlValue::Sequence(std::move(items));
  }
  if (!v.isMapping()) return v;
  std::vector<YamlValue::Entry> entries;
  for (auto it = v.entries().rbegin(); it != v.entries().rend(); ++it) {
    entries.push_back({it->key, reversed(it->value)});
  }
  return YamlValue::Mapping(std::move(entries));
}

void roundTrip(const YamlValue& tree) {
  auto text = parcelry::admin::MarshalYAML(tree);
  if (!text) __builtin_trap();
  // Keys are sorted: the order they come in must not show in the text.
  auto flipped = parcelry::admin::MarshalYAML(reversed(tree));
  if (!flipped || *flipped != *text) __builtin_trap();
  auto back = parcelry::admin::ParseConfigDocument(*text);
  if (!back) __builtin_trap();
  if (!(*back == tree)) __builtin_trap();
  auto again = parcelry::admin::MarshalYAML(*back);
  if (!again || *again != *text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Builder builder(rest);
    roundTrip(builder.Mapping(0));
    return 0;
  }
  auto parsed = parcelry::admin::ParseConfigDocument(rest);
  if (!parsed) return 0;
  roundTrip(*parsed);
  return 0;
}
