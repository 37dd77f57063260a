#include "http/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include "http/handler.h"
#include "http/query.h"
#include "http/server.h"
#include "http/sniff.h"
#include "http/status.h"

namespace parcelry::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Bytes of a body held back before the head is sent: a body that the handler writes
// wholly within this many bytes gets a computed Content-Length.
constexpr size_t kBufferBeforeChunking = 2048;
// After the handler, at most this much unread request body is read and dropped to keep
// the connection; a longer rest closes the connection instead.
constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;
// Largest chunk sent with one sendfile(2) run inside chunked framing.
constexpr int64_t kFileChunk = 8 << 20;
// A file whose rest (after the first bytes) is at most this long is read and sent
// with the head and the end of the body in one write, instead of by sendfile.
constexpr int64_t kInlineFileBytes = 64 << 10;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Conn::Clock::now().time_since_epoch()).count();
}

int64_t addNanos(int64_t base, std::chrono::nanoseconds d) {
  if (d.count() <= 0 || d.count() > Conn::kNoDeadline - base) return Conn::kNoDeadline;
  return base + d.count();
}

std::string formatAddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      ::inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(sin6.sin6_port));
    }
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(sin6.sin6_port));
  }
  return "";
}

std::string httpDate() {
  // Formatted once per second and thread: every answer carries it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t == cachedAt) return cached;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cachedAt = t;
  cached = out;
  return cached;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// A header value as it goes on the wire: CR and LF become spaces, surrounding blanks go.
std::string wireValue(std::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  size_t begin = out.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of(" \t");
  return out.substr(begin, end - begin + 1);
}

std::string hexSize(size_t n) {
  char out[24];
  int len = std::snprintf(out, sizeof out, "%zx\r\n", n);
  return std::string(out, len);
}

// The socket as Beast's SyncReadStream: reads go through Conn::recvSome so that the
// deadline bookkeeping applies to header and chunked-body reads alike.
class SocketStream {
 public:
  explicit SocketStream(Conn& conn) : conn_(conn) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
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

const Error kUnexpectedEOF = Error::New("unexpected EOF");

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

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(ErrBodyReadAfterClose);
    if (failed_) return Fail(*failed_);
    if (sawEOF_ || buf.empty()) return 0;
    if (expectContinue_ && canWriteContinue && !wroteContinue) {
      wroteContinue = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::array<std::string_view, 1> parts{kContinue};
      if (auto sent = conn_.sendAll(parts); !sent) return fail(sent.error());
    }
    auto n = kind_ == Kind::kLength ? readLength(buf) : readChunked(buf);
    if (!n) return fail(n.error());
    return n;
  }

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
  Drain discard(int64_t limit) {
    Drain result = Drain::kEnded;
    if (!sawEOF_) {
      if (kind_ == Kind::kLength && remaining_ > limit) {
        result = Drain::kTooBig;
      } else {
        std::array<char, 16 * 1024> scratch;
        int64_t total = 0;
        bool savedContinue = canWriteContinue;
        canWriteContinue = false;
        while (!sawEOF_) {
          auto n = Read(scratch);
          if (!n) {
            result = Drain::kFailed;
            break;
          }
          total += static_cast<int64_t>(*n);
          if (total > limit) {
            result = Drain::kTooBig;
            break;
          }
        }
        canWriteContinue = savedContinue;
      }
    }
    closed_ = true;
    return result;
  }

  // After the handler: the body is closed; a rest up to the limit is drained so that
  // the connection can be reused. Returns whether the body was consumed to its end.
  bool closeAfterHandler(bool connectionClosing) {
    if (closed_ || sawEOF_ || failed_) {
      closed_ = true;
      return sawEOF_;
    }
    if (connectionClosing) {
      closed_ = true;
      return false;
    }
    discard(kMaxPostHandlerReadBytes);
    return sawEOF_;
  }

  bool canWriteContinue = false;  // until the answer's head is written
  bool wroteContinue = false;

 private:
  Result<size_t> fail(const Error& err) {
    failed_ = err;
    return Fail(err);
  }

  Result<size_t> readLength(std::span<char> buf) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining_));
    size_t got = 0;
    if (buffer_.size() > 0) {
      got = std::min(want, buffer_.size());
      std::memcpy(buf.data(), buffer_.data().data(), got);
      buffer_.consume(got);
    } else {
      auto n = conn_.recvSome(buf.first(want));
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(kUnexpectedEOF);
      got = *n;
    }
    remaining_ -= static_cast<int64_t>(got);
    if (remaining_ == 0) sawEOF_ = true;
    return got;
  }

  Result<size_t> readChunked(std::span<char> buf) {
    for (;;) {
      if (parser_.is_done()) {
        sawEOF_ = true;
        return 0;
      }
      parser_.setOutput(buf);
      beast::error_code ec;
      stream_.lastError.reset();
      bhttp::read_some(stream_, buffer_, parser_, ec);
      size_t got = parser_.filled;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (stream_.lastError) return Fail(*stream_.lastError);
        if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) return Fail(kUnexpectedEOF);
        return Fail(Error::New("malformed chunked encoding"));
      }
      if (got > 0) {
        if (parser_.is_done()) sawEOF_ = true;
        return got;
      }
    }
  }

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

// The request's Context: cancelled when the client has gone away, past its deadline
// when the request's read or write limit has run out.
class RequestContext final : public Context {
 public:
  RequestContext(const Conn& conn, const BodyReader& body) : conn_(conn), body_(body) {}
  std::optional<Error> err() const override {
    if (conn_.peerGone(body_.sawEOF(), body_.notYetReceived())) return ErrCanceled;
    if (conn_.deadlinePassed(body_.sawEOF())) return ErrDeadlineExceeded;
    return std::nullopt;
  }

 private:
  const Conn& conn_;
  const BodyReader& body_;
};

// What the response framing needs to know about the request.
struct RequestTraits {
  bool isHead = false;
  int protoMinor = 1;
  bool wantsClose = false;         // HTTP/1.1 "Connection: close", or HTTP/1.0 without keep-alive
  bool wants10KeepAlive = false;   // HTTP/1.0 "Connection: keep-alive"
  int64_t contentLength = 0;       // of the request body; -1 chunked
};

class Response final : public ResponseWriter {
 public:
  Response(Conn& conn, BodyReader& body, RequestTraits traits) : conn_(conn), body_(body), req_(traits) {
    buf_.reserve(kBufferBeforeChunking);
  }

  Header& header() override { return handlerHeader_; }

  void writeHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    header_ = handlerHeader_;
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      if (std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) && cl.size() <= 18) {
        v = std::stoll(cl);
      }
      if (v >= 0) {
        contentLength_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Result<> write(std::string_view data) override {
    body_.canWriteContinue = false;
    if (!wroteHeader_) writeHeader(200);
    if (data.empty()) return {};
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    written_ += static_cast<int64_t>(data.size());
    if (contentLength_ != -1 && written_ > contentLength_) return Fail(ErrContentLength);
    return bufferedWrite(data);
  }

  Result<int64_t> writeFile(int fd, int64_t count) override {
    body_.canWriteContinue = false;
    if (!wroteHeader_) writeHeader(200);
    if (count <= 0) return 0;
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    int64_t total = 0;
    std::string rest;  // read together with the first bytes, not written yet
    if (!headSent_) {
      // The first bytes go through the buffer like any write: a file that ends within
      // them is answered whole, with a Content-Length. A small file is read whole
      // with them, in one read.
      const size_t want = static_cast<size_t>(std::min<int64_t>(
          count, count <= static_cast<int64_t>(kSniffLen) + kInlineFileBytes ? count : kSniffLen));
      std::string data(want, '\0');
      auto got = readUpTo(fd, data);
      if (!got) return Fail(got.error());
      const size_t first = std::min(*got, kSniffLen);
      if (first > 0) {
        if (auto w = write(std::string_view(data.data(), first)); !w) return Fail(w.error());
      }
      total = static_cast<int64_t>(first);
      if (*got < kSniffLen) return total;
      data.resize(*got);
      data.erase(0, kSniffLen);
      rest = std::move(data);
      if (*got < want) count = static_cast<int64_t>(*got);  // the file ended early
    }
    // What is buffered joins the head; with the rest of the file it goes out in as few
    // writes as possible: a small rest is sent with them in one write, a large one
    // follows by sendfile. Either way the file's bytes have been handed to the socket
    // when this returns, so a failure is the caller's to see.
    if (!buf_.empty()) {
      std::string pending;
      pending.swap(buf_);
      if (auto w = chunkAppend(pending); !w) return Fail(w.error());
    }
    if (!headSent_) writeHead({});
    if (!rest.empty()) {
      if (contentLength_ != -1) rest.resize(std::min<size_t>(rest.size(), contentLength_ - written_));
      if (auto w = chunkAppend(rest); !w) return Fail(w.error());
      written_ += static_cast<int64_t>(rest.size());
      total += static_cast<int64_t>(rest.size());
    }
    int64_t left = count - total;
    if (contentLength_ != -1) left = std::min(left, contentLength_ - written_);
    if (chunking_ && !req_.isHead && left > 0 && left <= kInlineFileBytes) {
      std::string data(static_cast<size_t>(left), '\0');
      auto got = readUpTo(fd, data);
      if (!got) return Fail(got.error());
      data.resize(*got);
      if (auto w = chunkAppend(data); !w) return Fail(w.error());
      written_ += static_cast<int64_t>(*got);
      total += static_cast<int64_t>(*got);
      left = 0;
    }
    auto sent = streamFile(fd, left);
    if (!sent) return Fail(sent.error());
    written_ += *sent;
    return total + *sent;
  }

  bool wroteHeader() const override { return wroteHeader_; }

  // After the handler returned: sends what is held back, the head if still unsent and
  // the end of a chunked body.
  Result<> finish() {
    handlerDone_ = true;
    if (!wroteHeader_) writeHeader(200);
    if (!buf_.empty()) {
      std::string pending;
      pending.swap(buf_);
      if (auto w = chunkWrite(pending); !w) return w;
    }
    if (!headSent_) writeHead({});
    if (chunking_) out_ += "0\r\n\r\n";
    return flushOut();
  }

  // Whether the connection may carry another request after this answer.
  bool shouldReuse() const {
    if (closeAfterReply_ || werr_) return false;
    if (!req_.isHead && contentLength_ != -1 && BodyAllowedForStatus(status_) && contentLength_ != written_)
      return false;
    return true;
  }
  bool closeAfterReply() const { return closeAfterReply_; }
  bool requestBodyLimitHit() const { return requestBodyLimitHit_; }

 private:
  // The first stage of buffering: up to 2048 bytes are held before they reach the
  // framing stage, the way a buffered writer in front of it behaves.
  Result<> bufferedWrite(std::string_view data) {
    while (data.size() > kBufferBeforeChunking - buf_.size()) {
      if (buf_.empty()) {
        return chunkWrite(data);
      }
      size_t n = kBufferBeforeChunking - buf_.size();
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      std::string pending;
      pending.swap(buf_);
      buf_.reserve(kBufferBeforeChunking);
      if (auto w = chunkWrite(pending); !w) return w;
    }
    buf_.append(data);
    return {};
  }

  // The framing stage: sends the head before the first bytes, then the bytes as one
  // chunk (chunked answers) or as they are.
  Result<> chunkWrite(std::string_view data) {
    if (!headSent_) writeHead(data);
    if (werr_) return Fail(*werr_);
    if (req_.isHead) return {};
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    if (data.empty()) return {};
    if (chunking_) {
      out_ += hexSize(data.size());
      std::array<std::string_view, 3> parts{out_, data, "\r\n"};
      return send(parts);
    }
    std::array<std::string_view, 2> parts{out_, data};
    return send(parts);
  }

  // As chunkWrite, but the framed bytes wait in out_ for the next send.
  Result<> chunkAppend(std::string_view data) {
    if (!headSent_) writeHead(data);
    if (werr_) return Fail(*werr_);
    if (req_.isHead || data.empty()) return {};
    if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
    if (chunking_) {
      out_ += hexSize(data.size());
      out_ += data;
      out_ += "\r\n";
      return {};
    }
    out_ += data;
    return {};
  }

  // Fills `out` from `fd`'s current offset, or as much of it as the file still holds.
  static Result<size_t> readUpTo(int fd, std::string& out) {
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  Result<> flushOut() {
    if (werr_) return Fail(*werr_);
    if (out_.empty()) return {};
    std::array<std::string_view, 1> parts{out_};
    return send(parts);
  }

  Result<> send(std::span<const std::string_view> parts) {
    auto sent = conn_.sendAll(parts);
    out_.clear();
    if (!sent) werr_ = sent.error();
    return sent;
  }

  Result<int64_t> streamFile(int fd, int64_t left) {
    if (werr_) return Fail(*werr_);
    if (left <= 0) return flushOut().has_value() ? Result<int64_t>(0) : Fail(*werr_);
    struct stat st {};
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset >= 0;
    if (!regular) return copyThroughBuffer(fd, left);
    int64_t available = std::max<int64_t>(0, std::min<int64_t>(left, st.st_size - offset));
    if (req_.isHead) {
      if (::lseek(fd, available, SEEK_CUR) < 0) return Fail(Error::FromErrno(errno));
      return available;
    }
    if (!chunking_) {
      if (auto f = flushOut(); !f) return Fail(f.error());
      return conn_.sendFile(fd, available);
    }
    int64_t total = 0;
    while (total < available) {
      int64_t chunk = std::min(kFileChunk, available - total);
      // The chunk's size line goes out with whatever is pending (the head, earlier
      // chunks, the end of the previous chunk).
      out_ += hexSize(static_cast<size_t>(chunk));
      if (auto f = flushOut(); !f) return Fail(f.error());
      auto n = conn_.sendFile(fd, chunk);
      if (!n) {
        werr_ = n.error();
        return Fail(n.error());
      }
      if (*n != chunk) {
        // The file shrank under us: the chunk cannot be completed, so the answer is
        // cut off and the connection must not be reused.
        werr_ = Error::New("file ended before the announced chunk");
        return Fail(*werr_);
      }
      out_ += "\r\n";  // sent with the next chunk or the end of the body
      total += chunk;
    }
    return total;
  }

  Result<int64_t> copyThroughBuffer(int fd, int64_t left) {
    std::string buf(1 << 20, '\0');
    int64_t total = 0;
    while (total < left) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), left - total)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno));
      if (n == 0) break;
      if (auto w = chunkWrite(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return Fail(w.error());
      total += n;
    }
    return total;
  }

  // Fixes the framing and puts the status line and header fields into out_. `first`
  // is the first body data (all of it when the handler is done).
  void writeHead(std::string_view first) {
    headSent_ = true;
    body_.canWriteContinue = false;
    Header& header = header_;
    bool keepAlives = !conn_.server().shuttingDown();
    std::string setContentLength, setContentType, setConnection, setTransferEncoding;

    std::string te = header.Get("Transfer-Encoding");
    bool hasTE = !te.empty();
    if (handlerDone_ && !hasTE && BodyAllowedForStatus(status_) && !header.Has("Content-Length") &&
        (!req_.isHead || !first.empty())) {
      contentLength_ = static_cast<int64_t>(first.size());
      setContentLength = std::to_string(first.size());
    }
    if (req_.wants10KeepAlive && keepAlives) {
      if (!header.Get("Content-Length").empty() && header.Get("Connection") == "keep-alive") closeAfterReply_ = false;
    }
    bool hasCL = contentLength_ != -1;
    if (req_.wants10KeepAlive && (req_.isHead || hasCL || !BodyAllowedForStatus(status_))) {
      if (!header.Has("Connection")) setConnection = "keep-alive";
    } else if (req_.protoMinor < 1 || req_.wantsClose) {
      closeAfterReply_ = true;
    }
    if (header.Get("Connection") == "close" || !keepAlives) closeAfterReply_ = true;
    // A client that waits for "100 Continue" and never got it may or may not send its
    // body now; the connection cannot be trusted for another request.
    if (body_.expectContinue() && !body_.sawEOF()) closeAfterReply_ = true;

    // Clients that send the whole request before reading the answer would deadlock on
    // a large unread body; read a moderate rest now, or give up the connection.
    if (req_.contentLength != 0 && !closeAfterReply_) {
      bool discard = false, tooBig = false;
      if (body_.expectContinue()) {
        discard = body_.wroteContinue;
      } else if (body_.failed()) {
        closeAfterReply_ = true;
      } else if (body_.unreadKnown() >= kMaxPostHandlerReadBytes) {
        tooBig = true;
      } else {
        discard = true;
      }
      if (discard) {
        switch (body_.discard(kMaxPostHandlerReadBytes)) {
          case BodyReader::Drain::kEnded: break;
          case BodyReader::Drain::kTooBig: tooBig = true; break;
          case BodyReader::Drain::kFailed: closeAfterReply_ = true; break;
        }
      }
      if (tooBig) {
        closeAfterReply_ = true;
        requestBodyLimitHit_ = true;
        header.Del("Connection");
        setConnection = "close";
      }
    }

    if (BodyAllowedForStatus(status_)) {
      if (!header.Has("Content-Type") && header.Get("Content-Encoding").empty() && !hasTE && !first.empty()) {
        setContentType = DetectContentType(first);
      }
    } else {
      if (status_ == 304) header.Del("Content-Type");
      header.Del("Content-Length");
      header.Del("Transfer-Encoding");
    }
    bool setDate = !header.Has("Date");
    if (hasCL && hasTE && te != "identity") {
      header.Del("Content-Length");
      hasCL = false;
    }
    if (req_.isHead || !BodyAllowedForStatus(status_) || status_ == 204) {
      header.Del("Transfer-Encoding");
    } else if (hasCL) {
      header.Del("Transfer-Encoding");
    } else if (req_.protoMinor >= 1) {
      if (hasTE && te == "identity") {
        chunking_ = false;
        closeAfterReply_ = true;
        header.Del("Transfer-Encoding");
      } else {
        chunking_ = true;
        setTransferEncoding = "chunked";
        if (hasTE && te == "chunked") header.Del("Transfer-Encoding");
      }
    } else {
      // HTTP/1.0 has no chunking: the end of the body is the end of the connection.
      closeAfterReply_ = true;
      header.Del("Transfer-Encoding");
    }
    if (chunking_) header.Del("Content-Length");
    if (closeAfterReply_ && (!keepAlives || !hasToken(header.Get("Connection"), "close"))) {
      header.Del("Connection");
      if (req_.protoMinor >= 1) setConnection = "close";
    }

    std::string& out = out_;
    out.reserve(256);
    out += req_.protoMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    if (std::string_view text = StatusText(status_); !text.empty()) {
      out += std::to_string(status_);
      out += ' ';
      out += text;
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%03d", status_);
      out += code;
      out += " status code " + std::to_string(status_);
    }
    out += "\r\n";
    std::vector<const Header::Entry*> fields;
    fields.reserve(header.entries().size());
    for (const auto& entry : header.entries()) fields.push_back(&entry);
    std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* field : fields) {
      if (!validFieldName(field->first)) continue;
      out += field->first;
      out += ": ";
      out += wireValue(field->second);
      out += "\r\n";
    }
    if (setDate) out += "Date: " + httpDate() + "\r\n";
    if (!setContentLength.empty()) out += "Content-Length: " + setContentLength + "\r\n";
    if (!setContentType.empty()) out += "Content-Type: " + setContentType + "\r\n";
    if (!setConnection.empty()) out += "Connection: " + setConnection + "\r\n";
    if (!setTransferEncoding.empty()) out += "Transfer-Encoding: " + setTransferEncoding + "\r\n";
    out += "\r\n";
  }

  Conn& conn_;
  BodyReader& body_;
  RequestTraits req_;
  Header handlerHeader_;
  Header header_;  // the handler's header as it was when the status was fixed
  bool wroteHeader_ = false;
  int status_ = 200;
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string out_;
  bool headSent_ = false;
  bool chunking_ = false;
  bool handlerDone_ = false;
  bool closeAfterReply_ = false;
  bool requestBodyLimitHit_ = false;
  std::optional<Error> werr_;
};

}  // namespace

// What a connection keeps between readiness events: unparsed bytes, and the parser of
// a head that is still arriving.
struct Conn::ReadState {
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  bool started = false;  // the first byte of the current request has arrived
};

Conn::~Conn() = default;

Conn::Conn(Server& server, UniqueFd fd) : server_(server), fd_(std::move(fd)), read_(std::make_unique<ReadState>()) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) remoteAddr_ = formatAddr(ss);
  len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) localAddr_ = formatAddr(ss);
  // Until its first request head is complete, a new connection has the read limit and
  // the head limit, both from accept.
  const Server::Options& options = server_.options();
  int64_t from = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
  int64_t deadline = addNanos(from, options.readTimeout);
  if (options.readHeaderTimeout.count() > 0) deadline = std::min(deadline, addNanos(from, options.readHeaderTimeout));
  setWaitDeadline(deadline);
}

Error Conn::opError(std::string_view op, int errnum) const {
  std::string prefix = std::string(op) + " tcp " + localAddr_ + "->" + remoteAddr_ + ": ";
  if (errnum == ETIMEDOUT) return WrapWithText(prefix + "i/o timeout", Error::FromErrno(ETIMEDOUT));
  return Wrap(prefix + std::string(op), Error::FromErrno(errnum));
}

Result<size_t> Conn::recvSome(std::span<char> buf) {
  if (readExpired_.load(std::memory_order_relaxed) || nowNanos() > readDeadline_.load(std::memory_order_relaxed)) {
    readExpired_ = true;
    return Fail(opError("read", ETIMEDOUT));
  }
  reading_.store(true, std::memory_order_relaxed);
  ssize_t n;
  do n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  int err = errno;
  reading_.store(false, std::memory_order_relaxed);
  if (readExpired_.load(std::memory_order_relaxed) && n <= 0) return Fail(opError("read", ETIMEDOUT));
  // The socket is blocking: EAGAIN means the stall limit (SO_RCVTIMEO) passed.
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Fail(opError("read", ETIMEDOUT));
  if (n < 0) return Fail(opError("read", err));
  return static_cast<size_t>(n);
}

Result<> Conn::sendAll(std::span<const std::string_view> parts) {
  std::array<iovec, 4> iov;
  size_t count = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN on this blocking socket: no byte could be sent within the stall limit.
    if (n < 0) return Fail(opError("write", writeExpired_ || errno == EAGAIN ? ETIMEDOUT : errno));
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Result<int64_t> Conn::sendFile(int fileFd, int64_t count) {
  int64_t total = 0;
  while (total < count) {
    ssize_t n = ::sendfile(fd_.get(), fileFd, nullptr, static_cast<size_t>(std::min<int64_t>(count - total, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(opError("write", writeExpired_ || errno == EAGAIN ? ETIMEDOUT : errno));
    if (n == 0) break;
    total += n;
  }
  return total;
}

bool Conn::peerGone(bool bodyDone, int64_t bodyNotYetReceived) const {
  if (aborted_.load(std::memory_order_relaxed)) return true;
  pollfd p{fd_.get(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  // The peer half-closed. Once the body is read, bytes still waiting in the socket are
  // a pipelined request whose sender waits for answers, and an empty socket means the
  // client left. Before that, the client left when the rest of its body can no
  // longer arrive.
  int pending = 0;
  if (::ioctl(fd_.get(), FIONREAD, &pending) != 0) return true;
  if (bodyDone) return pending == 0;
  return bodyNotYetReceived > 0 && pending < bodyNotYetReceived;
}

bool Conn::deadlinePassed(bool bodyDone) const {
  if (readExpired_.load(std::memory_order_relaxed) && !bodyDone) return true;
  if (writeExpired_.load(std::memory_order_relaxed)) return true;
  int64_t now = nowNanos();
  return now > writeDeadline_.load(std::memory_order_relaxed) ||
         (!bodyDone && now > readDeadline_.load(std::memory_order_relaxed));
}

void Conn::enforceDeadlines(int64_t now) {
  if (waiting_.load(std::memory_order_relaxed)) {
    // Waiting in the set for a head (or the next one): nothing is owed to the peer.
    if (now > waitDeadline_.load(std::memory_order_relaxed)) {
      readExpired_ = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
    }
    return;
  }
  if (now > writeDeadline_.load(std::memory_order_relaxed)) {
    writeExpired_ = true;
    readExpired_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  } else if (reading_.load(std::memory_order_relaxed) && now > readDeadline_.load(std::memory_order_relaxed)) {
    // Only reading stops; the handler may still answer.
    readExpired_ = true;
    ::shutdown(fd_.get(), SHUT_RD);
  }
}

void Conn::abort() {
  aborted_ = true;
  closing = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::closeWriteAndWait() {
  ::shutdown(fd_.get(), SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

namespace {

// Request-level failures answered before any handler runs, then the connection closes.
void sendProtocolError(Conn& conn, std::string_view statusAndText, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(statusAndText) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
  std::array<std::string_view, 1> parts{out};
  (void)conn.sendAll(parts);  // the connection is closed next either way
}

void badRequest(Conn& conn, std::string_view detail = {}) {
  std::string text = "400 Bad Request";
  if (!detail.empty()) text += ": " + std::string(detail);
  sendProtocolError(conn, text, text);
}

// The parsed request head, before the body reader and context exist.
struct RequestHead {
  std::string method, target, path, rawQuery, proto, host, remoteAddr;
  int protoMinor = 1;
  Header header;
  int64_t contentLength = 0;
};

struct ParsedTarget {
  std::string path;  // percent-decoded
  std::string rawQuery;
  std::string host;  // from an absolute-form target
};

std::optional<ParsedTarget> parseTarget(std::string_view target) {
  ParsedTarget out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    // absolute form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
      return std::nullopt;
    }
    for (char c : rest.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    out.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::string_view rawPath = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    out.rawQuery = std::string(rest.substr(q + 1));
  }
  auto decoded = PathUnescape(rawPath);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

}  // namespace

Conn::Next Conn::onReadable() {
  // Pairs with the store that handed the connection over: the previous worker's (or
  // the acceptor's) writes happen before this one's reads. The kernel orders them
  // through the epoll set already; this says so to the thread sanitizer as well.
  waiting_.exchange(false, std::memory_order_acq_rel);
  for (;;) {
    switch (readHead()) {
      case Head::kPending:
        waiting_.store(true, std::memory_order_release);
        return Next::kWait;
      case Head::kClose:
        return Next::kClose;
      case Head::kDone:
        break;
    }
    if (!serveRequest()) return Next::kClose;
    served_ = true;
    if (!server_.setIdle(this, true)) return Next::kClose;
    auto& buffer = read_->buffer;
    if (buffer.size() > 0) continue;  // a pipelined request is already here
    // Wait for the next request under the idle limit; the request's own limits start
    // with its first byte. An idle connection keeps no buffer.
    buffer = beast::flat_buffer();
    setWaitDeadline(addNanos(nowNanos(), server_.options().idleTimeout));
    waiting_.store(true, std::memory_order_release);
    return Next::kWait;
  }
}

void Conn::startRequest() {
  const Server::Options& options = server_.options();
  read_->started = true;
  int64_t now = nowNanos();
  // A new connection's limits count from accept, a kept-alive one's from the first
  // byte of its next request.
  int64_t from = now;
  if (!served_) {
    from = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
  } else {
    (void)server_.setIdle(this, false);
  }
  setReadDeadline(addNanos(from, options.readTimeout));
  int64_t headDeadline = readDeadline_.load(std::memory_order_relaxed);
  if (options.readHeaderTimeout.count() > 0) {
    headDeadline = std::min(headDeadline, addNanos(from, options.readHeaderTimeout));
  }
  setWaitDeadline(headDeadline);
}

Conn::Head Conn::readHead() {
  const Server::Options& options = server_.options();
  auto& state = *read_;
  if (!state.parser) {
    state.parser.emplace();
    state.parser->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options.maxHeaderBytes + 4096, std::numeric_limits<std::uint32_t>::max())));
    state.parser->body_limit(boost::none);  // archives have no size limit
    state.parser->eager(false);
    state.started = false;
  }
  RequestParser& parser = *state.parser;
  beast::flat_buffer& buffer = state.buffer;
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      if (!state.started) startRequest();
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (parser.is_header_done()) return Head::kDone;
    }
    if (readExpired_.load(std::memory_order_relaxed) || aborted_.load(std::memory_order_relaxed) ||
        nowNanos() > waitDeadline_.load(std::memory_order_relaxed)) {
      return Head::kClose;  // a deadline passed or the server closed it: nothing to answer
    }
    size_t room = std::max<size_t>(4096, buffer.capacity() - buffer.size());
    auto space = buffer.prepare(std::min<size_t>(room, 64 << 10));
    ssize_t n = ::recv(fd_.get(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Head::kPending;
    if (n < 0 || readExpired_ || !parser.got_some()) return Head::kClose;  // the client left
    // The peer ended its side inside a head.
    parser.put_eof(ec);
    if (!ec) return Head::kClose;
    break;
  }
  state.parser.reset();
  if (ec == bhttp::error::header_limit) {
    static constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";
    sendProtocolError(*this, kTooLarge, kTooLarge);
    closeWriteAndWait();
    return Head::kClose;
  }
  if (ec == bhttp::error::bad_transfer_encoding) {
    sendProtocolError(*this, "501 Not Implemented", "Unsupported transfer encoding");
    return Head::kClose;
  }
  badRequest(*this);
  closeWriteAndWait();
  return Head::kClose;
}

bool Conn::serveRequest() {
  const Server::Options& options = server_.options();
  beast::flat_buffer& buffer = read_->buffer;
  RequestParser& parser = *read_->parser;
  // The parser goes with the request: the next one starts afresh.
  auto releaseParser = [this](void*) { read_->parser.reset(); };
  std::unique_ptr<void, decltype(releaseParser)> parserGuard(this, releaseParser);
  SocketStream stream(*this);
  server_.setIdle(this, false);
  setWriteDeadline(addNanos(nowNanos(), options.writeTimeout));

  int version = parser.version;
  if (version / 10 != 1) {
    sendProtocolError(*this, "505 HTTP Version Not Supported: unsupported protocol version",
                      "505 HTTP Version Not Supported: unsupported protocol version");
    return false;
  }
  RequestHead request;
  request.method = std::move(parser.method);
  request.target = std::move(parser.target);
  request.protoMinor = version % 10;
  request.proto = "HTTP/1." + std::to_string(request.protoMinor);
  request.remoteAddr = remoteAddr_;
  int hostCount = 0;
  std::string hostHeader;
  std::vector<std::string> transferEncodings;
  for (auto& [name, value] : parser.fields) {
    if (equalFold(name, "Host")) {
      ++hostCount;
      hostHeader = value;
      continue;
    }
    if (equalFold(name, "Transfer-Encoding")) transferEncodings.push_back(value);
    request.header.Add(name, std::move(value));
  }
  if (hostCount > 1) {
    badRequest(*this);
    closeWriteAndWait();
    return false;
  }
  if (request.protoMinor >= 1 && hostCount == 0 && request.method != "CONNECT") {
    badRequest(*this, "missing required Host header");
    closeWriteAndWait();
    return false;
  }
  if (request.protoMinor >= 1 && !transferEncodings.empty() &&
      (transferEncodings.size() != 1 || !equalFold(transferEncodings.front(), "chunked"))) {
    sendProtocolError(*this, "501 Not Implemented", "Unsupported transfer encoding");
    return false;
  }
  auto target = parseTarget(request.target);
  if (!target) {
    badRequest(*this);
    closeWriteAndWait();
    return false;
  }
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.host = target->host.empty() ? hostHeader : target->host;

  BodyReader::Kind kind = BodyReader::Kind::kNone;
  int64_t length = 0;
  if (parser.chunked()) {
    kind = BodyReader::Kind::kChunked;
    request.contentLength = -1;
    request.header.Del("Transfer-Encoding");
    request.header.Del("Content-Length");
  } else if (auto cl = parser.content_length(); cl && *cl > 0) {
    kind = BodyReader::Kind::kLength;
    length = static_cast<int64_t>(*cl);
    request.contentLength = length;
  }
  std::string connection = request.header.Get("Connection");
  bool expectContinue = hasToken(request.header.Get("Expect"), "100-continue");
  bool useContinue = expectContinue && request.protoMinor >= 1 && kind != BodyReader::Kind::kNone;
  BodyReader body(*this, buffer, stream, parser, kind, length, useContinue);
  body.canWriteContinue = useContinue;
  RequestContext ctx(*this, body);
  Request live(ctx, body);
  live.method = std::move(request.method);
  live.target = std::move(request.target);
  live.path = std::move(request.path);
  live.rawQuery = std::move(request.rawQuery);
  live.proto = std::move(request.proto);
  live.protoMinor = request.protoMinor;
  live.header = std::move(request.header);
  live.host = std::move(request.host);
  live.remoteAddr = std::move(request.remoteAddr);
  live.contentLength = request.contentLength;

  RequestTraits traits;
  traits.isHead = live.method == "HEAD";
  traits.protoMinor = live.protoMinor;
  traits.wants10KeepAlive = live.protoMinor == 0 && hasToken(connection, "keep-alive");
  traits.wantsClose = live.protoMinor == 0 ? !traits.wants10KeepAlive : hasToken(connection, "close");
  traits.contentLength = live.contentLength;
  Response response(*this, body, traits);

  if (!expectContinue && !live.header.Get("Expect").empty()) {
    response.header().Set("Connection", "close");
    response.writeHeader(417);
  } else {
    try {
      options.handler(response, live);
    } catch (const std::exception& e) {
      server_.logError("http: panic serving " + remoteAddr_ + ": " + e.what());
      return false;
    } catch (...) {
      server_.logError("http: panic serving " + remoteAddr_ + ": unknown exception");
      return false;
    }
  }
  auto finished = response.finish();
  setWriteDeadline(kNoDeadline);
  bool bodyConsumed = body.closeAfterHandler(response.closeAfterReply() || !finished);
  if (!finished || !response.shouldReuse() || !bodyConsumed) {
    if (response.requestBodyLimitHit() || (finished && !bodyConsumed)) closeWriteAndWait();
    return false;
  }
  return true;
}

}  // namespace parcelry::http
