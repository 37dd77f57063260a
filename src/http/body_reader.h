// The request side of one exchange on a connection: Beast's parser for the head and
// for chunked bodies, the socket as the stream it reads from, and the body Reader the
// handler sees, with what the server does with a rest the handler left unread.
// Internal to the HTTP server; each object is used by the thread serving its request.
#pragma once

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/framing.h"
#include "http/header.h"
#include "util/error.h"
#include "util/io.h"

namespace parcelry::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// After the handler (or before the head, for a client that sends before it reads), at
// most this much unread request body is read and dropped to keep the connection; a
// longer rest closes the connection instead.
inline constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;

inline const Error kUnexpectedEOF = Error::New("unexpected EOF");

// The checked request head, before the body reader and context exist.
struct RequestHead {
  std::string method, target, path, rawQuery, proto, host, remoteAddr;
  int protoMinor = 1;
  Header header;
  int64_t contentLength = 0;  // -1 chunked, 0 no body
};

// The socket as Beast's SyncReadStream: reads go through Conn::recvSome so that the
// deadline bookkeeping applies to header and chunked-body reads alike.
class SocketStream {
 public:
  explicit SocketStream(Conn& conn) : conn_(conn) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.recvSome(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!n) {
        lastError = n.error();
        ec = beast::error_code(ErrnoOf(n.error()) ? ErrnoOf(n.error()) : EIO, boost::system::system_category());
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<Error> lastError;

 private:
  Conn& conn_;
};

// The request parser: Beast's HTTP/1 grammar, with the head kept in our own types (a
// field value may be as long as the header limit allows) and body bytes copied
// straight into the buffer the handler passed to Read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;

  // Where the next body bytes go; `filled` counts what was copied.
  void setOutput(std::span<char> out) {
    out_ = out;
    filled = 0;
  }
  size_t filled = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return copyOut(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return copyOut(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t copyOut(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), out_.size() - filled);
    if (n > 0) std::memcpy(out_.data() + filled, body.data(), n);
    filled += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::span<char> out_;
};

// The request body as the handler reads it, and what the server does with an unread
// rest. Bodies framed by Content-Length are read straight from the socket into the
// caller's buffer; chunked ones go through Beast's parser.
class BodyReader final : public Reader {
 public:
  enum class Kind { kNone, kLength, kChunked };

  BodyReader(Conn& conn, beast::flat_buffer& buffer, SocketStream& stream, RequestParser& parser, Kind kind,
             int64_t length, bool expectContinue)
      : conn_(conn),
        buffer_(buffer),
        stream_(stream),
        parser_(parser),
        kind_(kind),
        remaining_(length),
        expectContinue_(expectContinue),
        sawEOF_(kind == Kind::kNone) {}

  Result<size_t> Read(std::span<char> buf) override;

  bool sawEOF() const { return sawEOF_; }
  bool expectContinue() const { return expectContinue_; }
  bool failed() const { return failed_.has_value(); }
  // Unread bytes when known (Content-Length), -1 for chunked.
  int64_t unreadKnown() const { return kind_ == Kind::kLength ? remaining_ : -1; }
  // Bytes of a Content-Length body that have not reached this side yet (beyond what
  // the parse buffer holds); -1 when unknown (chunked) or when the body is read.
  int64_t notYetReceived() const {
    if (kind_ != Kind::kLength || sawEOF_) return -1;
    return std::max<int64_t>(0, remaining_ - static_cast<int64_t>(buffer_.size()));
  }

  // Reads and drops up to `limit` + 1 bytes; true when the body ended within `limit`.
  // The body counts as closed afterwards: later reads by the handler fail.
  enum class Drain { kEnded, kTooBig, kFailed };
  Drain discard(int64_t limit);

  // After the handler: the body is closed; a rest up to the limit is drained so that
  // the connection can be reused. Returns whether the body was consumed to its end.
  bool closeAfterHandler(bool connectionClosing);

  // Before the answer's head: a body the handler left unread is drained when small,
  // so that a client that sends its whole request before reading can read the
  // answer; a large one is refused, and the connection given up.
  BodySettled settleBeforeAnswer();

  bool canWriteContinue = false;  // until the answer's head is written
  bool wroteContinue = false;

 private:
  Result<size_t> fail(const Error& err) {
    failed_ = err;
    return Fail(err);
  }

  Result<size_t> readLength(std::span<char> buf);

  Result<size_t> readChunked(std::span<char> buf);

  Conn& conn_;
  beast::flat_buffer& buffer_;
  SocketStream& stream_;
  RequestParser& parser_;
  Kind kind_;
  int64_t remaining_;
  bool expectContinue_;
  bool sawEOF_;
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace parcelry::http
