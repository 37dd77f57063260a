// dotenv, our own small parser; see parsers.h. A scanner over the whole text, since a
// quoted value may span lines.
#include <string>

#include "config/parsers.h"

namespace parcelry::config {

namespace {

// Dots pass, so a key such as "a.b" goes whole to SetDotted. A hyphen does not: "a-b=1" reads the
// key "a" and then fails, because "-" is not a delimiter.
bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A single cursor, pos_, moves forward through text_, and line_ follows it for the messages, so
// code that steps over a newline has to count it. text_ is a view: the caller's text must outlive
// the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // BOM
  }

  Result<Value> Run() {
    Value::Map root;
    for (;;) {
      skipBlankLines();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '#') {
        skipToEol();
        continue;
      }
      // The prefix needs a space or tab after it, so "export=1" and "exported=1" remain ordinary
      // keys.
      if (text_.substr(pos_, 7) == "export " || text_.substr(pos_, 7) == "export\t") {
        pos_ += 7;
        skipSpaces();
      }
      size_t start = pos_;
      while (pos_ < text_.size() && isKeyChar(text_[pos_])) ++pos_;
      std::string_view key = text_.substr(start, pos_ - start);
      if (key.empty()) return Fail(syntaxError("invalid key at " + Quote(restOfLine(start))));
      if (NestsTooDeep(key)) return Fail(syntaxError("nesting too deep"));
      skipSpaces();
      if (pos_ >= text_.size() || (text_[pos_] != '=' && text_[pos_] != ':')) {
        return Fail(syntaxError("expected \"=\" after key " + Quote(key)));
      }
      ++pos_;
      skipSpaces();
      auto value = readValue();
      if (!value) return Fail(value.error());
      SetDotted(root, key, Value(std::move(*value)));
    }
    return Value(std::move(root));
  }

 private:
  Error syntaxError(const std::string& msg) const {
    return Error::New("dotenv: line " + std::to_string(line_) + ": " + msg);
  }

  std::string_view restOfLine(size_t from) const {
    size_t end = text_.find('\n', from);
    return text_.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  }

  void skipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  void skipBlankLines() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
        return;
      }
      ++pos_;
    }
  }

  void skipToEol() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // After a quoted value only white space and a comment may follow on the line.
  Result<> endOfLine() {
    skipSpaces();
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ >= text_.size() || text_[pos_] == '\n') return {};
    if (text_[pos_] == '#') {
      skipToEol();
      return {};
    }
    return Fail(syntaxError("unexpected text after quoted value: " + Quote(restOfLine(pos_))));
  }

  // On success pos_ is left at the newline or the end of the text, not past it, so that
  // skipBlankLines counts that newline. Only a quoted value can span lines.
  Result<std::string> readValue() {
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      char quote = text_[pos_++];
      // line_ moves on inside a multi-line value; the opening line is kept so that a missing end
      // quote is reported where the value began, not at the end of the text.
      int startLine = line_;
      std::string out;
      while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == quote) {
          if (auto r = endOfLine(); !r) return Fail(r.error());
          return out;
        }
        if (c == '\n') ++line_;
        // Escapes exist only in double quotes. In single quotes a backslash is plain text, so
        // 'a\nb' keeps both characters and a single quote cannot occur inside.
        if (c == '\\' && quote == '"' && pos_ < text_.size()) {
          char e = text_[pos_++];
          switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '$': out += '$'; break;
            // An unknown escape keeps its backslash: "\d" stays two characters. An escaped newline
            // was consumed here, past the count above, so it is counted separately.
            default:
              out += '\\';
              out += e;
              if (e == '\n') ++line_;
          }
          continue;
        }
        out += c;
      }
      line_ = startLine;
      return Fail(syntaxError("unterminated quoted value"));
    }
    size_t start = pos_;
    skipToEol();
    std::string_view raw = text_.substr(start, pos_ - start);
    // "#" at the start or after white space begins a comment.
    for (size_t i = 0; i < raw.size(); ++i) {
      // By this test a#b stays whole, while "a #b" is cut to "a " and the loop below drops the
      // space.
      if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw = raw.substr(0, i);
        break;
      }
    }
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    return std::string(raw);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Value> ParseDotenv(std::string_view text) {
  Scanner scanner(text);
  return scanner.Run();
}

}  // namespace parcelry::config
