/*
 * Builds errors as chains of immutable nodes and walks them. Wrap and WrapWithText put a new node
 * in front that shares the cause's node, and Is and ErrnoOf follow the cause pointers from the
 * outermost node inwards. A wrap's text is composed when it is made, so reading it later needs no
 * walk. Quote stands apart from the chain and turns arbitrary bytes into printable text.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

#include "util/utf8.h"

namespace parcelry {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0}));
}

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum}));
}

Error Wrap(std::string context, const Error& cause) {
  context += ": ";
  context += cause.Message();
  // The 0 makes ErrnoOf pass over this node and go on to the cause.
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(context), cause.node_, 0}));
}

Error WrapWithText(std::string message, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), cause.node_, 0}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // Node addresses are compared, so two New calls with equal text do not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string context(op);
  context += ' ';
  context += path;
  return Wrap(std::move(context), Error::FromErrno(errnum));
}

namespace {

void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first: with 4 digits the shift runs 12, 8, 4, 0, so 0xad gives "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, width] = utf8::Decode(text.substr(i));
    // The width tells a broken byte from a genuine U+FFFD in the text, which is three bytes wide.
    if (rune == utf8::kRuneError && width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (utf8::IsPrint(rune)) {
          out.append(text.substr(i, width));
        } else if (rune < 0x80) {
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace parcelry
