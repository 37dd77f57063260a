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
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/handler.h"
#include "http/query.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/sniff.h"
#include "http/status.h"

namespace parcelry::http {

namespace {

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
  setWaitDeadline(headDeadline(createdNanos()));
}

int64_t Conn::createdNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
}

int64_t Conn::headDeadline(int64_t from) const {
  const Server::Options& options = server_.options();
  int64_t deadline = addNanos(from, options.readTimeout);
  if (options.readHeaderTimeout.count() > 0) deadline = std::min(deadline, addNanos(from, options.readHeaderTimeout));
  return deadline;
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
    auto left = static_cast<size_t>(n);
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
  if (!bodyDone && bodyNotYetReceived <= 0) return false;
  int pending = 0;
  if (::ioctl(fd_.get(), FIONREAD, &pending) != 0) return true;
  return bodyDone ? pending == 0 : pending < bodyNotYetReceived;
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
      case Head::kPending: waiting_.store(true, std::memory_order_release); return Next::kWait;
      case Head::kClose: return Next::kClose;
      case Head::kDone: break;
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
  read_->started = true;
  // A new connection's limits count from accept, a kept-alive one's from the first
  // byte of its next request.
  int64_t from = createdNanos();
  if (served_) {
    from = nowNanos();
    (void)server_.setIdle(this, false);
  }
  setReadDeadline(addNanos(from, server_.options().readTimeout));
  setWaitDeadline(headDeadline(from));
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

std::optional<RequestHead> Conn::acceptHead(RequestParser& parser) {
  const int version = parser.version;
  if (version / 10 != 1) {
    sendProtocolError(*this, "505 HTTP Version Not Supported: unsupported protocol version",
                      "505 HTTP Version Not Supported: unsupported protocol version");
    return std::nullopt;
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
    if (EqualFold(name, "Host")) {
      ++hostCount;
      hostHeader = value;
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) transferEncodings.push_back(value);
    request.header.Add(name, std::move(value));
  }
  if (hostCount > 1) {
    badRequest(*this);
    closeWriteAndWait();
    return std::nullopt;
  }
  if (request.protoMinor >= 1 && hostCount == 0 && request.method != "CONNECT") {
    badRequest(*this, "missing required Host header");
    closeWriteAndWait();
    return std::nullopt;
  }
  if (request.protoMinor >= 1 && !transferEncodings.empty() &&
      (transferEncodings.size() != 1 || !EqualFold(transferEncodings.front(), "chunked"))) {
    sendProtocolError(*this, "501 Not Implemented", "Unsupported transfer encoding");
    return std::nullopt;
  }
  auto target = parseTarget(request.target);
  if (!target) {
    badRequest(*this);
    closeWriteAndWait();
    return std::nullopt;
  }
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.host = target->host.empty() ? hostHeader : target->host;
  if (parser.chunked()) {
    request.contentLength = -1;
    request.header.Del("Transfer-Encoding");
    request.header.Del("Content-Length");
  } else if (auto cl = parser.content_length(); cl && *cl > 0) {
    // The body's length is counted in 64 signed bits everywhere above: a larger one is
    // refused as a malformed length is, never taken as negative (or as -1, chunked).
    if (*cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      badRequest(*this);
      closeWriteAndWait();
      return std::nullopt;
    }
    request.contentLength = static_cast<int64_t>(*cl);
  }
  return request;
}

bool Conn::serveRequest() {
  RequestParser& parser = *read_->parser;
  // The parser goes with the request: the next one starts afresh.
  ScopeGuard releaseParser([this] { read_->parser.reset(); });
  server_.setIdle(this, false);
  setWriteDeadline(addNanos(nowNanos(), server_.options().writeTimeout));
  auto head = acceptHead(parser);
  if (!head) return false;
  return exchange(parser, *head);
}

bool Conn::exchange(RequestParser& parser, RequestHead& request) {
  const BodyReader::Kind kind = request.contentLength == -1 ? BodyReader::Kind::kChunked
                                : request.contentLength > 0 ? BodyReader::Kind::kLength
                                                            : BodyReader::Kind::kNone;
  const std::string connection = request.header.Get("Connection");
  const bool expectContinue = HasToken(request.header.Get("Expect"), "100-continue");
  const bool useContinue = expectContinue && request.protoMinor >= 1 && kind != BodyReader::Kind::kNone;
  SocketStream stream(*this);
  BodyReader body(*this, read_->buffer, stream, parser, kind, std::max<int64_t>(request.contentLength, 0), useContinue);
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
  traits.wants10KeepAlive = live.protoMinor == 0 && HasToken(connection, "keep-alive");
  traits.wantsClose = live.protoMinor == 0 ? !traits.wants10KeepAlive : HasToken(connection, "close");
  traits.contentLength = live.contentLength;
  ConnResponse response(*this, body, traits, [this] { return !server_.shuttingDown(); });

  if (!expectContinue && !live.header.Get("Expect").empty()) {
    response.header().Set("Connection", "close");
    response.writeHeader(417);
  } else {
    try {
      server_.options().handler(response, live);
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
  // A rest of the body that the handler left is drained here, within a limit, so that
  // the connection can carry the next request.
  bool bodyConsumed = body.closeAfterHandler(response.closeAfterReply() || !finished);
  if (!finished || !response.shouldReuse() || !bodyConsumed) {
    if (response.requestBodyLimitHit() || (finished && !bodyConsumed)) closeWriteAndWait();
    return false;
  }
  return true;
}

}  // namespace parcelry::http
