#include "http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

#include "http/conn.h"
#include "util/context.h"

namespace parcelry::http {

namespace {

// New connections that have sent nothing for this long count as idle for Shutdown.
constexpr auto kNewConnIdleAfter = std::chrono::seconds(5);
// A worker that has waited this long for work ends, if others are waiting too.
constexpr int kWorkerIdleMillis = 30'000;
// Connections accepted per wake of Serve before it looks at its other events.
constexpr int kAcceptBatch = 64;
// A warning of the same kind is repeated at most this often.
constexpr auto kWarnEvery = std::chrono::seconds(10);
// The default bound on a request's wait for a worker (see Options::maxWorkerWait).
constexpr auto kMaxWorkerWait = std::chrono::seconds(10);
// Freed memory goes back to the system at most this often (malloc_trim walks every
// arena).
constexpr auto kTrimEvery = std::chrono::seconds(2);
// Bounds derived from the process limits: descriptors held back for files, logs and
// listeners, and per running request (archive, temporary file, buffered parts).
constexpr size_t kReservedFds = 64;
constexpr size_t kFdsPerWorker = 4;
constexpr size_t kMaxDefaultWorkers = 1024;
constexpr size_t kMinDefaultWorkers = 4;

// The event mask of a connection waiting in the set: one event, then it must be
// re-armed, so only one worker at a time holds a connection.
constexpr uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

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

Server::Limits Server::DefaultLimits() {
  rlimit files{};
  size_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) fds = files.rlim_cur;
  if (files.rlim_cur == RLIM_INFINITY) fds = 1 << 20;
  rlimit procs{};
  size_t tasks = kMaxDefaultWorkers * 4;
  if (::getrlimit(RLIMIT_NPROC, &procs) == 0 && procs.rlim_cur != RLIM_INFINITY) tasks = procs.rlim_cur;
  // Threads count against the user's process limit with everything else they run.
  size_t workers = std::clamp<size_t>(tasks / 4, kMinDefaultWorkers, kMaxDefaultWorkers);
  size_t usable = fds > kReservedFds * 2 ? fds - kReservedFds : fds / 2;
  workers = std::min(workers, std::max<size_t>(1, usable / (2 * kFdsPerWorker)));
  size_t connections = std::max<size_t>(workers, usable - workers * kFdsPerWorker);
  return Limits{connections, workers};
}

Server::Server(Options options) : options_(std::move(options)) {
  ignoreSigpipe();
  Limits limits = DefaultLimits();
  if (options_.maxConnections == 0) options_.maxConnections = limits.maxConnections;
  if (options_.maxWorkers == 0) options_.maxWorkers = limits.maxWorkers;
  if (options_.maxWorkerWait.count() <= 0) {
    options_.maxWorkerWait = kMaxWorkerWait;
    if (options_.readHeaderTimeout.count() > 0) {
      options_.maxWorkerWait = std::min<std::chrono::nanoseconds>(options_.maxWorkerWait, options_.readHeaderTimeout);
    }
  }
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  stopFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  acceptWake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (epoll_ && stopFd_) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, it wakes every worker
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd_.get(), &ev);
  }
  watchdogThread_ = std::thread([this] { watchdog(); });
}

Server::~Server() {
  Close();
  {
    // Workers close the connections that Close shut down; handlers end once their
    // sockets fail.
    MutexLock lock(mu_);
    while (!conns_.empty() && !workers_.empty()) connsChanged_.Wait(mu_);
    stopWorkers_ = true;
  }
  uint64_t one = 1;
  if (stopFd_) (void)!::write(stopFd_.get(), &one, sizeof one);
  {
    // Each worker moves its own thread to finished_ as it ends.
    MutexLock lock(mu_);
    while (!workers_.empty()) connsChanged_.Wait(mu_);
    conns_.clear();
    stopWatchdog_ = true;
  }
  watchdogWake_.SignalAll();
  watchdogThread_.join();
  for (auto& t : finished_) t.join();
}

void Server::warnOnce(std::atomic<int64_t>& lastAt, std::string_view msg, std::string_view detail) {
  int64_t now = nowNanos();
  int64_t last = lastAt.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kWarnEvery).count()) return;
  if (!lastAt.compare_exchange_strong(last, now)) return;
  if (options_.warnLog) {
    options_.warnLog(msg, detail);
    return;
  }
  logError(std::string(msg) + ": " + std::string(detail));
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
  } else if (auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
             ::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin6;
  } else {
    return Fail(Error::New("listen tcp: lookup " + host + ": no such host"));
  }

  // Non-blocking: Serve waits for connections with poll, beside its wake-up event.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 interface instead.
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    ss = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(parsed->port));
    len = sizeof sin;
    family = AF_INET;
    fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  if (!epoll_ || !stopFd_ || !acceptWake_) return Error::New("http: event set could not be created");
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (shuttingDown()) return ErrServerClosed;
    // At the connection limit nothing is accepted: the backlog holds the rest until a
    // connection ends and wakes us.
    if (openConns() >= options_.maxConnections) {
      waitForRoom();
      continue;
    }
    pollfd fds[2] = {{acceptWake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (ready < 0 && errno != EINTR) return Wrap("accept tcp " + listenAddr_ + ": poll", Error::FromErrno(errno));
    if (fds[0].revents != 0) drainAcceptWake();
    if (shuttingDown()) return ErrServerClosed;
    if (ready <= 0 && backoff.count() == 0) continue;
    for (int i = 0; i < kAcceptBatch && openConns() < options_.maxConnections; ++i) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (shuttingDown()) return ErrServerClosed;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          logError("http: Accept error: accept tcp " + listenAddr_ + ": " + Error::FromErrno(err).Message() +
                   "; retrying in " + std::to_string(backoff.count()) + "ms");
          std::this_thread::sleep_for(backoff);
          break;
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
      if (auto stall = options_.bodyStallTimeout; stall.count() > 0) {
        // A body that moves no byte for this long: blocking reads and writes give up
        // (EAGAIN), and sent data that stays unacknowledged ends the connection (a
        // peer that vanished without a FIN or RST).
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
        timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        unsigned int millis = static_cast<unsigned int>(std::min<int64_t>(micros / 1000, UINT32_MAX));
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &millis, sizeof millis);
      }
      startConn(std::move(conn));
    }
  }
}

void Server::drainAcceptWake() {
  uint64_t count;
  (void)!::read(acceptWake_.get(), &count, sizeof count);
}

void Server::waitForRoom() {
  warnOnce(limitWarnedAt_, "connection limit reached", std::to_string(options_.maxConnections) + " open");
  pollfd fds[2] = {{acceptWake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) <= 0) return;
  if (fds[0].revents != 0) {
    drainAcceptWake();
    return;
  }
  // Clients are waiting to be accepted: kept-alive connections between requests give
  // way to them (a client reconnects as it would after the idle limit). Then wait for
  // a connection to end; the listener stays readable until then.
  // When nobody waits for its sender, requests waiting for a worker give way: they are
  // told to come back (503) rather than keep newcomers, health checks among them, out.
  if (!reclaimIdleConns()) refuseParked(Refuse::kOldestShare);
  // A connection still busy above may go idle a moment later and then end only at its
  // idle limit, with its client possibly waiting for one of those not yet accepted; so
  // the wait is bounded and the caller comes back to reclaim again.
  constexpr int kRoomRecheckMs = 20;
  pollfd wake{acceptWake_.get(), POLLIN, 0};
  if (::poll(&wake, 1, kRoomRecheckMs) > 0) drainAcceptWake();
}

bool Server::spawnWorker() {
  MutexLock lock(mu_);
  if (stopWorkers_) return !workers_.empty();
  // Every slot busy and one thread more, that reads heads and parks them.
  if (workers_.size() >= options_.maxWorkers + options_.reserveWorkers + 1) return true;
  try {
    ++idleWorkers_;  // counted as waiting from the start, so no second spawn races it
    // Registered under the lock, which the thread needs before it can end.
    std::thread t([this] { workerLoop(); });
    workers_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    --idleWorkers_;
    warnOnce(spawnWarnedAt_, "worker thread could not be started", e.what());
    return !workers_.empty();
  }
  return true;
}

void Server::workerLoop() {
  bool counted = true;  // spawnWorker counted this thread as waiting
  for (;;) {
    if (!counted) ++idleWorkers_;
    counted = false;
    epoll_event ev{};
    int n = ::epoll_wait(epoll_.get(), &ev, 1, kWorkerIdleMillis);
    size_t idleLeft = --idleWorkers_;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // Spare capacity that went unused: end this thread if others wait too.
      if (idleLeft >= 2) break;
      continue;
    }
    if (ev.data.ptr == nullptr) {
      MutexLock lock(mu_);
      if (stopWorkers_) break;
      continue;
    }
    // Keep one worker waiting while this one serves, as long as the bound allows.
    if (idleLeft == 0) (void)spawnWorker();
    auto* conn = static_cast<Conn*>(ev.data.ptr);
    runTurn(conn, [conn] { return conn->onReadable(); });
    // Slots that came free go to the requests parked for them, oldest first.
    Conn::Slot slot = Conn::Slot::kNone;
    while (Conn* parked = takeParked(slot)) runTurn(parked, [parked, slot] { return parked->resume(slot); });
  }
  MutexLock lock(mu_);
  if (auto it = workers_.find(std::this_thread::get_id()); it != workers_.end()) {
    finished_.push_back(std::move(it->second));
    workers_.erase(it);
  }
  connsChanged_.SignalAll();
}

template <class Turn>
void Server::runTurn(Conn* conn, Turn turn) {
  Conn::Next next = Conn::Next::kClose;
  try {
    next = turn();
  } catch (const std::exception& e) {
    logError("http: connection " + conn->remoteAddr() + " ended: " + e.what());
  } catch (...) {
    logError("http: connection " + conn->remoteAddr() + " ended by an unknown exception");
  }
  if (next == Conn::Next::kParked) return;  // the queue holds it now
  if (next == Conn::Next::kWait && rearm(conn)) return;
  connDone(conn);
}

bool Server::reserved(std::string_view path) const {
  for (const auto& p : options_.reservePaths) {
    if (path == p || (p.ends_with('/') && path.starts_with(p))) return true;
  }
  return false;
}

Conn::Slot Server::admit(Conn* conn, bool light) {
  MutexLock lock(mu_);
  if (generalBusy_ < options_.maxWorkers) {
    ++generalBusy_;
    return Conn::Slot::kGeneral;
  }
  if (light && reserveBusy_ < options_.reserveWorkers) {
    ++reserveBusy_;
    return Conn::Slot::kReserve;
  }
  parked_.push_back(Parked{conn, light, Clock::now()});
  warnOnce(poolWarnedAt_, "worker pool exhausted",
           std::to_string(generalBusy_) + " requests running, " + std::to_string(parked_.size()) + " waiting");
  return Conn::Slot::kNone;
}

void Server::release(Conn::Slot slot) {
  MutexLock lock(mu_);
  if (slot == Conn::Slot::kGeneral) --generalBusy_;
  if (slot == Conn::Slot::kReserve) --reserveBusy_;
}

Conn* Server::takeParked(Conn::Slot& slot) {
  MutexLock lock(mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (generalBusy_ < options_.maxWorkers) {
      ++generalBusy_;
      slot = Conn::Slot::kGeneral;
    } else if (it->light && reserveBusy_ < options_.reserveWorkers) {
      ++reserveBusy_;
      slot = Conn::Slot::kReserve;
    } else if (reserveBusy_ >= options_.reserveWorkers) {
      return nullptr;  // nothing free for any of them
    } else {
      continue;  // only a light request can use the reserve slot
    }
    Conn* conn = it->conn;
    parked_.erase(it);
    return conn;
  }
  return nullptr;
}

void Server::refuseParked(Refuse which) {
  std::vector<Conn*> refused;
  {
    MutexLock lock(mu_);
    const auto bound = Clock::now() - options_.maxWorkerWait;
    // The oldest eighth, for room at the connection limit.
    size_t share = which == Refuse::kOldestShare ? std::max<size_t>(1, parked_.size() / 8) : parked_.size();
    while (!parked_.empty() && share-- > 0 && (which != Refuse::kExpired || parked_.front().since <= bound)) {
      refused.push_back(parked_.front().conn);
      parked_.pop_front();
    }
  }
  // No worker holds a parked connection: the answer goes out without one (it never
  // blocks), and the lingering close continues in the set.
  for (Conn* conn : refused) {
    if (conn->refuseBusy() != Conn::Next::kWait || !rearm(conn)) connDone(conn);
  }
}

bool Server::rearm(Conn* conn) {
  epoll_event ev{};
  ev.events = kConnEvents;
  ev.data.ptr = conn;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn->fd(), &ev) == 0;
}

void Server::startConn(UniqueFd fd) {
  if (idleWorkers_.load() == 0 && !spawnWorker()) {
    // Not one worker could be started: say so rather than leave the client waiting.
    static constexpr std::string_view kUnavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 23\r\n\r\n503 Service Unavailable";
    (void)!::send(fd.get(), kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  auto conn = std::make_shared<Conn>(*this, std::move(fd));
  MutexLock lock(mu_);
  if (shuttingDown()) return;  // the socket closes with `conn`
  epoll_event ev{};
  ev.events = kConnEvents;
  ev.data.ptr = conn.get();
  conn->handOff();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn->fd(), &ev) != 0) return;
  conns_.emplace(conn.get(), std::move(conn));
}

Server::Load Server::CurrentLoad() const {
  MutexLock lock(mu_);
  return Load{conns_.size(), generalBusy_ + reserveBusy_, parked_.size()};
}

size_t Server::openConns() const {
  MutexLock lock(mu_);
  return conns_.size();
}

void Server::connDone(Conn* conn) {
  std::shared_ptr<Conn> last;  // destroyed after the lock is released
  bool wasFull = false;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    wasFull = conns_.size() == options_.maxConnections;
    conn->closeSocket();
    last = std::move(it->second);
    conns_.erase(it);
    connsChanged_.SignalAll();
  }
  if (wasFull) wakeAcceptor();
  trimWanted_.store(true, std::memory_order_relaxed);
}

void Server::wakeAcceptor() {
  uint64_t one = 1;
  if (acceptWake_) (void)!::write(acceptWake_.get(), &one, sizeof one);
}

bool Server::setIdle(Conn* conn, bool idle) {
  MutexLock lock(mu_);
  if (conn->closing) return false;
  if (idle && shuttingDown()) return false;
  conn->state = idle ? Conn::State::kIdle : Conn::State::kActive;
  if (idle) connsChanged_.SignalAll();
  return true;
}

bool Server::closeIdleConns() {
  MutexLock lock(mu_);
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

bool Server::reclaimIdleConns() {
  // A connection whose head or body has been on its way this long is a slow sender
  // (data that has arrived is taken by a worker within milliseconds).
  constexpr auto kSlowAfter = std::chrono::seconds(1);
  MutexLock lock(mu_);
  int closed = 0;
  std::vector<Conn*> slow;
  const int64_t slowBefore = nowNanos() - std::chrono::nanoseconds(kSlowAfter).count();
  for (auto& [raw, conn] : conns_) {
    if (closed == kAcceptBatch) break;
    if (conn->closing) continue;
    if (conn->state == Conn::State::kIdle) {
      conn->abort();
      ++closed;
    } else if (conn->inSet() && conn->waitingSince() < slowBefore) {
      slow.push_back(raw);
    }
  }
  if (closed > 0) return true;
  if (slow.empty()) return false;
  // An eighth of them a round, the longest waiting first: room for a burst of new
  // clients within a few rounds, while a slow client that is not in the way keeps
  // its place.
  const size_t count = std::clamp<size_t>(slow.size() / 8, 1, kAcceptBatch);
  std::partial_sort(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(count), slow.end(),
                    [](const Conn* a, const Conn* b) { return a->waitingSince() < b->waitingSince(); });
  for (size_t i = 0; i < count; ++i) slow[i]->abort();
  return true;
}

void Server::closeListener() {
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  wakeAcceptor();
}

Result<> Server::Shutdown(Clock::time_point deadline) {
  shuttingDown_ = true;
  closeListener();
  refuseParked(Refuse::kAll);
  auto poll = std::chrono::milliseconds(1);
  for (;;) {
    refuseParked(Refuse::kAll);
    if (closeIdleConns()) return {};
    if (Clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
    MutexLock lock(mu_);
    connsChanged_.WaitUntil(mu_, std::min(deadline, Clock::now() + poll));
    poll = std::min(poll * 2, std::chrono::milliseconds(500));
  }
}

void Server::Close() {
  shuttingDown_ = true;
  closeListener();
  refuseParked(Refuse::kAll);
  MutexLock lock(mu_);
  for (auto& [raw, conn] : conns_) {
    if (!conn->closing) conn->abort();
  }
}

void Server::watchdog() {
  using namespace std::chrono;
  auto smallest = std::min({options_.readTimeout, options_.writeTimeout, options_.idleTimeout});
  if (options_.readHeaderTimeout.count() > 0) smallest = std::min(smallest, options_.readHeaderTimeout);
  nanoseconds tick = seconds(1);
  if (smallest.count() > 0) tick = std::clamp<nanoseconds>(smallest / 8, milliseconds(5), seconds(1));
  tick = std::min<nanoseconds>(tick, std::max<nanoseconds>(options_.maxWorkerWait / 8, milliseconds(5)));
  auto lastTrim = Clock::now();
  MutexLock lock(mu_);
  while (!stopWatchdog_) {
    watchdogWake_.WaitFor(mu_, tick);
    int64_t now = nowNanos();
    for (auto& [raw, conn] : conns_) conn->enforceDeadlines(now);
    if (!parked_.empty() && parked_.front().since <= Clock::now() - options_.maxWorkerWait) {
      lock.Unlock();
      refuseParked(Refuse::kExpired);
      lock.Lock();
    }
    if (Clock::now() - lastTrim >= kTrimEvery && trimWanted_.exchange(false, std::memory_order_relaxed)) {
      // Connections ended: what their heads and buffers took from the allocator's
      // arenas goes back to the system instead of staying with the process.
      lastTrim = Clock::now();
      lock.Unlock();
      ::malloc_trim(0);
      lock.Lock();
    }
    if (!finished_.empty()) {
      std::vector<std::thread> done;
      done.swap(finished_);
      lock.Unlock();
      for (auto& t : done) t.join();
      lock.Lock();
    }
  }
}

}  // namespace parcelry::http
