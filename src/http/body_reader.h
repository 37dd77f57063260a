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
// longer rest closes the connection instead. Dropping never waits on a worker: what has
// arrived is dropped at once, the rest while the connection waits in the event set.
inline constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;

inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

// The checked request head, before the body reader and context exist.
struct RequestHead {
  std::string method, target, path, rawQuery, proto, host, remoteAddr;
  int protoMinor = 1;
  Header header;
  int64_t contentLength = 0;   // -1 chunked, 0 no body
  bool framingFaulty = false;  // HTTP/1.0 with Transfer-Encoding: the connection ends after it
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
      std::span<char> into(static_cast<char*>(b.data()), b.size());
      Result<std::optional<size_t>> n = std::optional<size_t>();
      if (nonBlocking) {
        n = conn_.recvArrived(into);
      } else if (auto got = conn_.recvSome(into)) {
        n = std::optional<size_t>(*got);
      } else {
        n = Fail(got.error());
      }
      if (!n) {
        lastError = n.error();
        ec = beast::error_code(ErrnoOf(n.error()) ? ErrnoOf(n.error()) : EIO, boost::system::system_category());
        return 0;
      }
      if (!*n) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      if (**n == 0) ec = boost::asio::error::eof;
      return **n;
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
  // Reads take only what has arrived; nothing more yet is `would_block`.
  bool nonBlocking = false;

 private:
  Conn& conn_;
};

// Header field lines a request head may have. Each line costs a heap object or two
// however short it is, so a head of tiny lines would cost many times its bytes; real
// clients send a few dozen. A head with more is answered like an oversized one (431).
inline constexpr size_t kMaxHeaderFields = 1000;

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
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (fields.size() == kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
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

  // What is left of a body the handler did not read to its end.
  enum class Rest {
    kNone,     // the body has ended: the connection may carry another request
    kPending,  // a Content-Length rest of at most kMaxPostHandlerReadBytes has not arrived
               // yet (unreadKnown() bytes): it is dropped before the next request
    kTooBig,   // more than the server drops, or a chunked rest still arriving
    kFailed,   // the body could not be read
  };

  // Drops what has arrived of the unread body without waiting, kMaxPostHandlerReadBytes
  // at most in all. The body counts as closed afterwards: later reads by the handler
  // fail.
  Rest dropArrived();

  // After the handler: the body is closed; what has arrived of a rest is dropped.
  Rest closeAfterHandler(bool connectionClosing);

  // Before the answer's head: a body the handler left unread is dropped as far as it
  // has arrived, so that a client that sends its whole request before reading can read
  // the answer; a large one is refused, and the connection given up.
  BodySettled settleBeforeAnswer();

  // Bounds the time the body may take: reads past `deadline` (steady-clock
  // nanoseconds) fail as timed out. For bodies a handler reads whole.
  void limitTo(int64_t deadline);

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
  int64_t dropped_ = 0;  // bytes dropped after the handler
  std::optional<Error> failed_;
};

}  // namespace parcelry::http
