// HCL, our own small parser; see parsers.h. A lexer turns the text into tokens (with
// their line numbers) and a recursive-descent parser, bounded by kMaxDepth, builds the
// tree. Newlines are white space; commas between items are optional.
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/parsers.h"
#include "util/utf8.h"

namespace parcelry::config {

namespace {

enum class Tok { kIdent, kString, kNumber, kPunct, kEnd };

// The parser sees only these tokens, not the source text. A quoted word keeps its own kind, which
// is how "true" in quotes stays a string while a bare true becomes a boolean.
struct Token {
  Tok kind;
  std::string text;  // identifier, decoded string, number text, or the punctuation char
  int line;
};

// Each byte from 0x80 up passes, so names in UTF-8 are taken whole without being decoded. The cast
// matters where char is signed: such bytes would compare as negative.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// The dot makes a.b one identifier, and the parser stores it as one key without splitting it.
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error syntaxError(int line, const std::string& msg) {
  return Error::New("hcl: line " + std::to_string(line) + ": " + msg);
}

// Produces the full token list before parsing starts. line_ counts newlines as they are passed, in
// white space, comments and heredocs alike; a quoted string cannot contain a raw one.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> tokens;
    for (;;) {
      auto skipped = skipSpaceAndComments();
      if (!skipped) return Fail(skipped.error());
      if (pos_ >= text_.size()) break;
      char c = text_[pos_];
      // Taken before the token is read, because a heredoc advances line_ and its token should
      // carry the line it starts on.
      int line = line_;
      if (c == '"') {
        auto s = lexString();
        if (!s) return Fail(s.error());
        tokens.push_back({Tok::kString, std::move(*s), line});
      } else if (c == '<' && text_.substr(pos_, 2) == "<<") {
        auto s = lexHeredoc();
        if (!s) return Fail(s.error());
        tokens.push_back({Tok::kString, std::move(*s), line});
      } else if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
        // A sign belongs to a number only when a digit follows; a lone "-" ends as an illegal
        // character. The number stops at the first character that does not fit, so 12abc gives the
        // number 12 and the identifier abc.
        tokens.push_back({Tok::kNumber, lexNumber(), line});
      } else if (isIdentStart(c)) {
        size_t start = pos_;
        while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
        tokens.push_back({Tok::kIdent, std::string(text_.substr(start, pos_ - start)), line});
      } else if (std::string_view("={}[],:").find(c) != std::string_view::npos) {
        tokens.push_back({Tok::kPunct, std::string(1, c), line});
        ++pos_;
      } else {
        return Fail(syntaxError(line, "illegal character " + Quote(std::string(1, c))));
      }
    }
    // The parser's peek reads tokens_[pos_] without a bounds check and relies on this closing
    // token, which the parser never steps past.
    tokens.push_back({Tok::kEnd, "", line_});
    return tokens;
  }

 private:
  Result<> skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        int startLine = line_;
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail(syntaxError(startLine, "comment not terminated"));
        for (size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  Result<std::string> lexString() {
    int startLine = line_;
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          uint32_t rune = 0;
          auto hex = text_.substr(pos_, digits);
          auto res = std::from_chars(hex.data(), hex.data() + hex.size(), rune, 16);
          if (hex.size() != digits || res.ptr != hex.data() + hex.size() || res.ec != std::errc()) {
            return Fail(syntaxError(line_, "invalid escape sequence in string"));
          }
          utf8::Append(out, static_cast<char32_t>(rune));
          pos_ += digits;
          break;
        }
        default: return Fail(syntaxError(line_, "invalid escape sequence \\" + std::string(1, e) + " in string"));
      }
    }
    return Fail(syntaxError(startLine, "string literal not terminated"));
  }

  // <<ID ... ID or <<-ID ... ID (the indented form strips the common leading white space).
  Result<std::string> lexHeredoc() {
    int startLine = line_;
    pos_ += 2;
    bool indented = pos_ < text_.size() && text_[pos_] == '-';
    if (indented) ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
    std::string_view marker = text_.substr(start, pos_ - start);
    if (marker.empty()) return Fail(syntaxError(startLine, "heredoc has no marker"));
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ >= text_.size() || text_[pos_] != '\n') {
      return Fail(syntaxError(startLine, "heredoc marker must end the line"));
    }
    ++pos_;
    ++line_;
    std::vector<std::string_view> lines;
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      std::string_view line = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      std::string_view bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      size_t lead = bare.find_first_not_of(" \t");
      if (bare.substr(lead == std::string_view::npos ? bare.size() : lead) == marker) {
        // The loop has counted the body lines but not this one; the newline left here is what
        // makes skipSpaceAndComments count it.
        if (end != std::string_view::npos) pos_ = end;  // leave the newline to the lexer
        std::string out;
        size_t strip = 0;
        if (indented) {
          // npos stands for "no indent seen yet". Lines of only spaces and tabs are ignored in the
          // minimum. With indents of 4 and 2 characters strip becomes 2, and the first line keeps
          // 2 of its 4.
          strip = std::string_view::npos;
          for (auto l : lines) {
            size_t n = l.find_first_not_of(" \t");
            if (n != std::string_view::npos) strip = std::min(strip, n);
          }
          if (strip == std::string_view::npos) strip = 0;
        }
        for (auto l : lines) {
          out.append(l.substr(std::min(strip, l.size())));
          out += '\n';
        }
        return out;
      }
      lines.push_back(line);
      ++line_;
    }
    return Fail(syntaxError(startLine, "heredoc not terminated"));
  }

  std::string lexNumber() {
    size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && isDigit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // The e counts as an exponent only if digits follow. For "1e" the position goes back to
      // save, and the e is read next as an identifier.
      size_t save = pos_++;
      if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
      if (pos_ < text_.size() && isDigit(text_[pos_])) {
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      } else {
        pos_ = save;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// The text comes from lexNumber, so at least one digit is present. from_chars rejects a leading
// "+", so it is removed. Whole numbers become 64-bit integers; one that does not fit, such as
// 9223372036854775808, falls through to a double.
Value numberValue(const std::string& text) {
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    int64_t n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) return Value(n);
  }
  return Value(std::strtod(std::string(digits).c_str(), nullptr));
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Value> Document() {
    Value body(Value::Map{});
    // The top level is an open body: it ends with the text, and a "}" there is reported as a
    // missing key. An empty text gives an empty map.
    if (auto r = parseBody(body, 0, /*closed=*/false); !r) return Fail(r.error());
    return body;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  bool isPunct(char c) const { return peek().kind == Tok::kPunct && peek().text[0] == c; }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd: return "end of file";
      case Tok::kString: return "string " + Quote(t.text);
      default: return Quote(t.text);
    }
  }

  Error unexpected(const std::string& wanted) const {
    return syntaxError(peek().line, "expected " + wanted + ", got " + describe(peek()));
  }

  // Items until `}` (closed) or the end of the text.
  Result<> parseBody(Value& body, int depth, bool closed) {
    for (;;) {
      if (closed && isPunct('}')) {
        ++pos_;
        return {};
      }
      if (peek().kind == Tok::kEnd) {
        if (closed) return Fail(unexpected("\"}\""));
        return {};
      }
      if (isPunct(',')) {
        ++pos_;
        continue;
      }
      if (peek().kind != Tok::kIdent && peek().kind != Tok::kString) return Fail(unexpected("a key"));
      std::string key = LowerKey(tokens_[pos_++].text);
      if (isPunct('=') || isPunct(':')) {
        ++pos_;
        auto v = parseValue(depth + 1);
        if (!v) return Fail(v.error());
        store(body, {key}, std::move(*v));
        continue;
      }
      // A block: zero or more labels, then its body.
      std::vector<std::string> path{key};
      // Each label becomes one more level of the tree: resource "a" "b" { x = 1 } puts x under
      // resource, a, b.
      while (peek().kind == Tok::kString || peek().kind == Tok::kIdent) {
        path.push_back(LowerKey(tokens_[pos_++].text));
      }
      if (!isPunct('{')) return Fail(unexpected(R"("=" or "{")"));
      ++pos_;
      if (depth + 1 > kMaxDepth) return Fail(syntaxError(peek().line, "nesting too deep"));
      Value inner(Value::Map{});
      if (auto r = parseBody(inner, depth + 1, true); !r) return r;
      store(body, path, std::move(inner));
    }
  }

  // When old and new value are both maps, as with a repeated block, they are merged through
  // MergeInto; otherwise the later value replaces the earlier. A non-map on the way down gives way
  // to an empty map. path must hold at least one key, which both callers ensure.
  static void store(Value& body, const std::vector<std::string>& path, Value v) {
    Value* at = &body;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      Value& next = at->AsMap()[path[i]];
      if (!next.IsMap()) next = Value(Value::Map{});
      at = &next;
    }
    Value& slot = at->AsMap()[path.back()];
    if (slot.IsMap() && v.IsMap()) {
      MergeInto(slot, std::move(v));
    } else {
      slot = std::move(v);
    }
  }

  Result<Value> parseValue(int depth) {
    if (depth > kMaxDepth) return Fail(syntaxError(peek().line, "nesting too deep"));
    const Token& t = peek();
    switch (t.kind) {
      case Tok::kString: ++pos_; return Value(t.text);
      case Tok::kNumber: ++pos_; return numberValue(t.text);
      case Tok::kIdent:
        if (t.text == "true") {
          ++pos_;
          return Value(true);
        }
        if (t.text == "false") {
          ++pos_;
          return Value(false);
        }
        if (t.text == "null") {
          ++pos_;
          return Value();
        }
        return Fail(unexpected("a value"));
      case Tok::kPunct:
        if (t.text[0] == '{') {
          ++pos_;
          Value inner(Value::Map{});
          // depth was already raised by parseBody or by the list, so it is passed on unchanged; a
          // = { } and a { } therefore count the same.
          if (auto r = parseBody(inner, depth, true); !r) return Fail(r.error());
          return inner;
        }
        if (t.text[0] == '[') {
          ++pos_;
          Value::List list;
          // A "]" is accepted right after a comma, so [1, 2,] is valid, while [1,,2] fails because
          // parseValue meets the second comma.
          for (;;) {
            if (isPunct(']')) {
              ++pos_;
              return Value(std::move(list));
            }
            auto item = parseValue(depth + 1);
            if (!item) return item;
            list.push_back(std::move(*item));
            if (isPunct(',')) {
              ++pos_;
            } else if (!isPunct(']')) {
              return Fail(unexpected(R"("," or "]")"));
            }
          }
        }
        return Fail(unexpected("a value"));
      case Tok::kEnd: return Fail(unexpected("a value"));
    }
    return Fail(unexpected("a value"));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> ParseHCL(std::string_view text) {
  // A lexical error anywhere in the text is reported ahead of a grammar error on an earlier line,
  // as the lexer finishes first.
  Lexer lexer(text);
  auto tokens = lexer.Run();
  if (!tokens) return Fail(tokens.error());
  Parser parser(std::move(*tokens));
  return parser.Document();
}

}  // namespace parcelry::config
