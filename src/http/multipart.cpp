#include "http/multipart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "util/hex.h"
#include "util/utf8.h"

namespace parcelry::http {

namespace {

// ---- media types -------------------------------------------------------------------

bool isTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }

// RFC 2045 token character: US-ASCII, no space, no control, no tspecial.
bool isMimeTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    auto [rune, width] = utf8::Decode(s);
    if (!utf8::IsSpace(rune)) break;
    s.remove_prefix(width);
  }
  return s;
}

// Splits a leading token off `v`; the token is empty when `v` does not start with one.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isMimeTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. `ok` is false when nothing could be taken.
struct Consumed {
  std::string value;
  std::string_view rest;
  bool ok;
};

Consumed consumeValue(std::string_view v) {
  if (v.empty()) return {"", v, false};
  if (v[0] != '"') {
    auto [token, rest] = consumeToken(v);
    return {std::string(token), rest, !token.empty()};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1), true};
    // Browsers in some modes send Windows paths with unescaped backslashes
    // ("C:\dir\a.zip"): only a backslash before a tspecial is an escape.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[i + 1];
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v, false};
    out += c;
  }
  return {"", v, false};  // no closing quote
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value" at the start of `v`; nullopt when it is not there.
std::optional<Param> consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  auto [name, afterName] = consumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = trimLeftSpace(afterName);
  if (rest.empty() || rest[0] != '=') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  Consumed value = consumeValue(rest);
  if (!value.ok) return std::nullopt;
  return Param{asciiLower(name), std::move(value.value), value.rest};
}

std::optional<std::string> percentHexUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return out;
}

// RFC 2231 "charset'language'percent-encoded"; only us-ascii and utf-8.
std::optional<std::string> decode2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentHexUnescape(v.substr(q2 + 1));
}

Result<> checkMediaType(std::string_view s) {
  auto [type, rest] = consumeToken(s);
  if (type.empty()) return Fail(Error::New("mime: no media type"));
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail(Error::New("mime: expected slash after first token"));
  auto [subtype, after] = consumeToken(rest.substr(1));
  if (subtype.empty()) return Fail(Error::New("mime: expected token after slash"));
  if (!after.empty()) return Fail(Error::New("mime: unexpected content after media subtype"));
  return {};
}

// ---- small helpers -----------------------------------------------------------------

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trimLWSP(std::string_view s) {
  s = skipLWSP(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Offending input quoted for an error text, cut short so that a hostile body cannot
// blow up log lines.
std::string quoteShort(std::string_view s) {
  constexpr size_t kMax = 100;
  if (s.size() <= kMax) return Quote(s);
  return Quote(s.substr(0, kMax)) + "...";
}

std::string hexByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// HTTP token character (RFC 7230 tchar), the characters of a header key.
bool isHeaderKeyChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Header values may hold anything but control characters other than tab.
bool isHeaderValueByte(unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7F); }

// ---- delimiter scanning ------------------------------------------------------------

enum class Stop { kNone, kDelimiter, kReadError };

struct Scan {
  size_t n;   // bytes at the start of the buffer that are part body
  Stop stop;  // what ends the body after those bytes, if known
};

// Whether `buf`, which starts with a delimiter prefix of length `prefixLen`, is a real
// delimiter: +1 yes (followed by "--", space, tab, CR, LF or the end of input), -1 no
// ("--boundaryX"), 0 more input needed.
int matchAfterPrefix(std::string_view buf, size_t prefixLen, bool readErr) {
  if (buf.size() == prefixLen) return readErr ? +1 : 0;
  char c = buf[prefixLen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (buf.size() == prefixLen + 1) return readErr ? -1 : 0;
    if (buf[prefixLen + 1] == '-') return +1;
  }
  return -1;
}

// How much of `buf` is certainly part body. `total` is the number of body bytes
// already returned (at 0 a delimiter without the preceding line break ends an empty
// part); `readErr` tells that the stream has no more bytes after `buf`.
Scan scanUntilBoundary(std::string_view buf, std::string_view dashBoundary, std::string_view nlDashBoundary,
                       long long total, bool readErr) {
  const Stop atEnd = readErr ? Stop::kReadError : Stop::kNone;
  if (total == 0) {
    if (buf.starts_with(dashBoundary)) {
      switch (matchAfterPrefix(buf, dashBoundary.size(), readErr)) {
        case -1: return {dashBoundary.size(), Stop::kNone};
        case 0: return {0, Stop::kNone};
        default: return {0, Stop::kDelimiter};
      }
    }
    if (dashBoundary.starts_with(buf)) return {0, atEnd};
  }
  if (const void* hit = ::memmem(buf.data(), buf.size(), nlDashBoundary.data(), nlDashBoundary.size())) {
    size_t i = static_cast<const char*>(hit) - buf.data();
    switch (matchAfterPrefix(buf.substr(i), nlDashBoundary.size(), readErr)) {
      case -1: return {i + nlDashBoundary.size(), Stop::kNone};
      case 0: return {i, Stop::kNone};
      default: return {i, Stop::kDelimiter};
    }
  }
  if (nlDashBoundary.starts_with(buf)) return {0, atEnd};
  // Everything before the last line break is body; so is the tail after it unless it
  // could still grow into a delimiter.
  if (const void* last = ::memrchr(buf.data(), nlDashBoundary[0], buf.size())) {
    size_t i = static_cast<const char*>(last) - buf.data();
    if (nlDashBoundary.starts_with(buf.substr(i))) return {i, Stop::kNone};
  }
  return {buf.size(), atEnd};
}

// Reads that ask for at least this much, with nothing buffered, are filled straight
// from the stream into the caller's buffer.
constexpr size_t kDirectReadMin = 8 * 1024;
// Quoted-printable input is read in blocks of this size; a line longer than
// kMaxQPPending without a break that can be decoded is refused.
constexpr size_t kQPReadSize = 64 * 1024;
constexpr size_t kMaxQPPending = 1024 * 1024;

}  // namespace

// ---- ParseMediaType / BoundaryFromContentType --------------------------------------

Result<MediaType> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  MediaType out;
  out.type = std::string(utf8::TrimSpace(asciiLower(base)));
  if (auto ok = checkMediaType(out.type); !ok) return Fail(ok.error());

  // Parameters with a '*' (RFC 2231), by base name, stitched together at the end.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    auto param = consumeMediaParam(v);
    if (!param) {
      if (utf8::TrimSpace(v) == ";") break;  // trailing semicolons are fine
      return Fail(ErrInvalidMediaParameter);
    }
    auto* target = &out.params;
    if (size_t star = param->name.find('*'); star != std::string::npos) {
      target = &continuation[param->name.substr(0, star)];
    }
    if (auto it = target->find(param->name); it != target->end() && it->second != param->value) {
      return Fail(Error::New("mime: duplicate parameter name"));
    }
    (*target)[param->name] = std::move(param->value);
    v = param->rest;
  }

  for (const auto& [key, pieces] : continuation) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto decoded = decode2231(it->second)) out.params[key] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto decoded = decode2231(it->second)) joined += *decoded;
      } else if (auto decoded = percentHexUnescape(it->second)) {
        joined += *decoded;
      }
    }
    if (valid) out.params[key] = std::move(joined);
  }
  return out;
}

Result<std::string> BoundaryFromContentType(std::string_view contentType, bool allowMixed) {
  if (contentType.empty()) return Fail(ErrNotMultipart);
  auto media = ParseMediaType(contentType);
  if (!media) return Fail(ErrNotMultipart);
  if (media->type != "multipart/form-data" && !(allowMixed && media->type == "multipart/mixed")) {
    return Fail(ErrNotMultipart);
  }
  auto it = media->params.find("boundary");
  if (it == media->params.end()) return Fail(ErrMissingBoundary);
  return it->second;
}

// ---- Part --------------------------------------------------------------------------

// Decoder state of a quoted-printable body. Input is taken line by line as RFC 2045
// has it (trailing white space dropped, "=" before the line break a soft break);
// deviations kept for broken encoders: "=\n" is a soft break too, a bare CR or LF
// passes, a final "=" is ignored, and "=" not followed by two hex digits is literal.
struct Part::QuotedPrintable {
  std::string raw;  // undecoded input; raw[rawPos, size) not yet taken
  size_t rawPos = 0;
  bool rawEnd = false;
  std::optional<Error> rawErr;
  std::string line;  // the line being decoded; line[linePos, size) not yet decoded
  size_t linePos = 0;
  bool done = false;           // no more lines
  std::optional<Error> err;    // returned once `line` is used up
  std::optional<Error> fatal;  // a decoding error: returned from every later Read
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kQPReadSize);

  // Appends the next raw bytes of the part to `raw`; records its end or error.
  void readRaw(MultipartReader& reader) {
    auto got = reader.readPartRaw(std::span<char>(block.get(), kQPReadSize));
    if (!got) {
      rawErr = got.error();
    } else if (*got == 0) {
      rawEnd = true;
    } else {
      raw.append(block.get(), *got);
    }
  }

  // Reads raw input until it holds a line feed, or kQPReadSize bytes, or the input
  // ended; returns the line feed's position in `raw` (npos without one).
  size_t findLineEnd(MultipartReader& reader) {
    for (;;) {
      const size_t avail = raw.size() - rawPos;
      const size_t nl = raw.find('\n', rawPos);
      if (nl != std::string::npos || rawEnd || rawErr || avail >= kQPReadSize) return nl;
      if (rawPos > 0) {
        raw.erase(0, rawPos);
        rawPos = 0;
      }
      readRaw(reader);
    }
  }

  // How much of a long line's start can be decoded on its own: all but the end, whose
  // meaning depends on what follows (trailing white space, a soft break, an escape cut
  // in two).
  static size_t decodablePrefix(std::string_view pending) {
    size_t s = pending.size();
    for (;;) {
      while (s > 0 && (pending[s - 1] == ' ' || pending[s - 1] == '\t' || pending[s - 1] == '\r')) --s;
      if (s >= 1 && pending[s - 1] == '=') {
        s -= 1;
      } else if (s >= 2 && pending[s - 2] == '=') {
        s -= 2;
      } else {
        return s;
      }
    }
  }

  // Makes `whole`, a complete line (the `last` one has no line feed), the line to
  // decode: trailing white space dropped, a soft break joined, a bad "=" ending noted
  // in `err`.
  void takeWholeLine(std::string_view whole, bool last) {
    if (last) {
      done = true;
      if (rawErr) err = *rawErr;
    }
    bool hasLF = whole.ends_with('\n');
    bool hasCRLF = whole.ends_with("\r\n");
    std::string_view trimmed = whole;
    while (!trimmed.empty() && std::strchr("\n\r \t", trimmed.back()) != nullptr) trimmed.remove_suffix(1);
    if (trimmed.ends_with('=')) {
      std::string_view stripped = whole.substr(trimmed.size());
      trimmed.remove_suffix(1);
      bool softBreak = stripped.starts_with('\n') || stripped.starts_with("\r\n");
      bool finalEquals = stripped.empty() && !trimmed.empty() && last && !rawErr;
      if (!softBreak && !finalEquals) {
        err = Error::New("quotedprintable: invalid bytes after =: " + quoteShort(stripped));
      }
      line.assign(trimmed);
    } else {
      line.assign(trimmed);
      if (hasLF) line += hasCRLF ? "\r\n" : "\n";
    }
  }

  // Takes the next line, or a piece of a long one that can be decoded on its own, into
  // `line`. `line` stays empty when more input must be read first. Error: a long line
  // with nothing decodable in more than kMaxQPPending bytes.
  Result<> nextLine(MultipartReader& reader) {
    const size_t nl = findLineEnd(reader);
    std::string_view pending(raw.data() + rawPos, raw.size() - rawPos);
    line.clear();
    linePos = 0;
    if (nl == std::string::npos && !rawEnd && !rawErr) {
      const size_t s = decodablePrefix(pending);
      if (s == 0) {
        if (pending.size() > kMaxQPPending) return Fail(Error::New("quotedprintable: line too long"));
        // Nothing decodable yet: read more before deciding.
        readRaw(reader);
        return {};
      }
      line.assign(pending.substr(0, s));
      rawPos += s;
      return {};
    }
    std::string_view whole = nl == std::string::npos ? pending : pending.substr(0, nl - rawPos + 1);
    rawPos += whole.size();
    takeWholeLine(whole, nl == std::string::npos);
    return {};
  }

  // Decodes the next byte of `line`: an escape, or a byte that may stand for itself.
  Result<char> decodeNext() {
    auto b = static_cast<unsigned char>(line[linePos]);
    size_t take = 1;
    if (b == '=') {
      std::string_view rest = std::string_view(line).substr(linePos + 1);
      int hi = rest.size() >= 1 ? HexDigitValue(rest[0]) : -1;
      int lo = rest.size() >= 2 ? HexDigitValue(rest[1]) : -1;
      if (rest.size() >= 2 && hi >= 0 && lo >= 0) {
        b = static_cast<unsigned char>(hi << 4 | lo);
        take = 3;
      } else if (!rest.empty() && rest[0] != '\r' && rest[0] != '\n') {
        // "=" without two hex digits: taken literally.
      } else if (rest.size() < 2) {
        return Fail(ErrUnexpectedEOF);
      } else {
        return Fail(Error::New("quotedprintable: invalid hex byte " + hexByte(static_cast<unsigned char>(rest[0]))));
      }
    } else if (b == '\t' || b == '\r' || b == '\n' || b >= 0x80) {
      // passed through
    } else if (b < ' ' || b > '~') {
      return Fail(Error::New("quotedprintable: invalid unescaped byte " + hexByte(b) + " in body"));
    }
    linePos += take;
    return static_cast<char>(b);
  }
};

Part::Part(MultipartReader& reader) : reader_(reader) {}
Part::~Part() = default;

const MediaType* Part::disposition() const {
  if (!dispositionParsed_) {
    dispositionParsed_ = true;
    auto parsed = ParseMediaType(header_.Get("Content-Disposition"));
    if (parsed) disposition_ = std::move(*parsed);
  }
  return disposition_ ? &*disposition_ : nullptr;
}

std::string Part::FormName() const {
  const MediaType* d = disposition();
  if (d == nullptr || d->type != "form-data") return "";
  auto it = d->params.find("name");
  return it == d->params.end() ? "" : it->second;
}

std::string Part::FileName() const {
  const MediaType* d = disposition();
  if (d == nullptr) return "";
  auto it = d->params.find("filename");
  if (it == d->params.end() || it->second.empty()) return "";
  // Only the last path element: a client's directories must never reach the disk.
  std::string_view name = it->second;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

Result<size_t> Part::Read(std::span<char> buf) {
  if (qp_) return readDecoded(buf);
  return reader_.readPartRaw(buf);
}

Result<size_t> Part::readDecoded(std::span<char> buf) {
  QuotedPrintable& q = *qp_;
  if (q.fatal) return Fail(*q.fatal);
  size_t n = 0;
  // A decoding error is returned from this read on (after the bytes decoded before it).
  auto stopWith = [&](Error err) -> Result<size_t> {
    q.fatal = err;
    if (n > 0) return n;
    return Fail(std::move(err));
  };
  while (n < buf.size()) {
    if (q.linePos == q.line.size()) {
      if (q.err) {
        if (n > 0) return n;
        q.fatal = q.err;
        return Fail(*q.err);
      }
      if (q.done) return n;
      if (auto taken = q.nextLine(reader_); !taken) return stopWith(taken.error());
      continue;
    }
    auto decoded = q.decodeNext();
    if (!decoded) return stopWith(decoded.error());
    buf[n++] = *decoded;
  }
  return n;
}

// ---- MultipartReader ---------------------------------------------------------------

MultipartReader::MultipartReader(Reader& body, std::string_view boundary, size_t bufferSize)
    : body_(body), boundary_(boundary), nlDashBoundary_("\r\n--" + std::string(boundary)), nl_("\r\n") {
  // A delimiter and its look-ahead must always fit, whatever the boundary's length.
  capacity_ = std::max(bufferSize, 2 * nlDashBoundary_.size() + 64);
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

MultipartReader::~MultipartReader() = default;

bool MultipartReader::fill() {
  if (sourceEof_ || sourceErr_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) return false;
  auto got = body_.Read(std::span<char>(buf_.get() + end_, capacity_ - end_));
  if (!got) {
    sourceErr_ = got.error();
    return false;
  }
  if (*got == 0) {
    sourceEof_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

void MultipartReader::scanPart() {
  const std::string_view dashBoundary = std::string_view(nlDashBoundary_).substr(nl_.size());
  while (safe_ == 0 && !partDone_) {
    const bool readErr = sourceEof_ || sourceErr_.has_value();
    Scan s = scanUntilBoundary(std::string_view(buf_.get() + begin_, buffered()), dashBoundary, nlDashBoundary_,
                               partTotal_, readErr);
    safe_ = s.n;
    if (s.stop == Stop::kDelimiter) {
      partDone_ = true;
    } else if (s.stop == Stop::kReadError) {
      partDone_ = true;
      partErr_ = sourceErr_ ? *sourceErr_ : ErrUnexpectedEOF;
    } else if (safe_ == 0 && !fill() && !sourceEof_ && !sourceErr_) {
      // Cannot happen (the buffer always has room for a delimiter and its
      // look-ahead), but never spin on a full buffer.
      partDone_ = true;
      partErr_ = Error::New("multipart: delimiter look-ahead exceeds the buffer");
    }
  }
}

Result<size_t> MultipartReader::readPartRaw(std::span<char> buf) {
  if (safe_ == 0 && !partDone_ && buffered() == 0 && !sourceEof_ && !sourceErr_ && buf.size() >= kDirectReadMin) {
    // Nothing buffered: let the stream write into the caller's buffer and keep only
    // what lies past the end of the body.
    auto direct = buf.first(std::min(buf.size(), capacity_));
    auto got = body_.Read(direct);
    if (!got) {
      sourceErr_ = got.error();
    } else if (*got == 0) {
      sourceEof_ = true;
    } else {
      const std::string_view dashBoundary = std::string_view(nlDashBoundary_).substr(nl_.size());
      Scan s =
          scanUntilBoundary(std::string_view(direct.data(), *got), dashBoundary, nlDashBoundary_, partTotal_, false);
      begin_ = 0;
      end_ = *got - s.n;
      std::memcpy(buf_.get(), direct.data() + s.n, end_);
      if (s.stop == Stop::kDelimiter) partDone_ = true;
      if (s.n > 0) {
        partTotal_ += static_cast<long long>(s.n);
        return s.n;
      }
    }
  }
  if (safe_ == 0 && !partDone_) scanPart();
  if (safe_ == 0) {
    if (partErr_) return Fail(*partErr_);
    return 0;
  }
  size_t n = std::min(buf.size(), safe_);
  std::memcpy(buf.data(), buf_.get() + begin_, n);
  begin_ += n;
  safe_ -= n;
  partTotal_ += static_cast<long long>(n);
  return n;
}

Result<std::string_view> MultipartReader::readDelimiterLine(bool& complete) {
  size_t scanned = 0;
  bool skippingLongLine = false;
  for (;;) {
    const char* start = buf_.get() + begin_;
    if (const void* hit = std::memchr(start + scanned, '\n', buffered() - scanned)) {
      size_t len = static_cast<const char*>(hit) - start + 1;
      begin_ += len;
      if (skippingLongLine) {
        // The rest of an over-long preamble line: skip it and read the next line.
        skippingLongLine = false;
        scanned = 0;
        continue;
      }
      complete = true;
      return std::string_view(start, len);
    }
    scanned = buffered();
    if (!fill()) {
      if (sourceErr_) return Fail(Wrap("multipart: NextPart", *sourceErr_));
      if (sourceEof_) {
        std::string_view rest =
            skippingLongLine ? std::string_view() : std::string_view(buf_.get() + begin_, buffered());
        begin_ = end_;
        complete = false;
        return rest;
      }
      // The buffer is full without a line break: no delimiter line is that long.
      if (partsRead_ > 0) return Fail(Error::New("multipart: NextPart: delimiter line too long"));
      skippingLongLine = true;
      begin_ = end_;
      scanned = 0;
    }
  }
}

bool MultipartReader::isFinalBoundary(std::string_view line) const {
  std::string_view dashBoundary = std::string_view(nlDashBoundary_).substr(nl_.size());
  if (!line.starts_with(dashBoundary)) return false;
  line.remove_prefix(dashBoundary.size());
  if (!line.starts_with("--")) return false;
  std::string_view rest = skipLWSP(line.substr(2));
  return rest.empty() || rest == nl_;
}

bool MultipartReader::isBoundaryDelimiterLine(std::string_view line) {
  std::string_view dashBoundary = std::string_view(nlDashBoundary_).substr(nl_.size());
  if (!line.starts_with(dashBoundary)) return false;
  std::string_view rest = skipLWSP(line.substr(dashBoundary.size()));
  // Some clients end lines in a bare LF; the first delimiter line decides.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_.erase(0, 1);
  }
  return rest == nl_;
}

Result<> MultipartReader::readHeaderLine(std::string& line, long long limit) {
  size_t scanned = 0;
  for (;;) {
    const char* start = buf_.get() + begin_;
    const void* hit = std::memchr(start + scanned, '\n', buffered() - scanned);
    size_t take = hit ? static_cast<const char*>(hit) - start + 1 : buffered();
    line.append(start, take);
    begin_ += take;
    if (hit) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (static_cast<long long>(line.size()) > limit) return Fail(ErrMessageTooLarge);
      return {};
    }
    size_t content = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (static_cast<long long>(content) > limit) return Fail(ErrMessageTooLarge);
    scanned = 0;
    if (!fill()) {
      if (sourceErr_) return Fail(Wrap("multipart: NextPart", *sourceErr_));
      // A header block cut off by the end of the body.
      return Fail(Wrap("multipart: NextPart", ErrUnexpectedEOF));
    }
  }
}

Result<> MultipartReader::readHeader(Header& header) {
  long long maxMemory = kMaxHeaderBytes - 400;  // Go's allowance for the map itself
  long long maxFields = kMaxHeaderFields;
  constexpr long long kFieldOverhead = 200;
  std::unordered_set<std::string> keys;

  auto peek = [&]() -> int {
    if (buffered() == 0 && !fill()) return -1;
    return static_cast<unsigned char>(buf_[begin_]);
  };

  if (int c = peek(); c == ' ' || c == '\t') {
    std::string line;
    if (auto r = readHeaderLine(line, maxMemory); !r) return r;
    return Fail(Error::New("malformed MIME header initial line: " + quoteShort(line)));
  }

  for (;;) {
    std::string kv;
    if (auto r = readHeaderLine(kv, maxMemory); !r) return r;
    if (kv.empty()) return {};  // the blank line that ends the block
    if (kv.find(':') == std::string::npos) {
      return Fail(Error::New("malformed MIME header: missing colon: " + quoteShort(kv)));
    }
    kv = std::string(trimLWSP(kv));
    // Folded continuation lines join the field with a single space.
    for (int c = peek(); c == ' ' || c == '\t'; c = peek()) {
      while ((c = peek()) == ' ' || c == '\t') ++begin_;
      kv += ' ';
      if (static_cast<long long>(kv.size()) >= maxMemory) return Fail(ErrMessageTooLarge);
      std::string more;
      if (auto r = readHeaderLine(more, maxMemory - static_cast<long long>(kv.size())); !r) return r;
      kv += trimLWSP(more);
    }

    size_t colon = kv.find(':');
    std::string_view key = std::string_view(kv).substr(0, colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    bool validKey = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
      return ch == ' ' || isHeaderKeyChar(static_cast<unsigned char>(ch));
    });
    bool validValue = std::all_of(value.begin(), value.end(),
                                  [](char ch) { return isHeaderValueByte(static_cast<unsigned char>(ch)); });
    if (!validKey || !validValue) return Fail(Error::New("malformed MIME header line: " + quoteShort(kv)));
    if (--maxFields < 0) return Fail(ErrMessageTooLarge);

    value = skipLWSP(value);
    std::string canonical = CanonicalKey(key);
    if (keys.insert(canonical).second) maxMemory -= static_cast<long long>(canonical.size()) + kFieldOverhead;
    maxMemory -= static_cast<long long>(value.size());
    if (maxMemory < 0) return Fail(ErrMessageTooLarge);
    header.Add(canonical, std::string(value));
  }
}

Result<Part*> MultipartReader::NextPart() {
  if (err_) return Fail(*err_);
  if (finished_) return nullptr;
  auto next = nextPart();
  if (!next) {
    err_ = next.error();
    current_.reset();
  } else if (*next == nullptr) {
    finished_ = true;
  }
  return next;
}

Result<Part*> MultipartReader::nextPart() {
  if (current_) {
    // Skip the rest of the current part. Its own errors surface below, when the
    // delimiter line that should follow it is missing.
    while (true) {
      if (safe_ == 0 && !partDone_) scanPart();
      if (safe_ == 0) break;
      begin_ += safe_;
      partTotal_ += static_cast<long long>(safe_);
      safe_ = 0;
    }
    current_.reset();
  }
  if (boundary_.empty()) return Fail(Error::New("multipart: boundary is empty"));

  bool expectNewPart = false;
  for (;;) {
    bool complete = false;
    auto line = readDelimiterLine(complete);
    if (!line) return Fail(line.error());
    if (!complete) {
      if (isFinalBoundary(*line)) return nullptr;
      return Fail(Error::New("multipart: NextPart: EOF"));
    }
    if (isBoundaryDelimiterLine(*line)) {
      ++partsRead_;
      partTotal_ = 0;
      safe_ = 0;
      partDone_ = false;
      partErr_.reset();
      std::unique_ptr<Part> part(new Part(*this));
      if (auto r = readHeader(part->header_); !r) return Fail(r.error());
      if (equalFoldASCII(part->header_.Get("Content-Transfer-Encoding"), "quoted-printable")) {
        part->header_.Del("Content-Transfer-Encoding");
        part->qp_ = std::make_unique<Part::QuotedPrintable>();
      }
      current_ = std::move(part);
      return current_.get();
    }
    if (isFinalBoundary(*line)) return nullptr;
    if (expectNewPart) return Fail(Error::New("multipart: expecting a new Part; got line " + quoteShort(*line)));
    if (partsRead_ == 0) continue;  // preamble
    if (*line == nl_) {
      // The line break that belongs to the delimiter after the previous part.
      expectNewPart = true;
      continue;
    }
    return Fail(Error::New("multipart: unexpected line in Next(): " + quoteShort(*line)));
  }
}

}  // namespace parcelry::http
