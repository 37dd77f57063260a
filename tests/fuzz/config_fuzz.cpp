// libFuzzer target for the configuration file parsers; built once per format (the
// PARCELRY_FUZZ_FORMAT_* definition picks the parser). The whole input is the file's
// text. Beyond running without a crash, a hang or a sanitizer report, every accepted
// file must give a tree whose root is a map, whose keys are all lower-cased, that nests
// no deeper than kMaxDepth (so that walking and destroying it stays within the stack),
// and that prints (GoFormat, as the loader's messages do) without failing. A rejected
// file's message names the format.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/parsers.h"
#include "config/value.h"

namespace {

using parcelry::config::Value;

#if defined(PARCELRY_FUZZ_FORMAT_YAML)
constexpr auto kParse = parcelry::config::ParseYAML;
constexpr std::string_view kPrefix = "yaml";
#elif defined(PARCELRY_FUZZ_FORMAT_JSON)
constexpr auto kParse = parcelry::config::ParseJSON;
constexpr std::string_view kPrefix = "json";
#elif defined(PARCELRY_FUZZ_FORMAT_TOML)
constexpr auto kParse = parcelry::config::ParseTOML;
constexpr std::string_view kPrefix = "toml";
#elif defined(PARCELRY_FUZZ_FORMAT_HCL)
constexpr auto kParse = parcelry::config::ParseHCL;
constexpr std::string_view kPrefix = "hcl";
#elif defined(PARCELRY_FUZZ_FORMAT_INI)
constexpr auto kParse = parcelry::config::ParseINI;
constexpr std::string_view kPrefix = "ini";
#elif defined(PARCELRY_FUZZ_FORMAT_PROPERTIES)
constexpr auto kParse = parcelry::config::ParseProperties;
constexpr std::string_view kPrefix = "properties";
#elif defined(PARCELRY_FUZZ_FORMAT_DOTENV)
constexpr auto kParse = parcelry::config::ParseDotenv;
constexpr std::string_view kPrefix = "dotenv";
#else
#error "define one PARCELRY_FUZZ_FORMAT_*"
#endif

// The nesting depth of `value` (a scalar is 0), walking no deeper than `limit` + 1
// levels so that a violation is reported instead of overflowing the stack here.
int depthOf(const Value& value, int limit) {
  if (limit < 0) return 1;
  int deepest = 0;
  if (value.IsMap()) {
    for (const auto& [key, member] : value.AsMap()) {
      if (parcelry::config::LowerKey(key) != key) __builtin_trap();  // keys are lower-cased
      deepest = std::max(deepest, 1 + depthOf(member, limit - 1));
    }
    return std::max(deepest, 1);
  }
  if (value.IsList()) {
    for (const auto& item : value.AsList()) deepest = std::max(deepest, 1 + depthOf(item, limit - 1));
    return std::max(deepest, 1);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kParse(text);
  if (!parsed) {
    // Parser errors name the format; the loader relies on it for its messages. (The
    // YAML parser's messages come from yaml-cpp and start with "yaml: " as well.)
    if (!parsed.error().Message().starts_with(kPrefix)) __builtin_trap();
    return 0;
  }
  if (!parsed->IsMap()) __builtin_trap();
  // The root map itself is one level, and kMaxDepth levels may nest inside it.
  if (depthOf(*parsed, parcelry::config::kMaxDepth + 1) > parcelry::config::kMaxDepth + 1) __builtin_trap();
  (void)parcelry::config::GoFormat(*parsed);
  return 0;
}
