#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "http/conn.h"
#include "util/context.h"

namespace parcelry::http {

namespace {

// New connections that have sent nothing for this long count as idle for Shutdown.
constexpr auto kNewConnIdleAfter = std::chrono::seconds(5);

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Server::Clock::now().time_since_epoch()).count();
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "host:port" as the socket layer reads it; errors carry its texts.
Result<ListenAddress> splitListenAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error::New("address " + std::string(addr) + ": missing port in address"));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return Fail(Error::New("address " + std::string(addr) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::New("address " + std::string(addr) + ": too many colons in address"));
  }
  ListenAddress out{std::string(host), 0};
  if (port.empty()) return out;
  if (!allDigits(port)) return Fail(Error::New("lookup tcp/" + std::string(port) + ": unknown port"));
  if (port.size() > 6 || std::stoi(std::string(port)) > 65535) {
    return Fail(Error::New("address " + std::string(port) + ": invalid port"));
  }
  out.port = std::stoi(std::string(port));
  return out;
}

void ignoreSigpipe() {
  // Writes to a socket whose peer has gone must fail with EPIPE, not end the process;
  // sendfile(2) has no MSG_NOSIGNAL.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  ignoreSigpipe();
  watchdogThread_ = std::thread([this] { watchdog(); });
}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(mu_);
    connsChanged_.wait(lock, [&] { return conns_.empty(); });
    stopWatchdog_ = true;
  }
  watchdogWake_.notify_all();
  watchdogThread_.join();
  for (auto& t : finished_) t.join();
}

void Server::logError(std::string_view text) const {
  if (options_.errorLog) {
    options_.errorLog(text);
    return;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Result<> Server::Listen(std::string_view addr) {
  auto parsed = splitListenAddress(addr);
  if (!parsed) return Fail(Wrap("listen tcp", parsed.error()));
  std::string shown = parsed->host.find(':') != std::string::npos
                          ? "[" + parsed->host + "]:" + std::to_string(parsed->port)
                          : parsed->host + ":" + std::to_string(parsed->port);
  auto fail = [&](std::string_view op, int errnum) {
    return Fail(Wrap("listen tcp " + shown + ": " + std::string(op), Error::FromErrno(errnum)));
  };

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  std::string host = parsed->host == "localhost" ? "127.0.0.1" : parsed->host;
  if (host.empty()) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin6;
  } else if (auto& sin = reinterpret_cast<sockaddr_in&>(ss); ::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    family = AF_INET;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin;
  } else if (auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss); ::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin6;
  } else {
    return Fail(Error::New("listen tcp: lookup " + host + ": no such host"));
  }

  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 interface instead.
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    ss = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin;
    family = AF_INET;
    fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), 4096) != 0) return fail("listen", errno);

  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }
  listenAddr_ = shown;
  listener_ = std::move(fd);
  return {};
}

Error Server::Serve() {
  if (!listener_) return Error::New("http: Serve called before Listen");
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (shuttingDown()) return ErrServerClosed;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (shuttingDown()) return ErrServerClosed;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logError("http: Accept error: accept tcp " + listenAddr_ + ": " + Error::FromErrno(err).Message() +
                 "; retrying in " + std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Wrap("accept tcp " + listenAddr_ + ": accept", Error::FromErrno(err));
    }
    backoff = std::chrono::milliseconds(0);
    UniqueFd conn(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int keepIdle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepIdle, sizeof keepIdle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepIdle, sizeof keepIdle);
    startConn(std::move(conn));
  }
}

void Server::startConn(UniqueFd fd) {
  auto conn = std::make_shared<Conn>(*this, std::move(fd));
  std::lock_guard lock(mu_);
  if (shuttingDown()) return;  // the socket closes with `conn`
  conns_.emplace(conn.get(), conn);
  // The thread is created under the lock, so connDone (which takes it) can always
  // find it.
  conn->thread = std::thread([this, conn] {
    try {
      conn->Serve();
    } catch (const std::exception& e) {
      logError("http: connection " + conn->remoteAddr() + " ended: " + e.what());
    } catch (...) {
      logError("http: connection " + conn->remoteAddr() + " ended by an unknown exception");
    }
    connDone(conn.get());
  });
}

void Server::connDone(Conn* conn) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  conn->closeSocket();
  finished_.push_back(std::move(conn->thread));
  conns_.erase(it);
  connsChanged_.notify_all();
}

bool Server::setIdle(Conn* conn, bool idle) {
  std::lock_guard lock(mu_);
  if (conn->closing) return false;
  if (idle && shuttingDown()) return false;
  conn->state = idle ? Conn::State::kIdle : Conn::State::kActive;
  if (idle) connsChanged_.notify_all();
  return true;
}

bool Server::closeIdleConns() {
  std::lock_guard lock(mu_);
  bool quiescent = true;
  auto now = Clock::now();
  for (auto& [raw, conn] : conns_) {
    bool idle = conn->state == Conn::State::kIdle ||
                (conn->state == Conn::State::kNew && now - conn->created > kNewConnIdleAfter);
    if (idle || conn->closing) {
      if (!conn->closing) conn->abort();
      continue;
    }
    quiescent = false;
  }
  return quiescent;
}

void Server::closeListener() {
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

Result<> Server::Shutdown(Clock::time_point deadline) {
  shuttingDown_ = true;
  closeListener();
  auto poll = std::chrono::milliseconds(1);
  for (;;) {
    if (closeIdleConns()) return {};
    if (Clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
    std::unique_lock lock(mu_);
    connsChanged_.wait_until(lock, std::min(deadline, Clock::now() + poll));
    poll = std::min(poll * 2, std::chrono::milliseconds(500));
  }
}

void Server::Close() {
  shuttingDown_ = true;
  closeListener();
  std::lock_guard lock(mu_);
  for (auto& [raw, conn] : conns_) {
    if (!conn->closing) conn->abort();
  }
}

void Server::watchdog() {
  using namespace std::chrono;
  auto smallest = std::min({options_.readTimeout, options_.writeTimeout, options_.idleTimeout});
  nanoseconds tick = seconds(1);
  if (smallest.count() > 0) tick = std::clamp<nanoseconds>(smallest / 8, milliseconds(5), seconds(1));
  std::unique_lock lock(mu_);
  while (!stopWatchdog_) {
    watchdogWake_.wait_for(lock, tick);
    int64_t now = nowNanos();
    for (auto& [raw, conn] : conns_) conn->enforceDeadlines(now);
    if (!finished_.empty()) {
      std::vector<std::thread> done;
      done.swap(finished_);
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
    }
  }
}

}  // namespace parcelry::http
