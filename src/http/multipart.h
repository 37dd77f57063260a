// Streaming reader of multipart bodies (RFC 2046, RFC 7578), as uploads arrive: parts
// come one after another, each a Reader over its body, and no body is ever held whole
// in memory. Behaviour and error texts follow the multipart reader of Go's standard
// library, which shaped the clients of the service:
//   - a preamble before the first delimiter is skipped, the epilogue after the close
//     delimiter "--boundary--" is never read;
//   - delimiter lines may carry transport padding (spaces and tabs) and may end in CRLF
//     or, when the first delimiter line does, in a bare LF;
//   - a part whose body starts right at the next delimiter is an empty part;
//   - a part's header block holds at most 10,485,760 bytes (counted like Go: values,
//     keys and a fixed overhead per field) and 10,000 fields, else
//     ErrMessageTooLarge;
//   - a part with "Content-Transfer-Encoding: quoted-printable" (any case) is decoded
//     while read, and that header field is removed;
//   - a body that ends before the close delimiter is an error (ErrUnexpectedEOF from a
//     part's Read, "multipart: NextPart: EOF" or "...: unexpected EOF" from NextPart).
//
// The reader scans for the delimiter with memmem/memchr over one internal buffer and
// copies part bodies out in large blocks; a large Read on a part is filled straight
// from the underlying stream.
//
// Ownership: a MultipartReader borrows the body Reader (which must outlive it) and owns
// its parts; the Part returned by NextPart stays valid until the next NextPart call or
// the reader's destruction. Not thread-safe: one request thread uses it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/header.h"
#include "util/error.h"
#include "util/io.h"

namespace parcelry::http {

// The Content-Type of a request is not multipart/form-data or multipart/mixed.
inline const Error ErrNotMultipart = Error::New("request Content-Type isn't multipart/form-data");
// A multipart Content-Type without a boundary parameter.
inline const Error ErrMissingBoundary = Error::New("no multipart boundary param in Content-Type");
// A part's header block exceeds the size or field-count limit.
inline const Error ErrMessageTooLarge = Error::New("multipart: message too large");
// The body ended before the close delimiter.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// A media type whose parameters do not parse (the type itself did).
inline const Error ErrInvalidMediaParameter = Error::New("mime: invalid media parameter");

// A media type as in Content-Type or Content-Disposition: the type in lower case and
// trimmed, and the parameters keyed by lower-case name with their values unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Parses a media type value like Go's mime.ParseMediaType: "type/subtype" or a single
// token ("form-data"), then "; name=value" parameters whose values are tokens or
// quoted strings; RFC 2231 extended ("name*=utf-8''%E2%82%AC") and continued
// ("name*0=", "name*1*=") parameters are joined and decoded (us-ascii and utf-8 only).
// Returns "mime: no media type", "mime: expected slash after first token", "mime:
// expected token after slash", "mime: unexpected content after media subtype",
// ErrInvalidMediaParameter or "mime: duplicate parameter name" when it does not parse.
[[nodiscard]] Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a request body from its Content-Type value. The media type must be
// multipart/form-data, or multipart/mixed when `allowMixed`, in any letter case.
// Returns ErrNotMultipart for an empty, unparsable or other type, ErrMissingBoundary
// when there is no boundary parameter. An empty boundary parameter is returned as such
// (NextPart then fails).
[[nodiscard]] Result<std::string> BoundaryFromContentType(std::string_view contentType, bool allowMixed = true);

class MultipartReader;

// One part of a multipart body: its header and a Reader over its (decoded) body. Read
// returns 0 at the part's end and ErrUnexpectedEOF when the body ends before the next
// delimiter. Owned by its MultipartReader.
class Part final : public Reader {
 public:
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() override;

  // The part's header fields, keys in canonical form ("content-type" ->
  // "Content-Type"), in the order sent. Without Content-Transfer-Encoding when the body
  // is decoded from quoted-printable.
  const Header& header() const { return header_; }

  // The "name" parameter of Content-Disposition when its type is "form-data"; "" when
  // the header is missing, of another type or does not parse.
  std::string FormName() const;

  // The last element of the Content-Disposition "filename" parameter read as a
  // slash-separated path (trailing slashes ignored, "/" for only slashes); "" when the
  // parameter is missing or empty.
  std::string FileName() const;

  [[nodiscard]] Result<size_t> Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  struct QuotedPrintable;
  explicit Part(MultipartReader& reader);

  const MediaType* disposition() const;
  [[nodiscard]] Result<size_t> readDecoded(std::span<char> buf);

  MultipartReader& reader_;
  Header header_;
  std::unique_ptr<QuotedPrintable> qp_;  // set when the body is quoted-printable
  mutable std::optional<MediaType> disposition_;
  mutable bool dispositionParsed_ = false;
};

class MultipartReader {
 public:
  // Internal buffer size; large enough that a delimiter line and its look-ahead
  // always fit, small enough to keep memory per upload modest.
  static constexpr size_t kDefaultBufferSize = 256 * 1024;
  // Limits on one part's header block.
  static constexpr long long kMaxHeaderBytes = 10 << 20;
  static constexpr long long kMaxHeaderFields = 10000;

  // Reads the body from `body` (borrowed) with delimiters "--" + boundary.
  MultipartReader(Reader& body, std::string_view boundary, size_t bufferSize = kDefaultBufferSize);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  ~MultipartReader();

  // Skips what is left of the current part and returns the next one, nullptr after the
  // close delimiter, or the error that makes the body unreadable (malformed delimiter
  // line, truncated body, malformed or oversized header block, read error of the
  // stream). After nullptr or an error every later call returns the same.
  [[nodiscard]] Result<Part*> NextPart();

 private:
  friend class Part;

  // Reads raw (undecoded) bytes of the current part's body.
  [[nodiscard]] Result<size_t> readPartRaw(std::span<char> buf);
  // Computes how many buffered bytes belong to the part body (safe_) and what ends it.
  void scanPart();
  // Reads more of the stream into the buffer; false at its end or on error (recorded).
  bool fill();
  // Reads one line (through '\n') for delimiter matching; see the .cpp.
  [[nodiscard]] Result<std::string_view> readDelimiterLine(bool& complete);
  [[nodiscard]] Result<Part*> nextPart();
  [[nodiscard]] Result<> readHeader(Header& header);
  [[nodiscard]] Result<> readHeaderLine(std::string& line, long long limit);
  bool isFinalBoundary(std::string_view line) const;
  bool isBoundaryDelimiterLine(std::string_view line);
  size_t buffered() const { return end_ - begin_; }

  Reader& body_;
  std::string boundary_;
  std::string nlDashBoundary_;  // "\r\n--boundary", or "\n--boundary" in bare-LF mode
  std::string_view nl_;         // "\r\n" or "\n"
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool sourceEof_ = false;
  std::optional<Error> sourceErr_;  // sticky error of body_
  int partsRead_ = 0;

  std::unique_ptr<Part> current_;
  // Body state of the current part (Go's partReader): bytes returned so far, bytes at
  // buf_[begin_] known to be body, and how the body ends once they are consumed
  // (nullopt: not known yet; a null Error pointer: the next delimiter).
  long long partTotal_ = 0;
  size_t safe_ = 0;
  bool partDone_ = false;
  std::optional<Error> partErr_;

  bool finished_ = false;
  std::optional<Error> err_;  // sticky NextPart error
};

}  // namespace parcelry::http
