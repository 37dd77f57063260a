// libFuzzer target for the JSON writer. Byte 0 picks the escaping (bit 0) and whether
// the rest is one string (bit 1 clear) or a small program of writer calls (bit 1 set).
//
// A string: AppendString's output must parse as JSON (nlohmann) to the input itself
// when the input is valid UTF-8, and otherwise to the input with every byte that is not
// part of valid UTF-8 replaced by U+FFFD. With kHTTP no raw `<`, `>`, `&`, U+2028 or
// U+2029 may appear in the output.
// A program: each byte is one writer call (objects, arrays, keys, strings cut from the
// input, integers, doubles); containers are kept balanced and every value in an object
// follows a key, as callers do. The document must parse, and doubles written must read
// back to the same value.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/utf8.h"

namespace {

using parcelry::json::Escaping;

// The text a JSON reader must see: invalid bytes become U+FFFD, one per byte.
std::string expectedText(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size();) {
    auto [rune, width] = parcelry::utf8::Decode(input.substr(i));
    if (rune == parcelry::utf8::kRuneError && width == 1) {
      parcelry::utf8::Append(out, rune);
    } else {
      out.append(input.substr(i, width));
    }
    i += width;
  }
  return out;
}

nlohmann::json parseOrTrap(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) __builtin_trap();
  return parsed;
}

void checkString(std::string_view input, Escaping escaping) {
  std::string out;
  parcelry::json::AppendString(out, input, escaping);
  if (escaping == Escaping::kHTTP) {
    if (out.find_first_of("<>&") != std::string::npos) __builtin_trap();
    if (out.find("\xE2\x80\xA8") != std::string::npos || out.find("\xE2\x80\xA9") != std::string::npos) {
      __builtin_trap();
    }
  }
  auto parsed = parseOrTrap(out);
  if (!parsed.is_string()) __builtin_trap();
  const auto& text = parsed.get_ref<const std::string&>();
  if (parcelry::utf8::Valid(input) ? text != input : text != expectedText(input)) __builtin_trap();
}

void runProgram(std::string_view program, Escaping escaping) {
  parcelry::json::Writer writer(escaping);
  // One entry per open container: true for an object.
  std::vector<bool> open;
  bool needValue = false;  // a key was written in the innermost object
  std::vector<double> doubles;
  size_t pos = 0;
  auto take = [&](size_t n) {
    std::string_view piece = program.substr(pos, std::min(n, program.size() - pos));
    pos += piece.size();
    return piece;
  };
  writer.BeginObject();
  open.push_back(true);
  while (pos < program.size() && open.size() < 64) {
    const auto op = static_cast<unsigned char>(program[pos++]);
    const bool inObject = open.back();
    if (inObject && !needValue) {
      // Objects take a key before each value, or close.
      if (op % 4 == 0) {
        writer.EndObject();
        open.pop_back();
        if (open.empty()) break;
      } else {
        writer.Key(take(op % 8));
        needValue = true;
      }
      continue;
    }
    needValue = false;
    switch (op % 8) {
      case 0:
        writer.BeginObject();
        open.push_back(true);
        break;
      case 1:
        writer.BeginArray();
        open.push_back(false);
        break;
      case 2:
        if (!inObject) {
          writer.EndArray();
          open.pop_back();
        } else {
          writer.Null();
        }
        break;
      case 3: writer.String(take(op >> 3)); break;
      case 4: {
        int64_t v = 0;
        auto bytes = take(8);
        std::memcpy(&v, bytes.data(), bytes.size());
        writer.Int(v);
        break;
      }
      case 5: {
        uint64_t v = 0;
        auto bytes = take(8);
        std::memcpy(&v, bytes.data(), bytes.size());
        writer.Uint(v);
        break;
      }
      case 6: {
        double v = 0;
        auto bytes = take(8);
        std::memcpy(&v, bytes.data(), bytes.size());
        writer.Double(v);
        doubles.push_back(v);
        break;
      }
      default: writer.Bool(op & 8); break;
    }
  }
  if (needValue) writer.Null();
  while (!open.empty()) {
    if (open.back())
      writer.EndObject();
    else
      writer.EndArray();
    open.pop_back();
  }
  (void)parseOrTrap(writer.str());
  // Each double on its own reads back exactly (non-finite ones are written as null).
  for (double v : doubles) {
    std::string out;
    parcelry::json::AppendDouble(out, v);
    auto back = parseOrTrap(out);
    if (!std::isfinite(v)) {
      if (!back.is_null()) __builtin_trap();
    } else if (back.get<double>() != v) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Escaping escaping = (data[0] & 1) ? Escaping::kLog : Escaping::kHTTP;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    runProgram(rest, escaping);
  } else {
    checkString(rest, escaping);
  }
  return 0;
}
