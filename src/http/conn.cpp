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

// A body of at most this many bytes with a Content-Length, to a reserved path (a login
// form, a console call), is read while the connection waits in the set, so that a
// client that sends it slowly holds no worker; it must arrive within the head limit,
// counted from the head's end. The largest form the console reads. (Archives are not
// read ahead: an upload's key is checked before its body is read, and a stalled one
// is cut by the stall limit, with its record.)
constexpr size_t kPreReadBodyBytes = 64 << 10;
// A lingering close waits this long for the peer to close after our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The unread rest of a body is dropped while it arrives within this time after the
// answer; a client still sending after it loses the connection.
constexpr auto kDropRestTime = std::chrono::seconds(5);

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
  bool started = false;             // the first byte of the current request has arrived
  bool requestLineFed = false;      // the parser has the request line
  size_t scanned = 0;               // unparsed bytes searched for the end of the line or head
  size_t fed = 0;                   // head bytes the parser has taken
  bool bodyPlanned = false;         // the head is complete and bodyWanted decided
  size_t bodyWanted = 0;            // body bytes read in the set before the request is served
  int64_t headEnd = 0;              // when the head was complete (steady-clock nanoseconds)
  std::optional<RequestHead> head;  // the accepted head of a request waiting for a slot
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
  requestStart_.store(createdNanos(), std::memory_order_relaxed);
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

Result<std::optional<size_t>> Conn::recvArrived(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return Fail(opError("read", errno));
  }
}

void Conn::limitReadDeadline(int64_t nanos) {
  int64_t current = readDeadline_.load(std::memory_order_relaxed);
  if (nanos < current) readDeadline_.store(nanos, std::memory_order_relaxed);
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
  if (lingering_) return lingerRead();
  if (restToDrop_ > 0) {
    if (auto next = dropRest()) return *next;
  }
  return serveArrived();
}

Conn::Next Conn::resume(Slot slot) {
  waiting_.exchange(false, std::memory_order_acq_rel);
  if (auto next = serveInSlot(slot)) return *next;
  return serveArrived();
}

Conn::Next Conn::refuseBusy() {
  waiting_.exchange(false, std::memory_order_acq_rel);
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Retry-After: 1\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";
  (void)!::send(fd_.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  read_->parser.reset();
  read_->head.reset();
  return beginLinger();
}

Conn::Next Conn::serveArrived() {
  for (;;) {
    switch (readHead()) {
      case Head::kPending: waiting_.store(true, std::memory_order_release); return Next::kWait;
      case Head::kClose: return Next::kClose;
      case Head::kLinger: return beginLinger();
      case Head::kDone: break;
    }
    (void)server_.setIdle(this, false);
    Outcome failed = Outcome::kClose;
    auto head = acceptHead(*read_->parser, failed);
    if (!head) {
      read_->parser.reset();
      return failed == Outcome::kLinger ? beginLinger() : Next::kClose;
    }
    // Requests on the reserved paths whose bodies are here whole may take a reserve
    // slot when the general pool is busy.
    const bool light = server_.reserved(head->path) &&
                       (head->contentLength == 0 ||
                        (head->contentLength > 0 && read_->buffer.size() >= static_cast<size_t>(head->contentLength)));
    read_->head = std::move(*head);
    const Slot slot = server_.admit(this, light);
    if (slot == Slot::kNone) return Next::kParked;
    if (auto next = serveInSlot(slot)) return *next;
  }
}

std::optional<Conn::Next> Conn::serveInSlot(Slot slot) {
  Outcome outcome;
  {
    ScopeGuard release([&] { server_.release(slot); });
    outcome = serveRequest();
  }
  if (outcome == Outcome::kClose) return Next::kClose;
  if (outcome == Outcome::kLinger) return beginLinger();
  served_ = true;
  if (!server_.setIdle(this, true)) return Next::kClose;
  if (restToDrop_ > 0) {
    // The unread rest of the body comes first; its own short limit.
    setWaitDeadline(addNanos(nowNanos(), kDropRestTime));
    return dropRest();
  }
  auto& buffer = read_->buffer;
  if (buffer.size() > 0) return std::nullopt;  // a pipelined request is already here
  // Wait for the next request under the idle limit; the request's own limits start
  // with its first byte. An idle connection keeps no buffer.
  buffer = beast::flat_buffer();
  setWaitDeadline(addNanos(nowNanos(), server_.options().idleTimeout));
  waiting_.store(true, std::memory_order_release);
  return Next::kWait;
}

std::optional<Conn::Next> Conn::dropArrived(int64_t& left) {
  std::array<char, 16 * 1024> scratch;
  while (left != 0) {
    size_t want = left < 0 ? scratch.size() : static_cast<size_t>(std::min<int64_t>(left, scratch.size()));
    auto n = recvArrived(std::span<char>(scratch).first(want));
    if (!n || (*n && **n == 0) || readExpired_.load(std::memory_order_relaxed) ||
        aborted_.load(std::memory_order_relaxed)) {
      return Next::kClose;
    }
    if (!*n) {
      waiting_.store(true, std::memory_order_release);
      return Next::kWait;
    }
    if (left > 0) left -= static_cast<int64_t>(**n);
  }
  return std::nullopt;
}

std::optional<Conn::Next> Conn::dropRest() {
  if (auto next = dropArrived(restToDrop_)) return next;
  read_->buffer = beast::flat_buffer();
  setWaitDeadline(addNanos(nowNanos(), server_.options().idleTimeout));
  return std::nullopt;
}

Conn::Next Conn::beginLinger() {
  lingering_ = true;
  restToDrop_ = 0;
  ::shutdown(fd_.get(), SHUT_WR);
  read_->buffer = beast::flat_buffer();
  setWaitDeadline(addNanos(nowNanos(), kLingerTime));
  return lingerRead();
}

Conn::Next Conn::lingerRead() {
  int64_t unbounded = -1;
  return dropArrived(unbounded).value_or(Next::kClose);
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
  requestStart_.store(from, std::memory_order_relaxed);
  setReadDeadline(addNanos(from, server_.options().readTimeout));
  setWaitDeadline(headDeadline(from));
}

size_t Conn::headBytesReady(std::string_view data) {
  auto& state = *read_;
  if (!state.requestLineFed) {
    size_t eol = data.find('\n', state.scanned);
    if (eol == std::string_view::npos) {
      state.scanned = data.size();
      return 0;
    }
    state.requestLineFed = true;
    state.scanned = 0;
    return eol + 1;
  }
  // The head ends with an empty line: right away (no fields), or after a field line.
  if (data.starts_with("\r\n") || data.starts_with("\n")) return data.size();
  for (size_t from = state.scanned; from < data.size();) {
    const void* found = std::memchr(data.data() + from, '\n', data.size() - from);
    if (found == nullptr) break;
    auto eol = static_cast<size_t>(static_cast<const char*>(found) - data.data());
    std::string_view after = data.substr(eol + 1);
    if (after.starts_with("\n") || after.starts_with("\r\n")) return data.size();
    if (after.empty() || after == "\r") {
      state.scanned = eol;  // the end may be a byte or two away
      return 0;
    }
    from = eol + 1;
  }
  state.scanned = data.size();
  return 0;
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
    state.requestLineFed = false;
    state.scanned = 0;
    state.fed = 0;
    state.bodyPlanned = false;
    state.bodyWanted = 0;
  }
  RequestParser& parser = *state.parser;
  beast::flat_buffer& buffer = state.buffer;
  beast::error_code ec;
  for (;;) {
    while (!parser.is_header_done() && buffer.size() > 0) {
      if (!state.started) startRequest();
      auto data = buffer.data();
      size_t ready = headBytesReady(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (ready == 0) break;
      size_t used = parser.put(boost::asio::buffer(data.data(), ready), ec);
      buffer.consume(used);
      state.fed += used;
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (used < ready && !parser.is_header_done()) break;
    }
    // Reading stops 4096 bytes past the limit, whether or not the head's end came.
    if (!ec && !parser.is_header_done() && state.fed + buffer.size() > options.maxHeaderBytes + 4096) {
      ec = bhttp::error::header_limit;
    }
    if (ec) break;
    if (parser.is_header_done()) {
      if (!state.bodyPlanned) planBody();
      if (buffer.size() >= state.bodyWanted) return Head::kDone;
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
    if (n < 0 || readExpired_ || !state.started) return Head::kClose;  // the client left
    // A body read ahead that ends early: the handler meets its end as it reads.
    if (parser.is_header_done()) return Head::kDone;
    // The peer ended its side inside a head: what it sent is all there is.
    auto data = buffer.data();
    parser.put(data, ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) parser.put_eof(ec);
    if (!ec) return Head::kClose;
    break;
  }
  state.parser.reset();
  if (ec == bhttp::error::header_limit) {
    static constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";
    sendProtocolError(*this, kTooLarge, kTooLarge);
    return Head::kLinger;
  }
  if (ec == bhttp::error::bad_transfer_encoding) {
    sendProtocolError(*this, "501 Not Implemented", "Unsupported transfer encoding");
    return Head::kClose;
  }
  badRequest(*this);
  return Head::kLinger;
}

void Conn::planBody() {
  auto& state = *read_;
  RequestParser& parser = *state.parser;
  state.bodyPlanned = true;
  state.headEnd = nowNanos();
  state.bodyWanted = 0;
  // From its complete head on, the request is running (for a graceful stop), also
  // while its body is still read ahead.
  (void)server_.setIdle(this, false);
  auto length = parser.content_length();
  if (parser.chunked() || !length || *length == 0 || *length > kPreReadBodyBytes) return;
  auto target = parseTarget(parser.target);
  if (!target || !server_.reserved(target->path)) return;
  for (const auto& [name, value] : parser.fields) {
    // A client that waits for "100 Continue" sends its body only once it is asked.
    if (EqualFold(name, "Expect")) return;
  }
  state.bodyWanted = static_cast<size_t>(*length);
  setWaitDeadline(std::min(readDeadline_.load(std::memory_order_relaxed), headDeadline(state.headEnd)));
}

std::optional<RequestHead> Conn::acceptHead(RequestParser& parser, Outcome& failed) {
  failed = Outcome::kClose;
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
    failed = Outcome::kLinger;
    return std::nullopt;
  }
  if (request.protoMinor >= 1 && hostCount == 0 && request.method != "CONNECT") {
    badRequest(*this, "missing required Host header");
    failed = Outcome::kLinger;
    return std::nullopt;
  }
  if (request.protoMinor >= 1 && !transferEncodings.empty() &&
      (transferEncodings.size() != 1 || !EqualFold(transferEncodings.front(), "chunked"))) {
    sendProtocolError(*this, "501 Not Implemented", "Unsupported transfer encoding");
    return std::nullopt;
  }
  // A length that does not fit a signed 64-bit count cannot frame a body we can read:
  // taken as it is it would wrap, and the body be read as further requests.
  auto length = parser.content_length();
  if (!parser.chunked() && length && *length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    badRequest(*this);
    failed = Outcome::kLinger;
    return std::nullopt;
  }
  auto target = parseTarget(request.target);
  if (!target) {
    badRequest(*this);
    failed = Outcome::kLinger;
    return std::nullopt;
  }
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.host = target->host.empty() ? hostHeader : target->host;
  // HTTP/1.0 has no transfer codings: a message that names one has faulty framing, so
  // the connection ends after its answer, whatever it asks (RFC 9112, section 6.1).
  request.framingFaulty = request.protoMinor == 0 && !transferEncodings.empty();
  if (parser.chunked()) {
    request.contentLength = -1;
    request.header.Del("Transfer-Encoding");
    request.header.Del("Content-Length");
  } else if (length && *length > 0) {
    request.contentLength = static_cast<int64_t>(*length);
  }
  return request;
}

Conn::Outcome Conn::serveRequest() {
  RequestParser& parser = *read_->parser;
  // The parser goes with the request: the next one starts afresh.
  ScopeGuard releaseParser([this] {
    read_->parser.reset();
    read_->head.reset();
  });
  setWriteDeadline(addNanos(nowNanos(), server_.options().writeTimeout));
  return exchange(parser, *read_->head);
}

Conn::Outcome Conn::exchange(RequestParser& parser, RequestHead& request) {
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
  if (auto limit = server_.options().readHeaderTimeout; limit.count() > 0) {
    // A body read whole by its handler must arrive within the head limit from the
    // head's end: a form trickled a byte at a time cannot hold a worker for longer.
    const int64_t deadline = addNanos(read_->headEnd, limit);
    live.bindWholeBodyLimit([&body, deadline] { body.limitTo(deadline); });
  }

  RequestTraits traits;
  traits.isHead = live.method == "HEAD";
  traits.protoMinor = live.protoMinor;
  traits.wants10KeepAlive = live.protoMinor == 0 && HasToken(connection, "keep-alive") && !request.framingFaulty;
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
      return Outcome::kClose;
    } catch (...) {
      server_.logError("http: panic serving " + remoteAddr_ + ": unknown exception");
      return Outcome::kClose;
    }
  }
  auto finished = response.finish();
  setWriteDeadline(kNoDeadline);
  if (!finished) return Outcome::kClose;
  // What the handler left of the body is dropped as far as it has arrived; a small
  // rest still owed is dropped in the set before the next request, anything else ends
  // the connection.
  const BodyReader::Rest rest = body.closeAfterHandler(response.closeAfterReply());
  if (!response.shouldReuse() || rest == BodyReader::Rest::kTooBig || rest == BodyReader::Rest::kFailed) {
    if (response.requestBodyLimitHit() || rest != BodyReader::Rest::kNone) return Outcome::kLinger;
    return Outcome::kClose;
  }
  if (rest == BodyReader::Rest::kPending) restToDrop_ = body.unreadKnown();
  return Outcome::kKeep;
}

}  // namespace parcelry::http
