/*
 * Appends JSON text straight to a string, with no tree in between. Writer's methods, apart from
 * the two End ones, first call beforeValue, which places commas from a stack with one flag per
 * open object or array. Callers must pair each Begin with its End and follow each Key with one
 * value.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace parcelry::json {

void AppendString(std::string& out, std::string_view text, Escaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t plainStart = 0;
  // Copies the pending run of unescaped bytes in one go. An escape flushes first, then moves
  // plainStart past the input it replaced.
  auto flush = [&] { out.append(text.data() + plainStart, i - plainStart); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        (escaping == Escaping::kLog || (c != '<' && c != '>' && c != '&'))) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      plainStart = ++i;
      continue;
    }
    auto d = utf8::Decode(text.substr(i));
    if (d.rune == utf8::kRuneError && d.width == 1) {
      flush();
      out += "\\ufffd";
      plainStart = ++i;
      continue;
    }
    if (escaping == Escaping::kHTTP && (d.rune == 0x2028 || d.rune == 0x2029)) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      plainStart = i;
      continue;
    }
    // Other valid multi-byte characters stay in the plain run and are copied unchanged.
    i += d.width;
  }
  flush();
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // to_chars with a format and no precision gives the shortest round-trip form.
  char buf[400];
  // Fixed notation spells out every zero: 5e-324 takes 326 characters, which the buffer has room
  // for.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  out.append(buf, end);
}

void Writer::beforeValue() {
  // The comma, if due, was written before the key, so its value adds none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_ += ',';
    hasValue_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  hasValue_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  hasValue_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key, escaping_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value, escaping_);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  // The longest int64_t, its minimum, takes 20 characters, so the conversion cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  // Copied without escaping, so `json` must already be one complete value.
  out_ += json;
  return *this;
}

}  // namespace parcelry::json
