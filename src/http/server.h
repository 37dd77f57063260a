// Server: the HTTP/1.x server. One listening socket; connections are served by a
// bounded pool of worker threads that share one epoll set. A connection that waits for
// the bytes of a request head (new, kept alive, or a head that arrives slowly) sits in
// that set and costs no thread: a worker picks it up when bytes arrive, reads what has
// come without blocking, and only once the head is complete serves the request on its
// own thread with blocking I/O (the body streamed to the handler, Content-Length or
// chunked, no size limit; the answer framed as the ResponseWriter contract describes).
// Then the connection goes back into the set, or closes.
//
// Bounds: at most `maxConnections` connections are open (beyond it accepting pauses
// and the listen backlog holds the rest) and at most `maxWorkers` requests run at once;
// at the connection limit, kept-alive connections between requests are closed to make
// room. A request whose head (and small body) has arrived while every worker is busy
// is parked: it waits for a worker for at most `maxWorkerWait`, then is answered 503
// with Retry-After. Requests on `reservePaths` with no body left to read (health,
// console, metrics) may use `reserveWorkers` further slots, so that they are answered
// while the pool is busy. No worker waits for a client that is slow to send a head or
// a small body, or the unread rest of a body: those wait in the set. Threads are started as load
// needs them, spare ones end after a while; a thread that cannot be started never ends
// the process.
// One watchdog thread enforces the time limits of all connections by shutting down the
// socket of any connection past its deadline.
//
// Lifecycle: Listen, then Serve (blocks: it accepts) on one thread; Shutdown from
// another thread stops accepting, closes idle connections and waits for active
// requests; Serve then returns ErrServerClosed. The destructor closes every connection
// still open and waits for the workers, so handlers must not block forever on anything
// but the socket. Listen/Serve/Shutdown/port may be called from different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/conn.h"
#include "http/handler.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/unique_fd.h"

namespace parcelry::http {

// Returned by Serve once Shutdown or Close has been called.
inline const Error ErrServerClosed = Error::New("http: Server closed");
// A write to an answer whose request method or status allows no body (204, 304, 1xx).
inline const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");
// A write past the Content-Length the handler declared.
inline const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
// A read of a request body that the server already finished (drained or abandoned)
// when the answer's head went out.
inline const Error ErrBodyReadAfterClose = Error::New("http: invalid Read on closed Body");

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Handler handler;
    // The whole request, header and body, must have been read within this time from
    // its first byte; archives are large, so this is generous.
    std::chrono::nanoseconds readTimeout = std::chrono::hours(2);
    // The answer must have been written within this time from the end of the request
    // header.
    std::chrono::nanoseconds writeTimeout = std::chrono::hours(2);
    // A kept-alive connection waits this long for its next request.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    // Request line plus header fields; a request over it is answered 431. Reading
    // stops 4096 bytes past it.
    size_t maxHeaderBytes = 1 << 20;
    // The request head must have arrived within this time from its first byte (from
    // accept on a new connection); zero leaves only the read timeout. Keeps a client
    // that sends its head a byte at a time from holding the connection for hours.
    std::chrono::nanoseconds readHeaderTimeout{0};
    // A request body that delivers no byte, or an answer that cannot send one, for this
    // long ends the request as a client failure; zero: no such limit.
    std::chrono::nanoseconds bodyStallTimeout{0};
    // Open connections and concurrently running requests; zero derives them from the
    // process limits (DefaultLimits).
    size_t maxConnections = 0;
    size_t maxWorkers = 0;
    // Paths (exact, or a subtree when ending in "/") whose requests may be served in a
    // reserve slot when the general pool is busy, and how many such slots there are.
    std::vector<std::string> reservePaths;
    size_t reserveWorkers = 4;
    // How long a request whose head has arrived may wait for a worker before it is
    // answered 503; zero: the head limit, or ten seconds when that is unset or longer.
    std::chrono::nanoseconds maxWorkerWait{0};
    // Server-internal failures (a handler that threw, accept errors) as plain text
    // lines; standard error with a timestamp when unset.
    std::function<void(std::string_view)> errorLog;
    // Conditions that degrade service without a failed request (a worker thread that
    // could not be started, the connection limit reached): `msg` is a short fixed
    // phrase, `detail` the cause. Reported at most once per episode. Plain text on
    // standard error when unset.
    std::function<void(std::string_view msg, std::string_view detail)> warnLog;
  };

  // The bounds used for zero maxConnections/maxWorkers: from RLIMIT_NOFILE (a few
  // descriptors per running request and a reserve are kept free) and RLIMIT_NPROC.
  struct Limits {
    size_t maxConnections;
    size_t maxWorkers;
  };
  static Limits DefaultLimits();

  explicit Server(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and listens on `addr`, "host:port"; an empty host (":8080") means every
  // local interface, port 0 a free port. Fails with the socket layer's text, e.g.
  // "listen tcp :8080: bind: address already in use" or
  // "listen tcp: address 99999: invalid port".
  [[nodiscard]] Result<> Listen(std::string_view addr);
  // The bound port (after Listen), 0 before.
  uint16_t port() const { return port_; }

  // Accepts and serves connections until Shutdown or Close. Always returns an error:
  // ErrServerClosed after Shutdown/Close, otherwise what stopped accepting.
  [[nodiscard]] Error Serve();

  // Graceful stop: no new connections, idle connections closed at once, then waits
  // until every active request has finished (their connections close after the
  // answer). Returns ErrDeadlineExceeded ("context deadline exceeded") if connections
  // are still active at `deadline`; they are left running.
  [[nodiscard]] Result<> Shutdown(Clock::time_point deadline);

  // Hard stop: closes the listener and every connection at once.
  void Close();

  // Whether Shutdown or Close has been called (answers then ask the client to close).
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_relaxed); }

  const Options& options() const { return options_; }
  void logError(std::string_view text) const;

  // Open connections and workers serving a request, now (for metrics).
  struct Load {
    size_t openConnections = 0;
    size_t busyWorkers = 0;
    size_t waitingRequests = 0;  // parked, waiting for a worker
  };
  Load CurrentLoad() const;

 private:
  friend class Conn;
  // A request parked until a slot comes free.
  struct Parked {
    Conn* conn;
    bool light;
    Clock::time_point since;
  };

  // Whether requests for `path` may use a reserve slot.
  bool reserved(std::string_view path) const;
  // A slot for a request whose head is complete, or none: the connection is then
  // parked (the caller returns Conn::Next::kParked and leaves it alone).
  Conn::Slot admit(Conn* conn, bool light) EXCLUDES(mu_);
  void release(Conn::Slot slot) EXCLUDES(mu_);
  // A parked connection that a free slot can serve now (removed from the queue), or
  // nullptr; `slot` is taken for it.
  Conn* takeParked(Conn::Slot& slot) EXCLUDES(mu_);
  // Runs one turn of a connection on this worker and settles what it needs next.
  template <class Turn>
  void runTurn(Conn* conn, Turn turn);
  // Answers 503 to parked requests: those that waited past the bound (on the
  // watchdog), all of them (at shutdown), or the oldest eighth (at the connection limit).
  enum class Refuse { kExpired, kAll, kOldestShare };
  void refuseParked(Refuse which) EXCLUDES(mu_);

  void watchdog() EXCLUDES(mu_);
  // One worker: waits in the shared epoll set and serves whichever connection is ready.
  void workerLoop() EXCLUDES(mu_);
  // Starts one more worker unless the bound is reached; false when none could start.
  bool spawnWorker() EXCLUDES(mu_);
  // Registers an accepted connection (or closes it when no worker exists at all).
  void startConn(UniqueFd fd) EXCLUDES(mu_);
  // Puts a connection back into the epoll set to wait for its next bytes; false when
  // that failed and the connection must end.
  bool rearm(Conn* conn);
  // Forgets a connection and closes its socket under the lock, so the watchdog never
  // touches a closed descriptor.
  void connDone(Conn* conn) EXCLUDES(mu_);
  // Marks a connection idle or active (for Shutdown); false when the server is
  // shutting down and an idle connection should end.
  bool setIdle(Conn* conn, bool idle) EXCLUDES(mu_);
  // Shuts down the sockets of idle connections (and of new ones that sent nothing for
  // five seconds); true when no connection is left.
  bool closeIdleConns() EXCLUDES(mu_);
  // At the connection limit: shuts down kept-alive connections that wait between
  // requests, so that clients waiting to be accepted get their turn; when there are
  // none, the connections that have waited longest in the set for the rest of a head
  // or body (clients that send slowly, or not at all, lose their place first). False
  // when it found none to close.
  bool reclaimIdleConns() EXCLUDES(mu_);
  // The number of open connections.
  size_t openConns() const EXCLUDES(mu_);
  // Serve at the connection limit: waits until a connection ends (or the server stops).
  void waitForRoom();
  void drainAcceptWake();
  void closeListener();
  void wakeAcceptor();
  void warnOnce(std::atomic<int64_t>& lastAt, std::string_view msg, std::string_view detail);

  Options options_;
  UniqueFd listener_;
  UniqueFd epoll_;       // the connections that wait for bytes, shared by the workers
  UniqueFd stopFd_;      // in epoll_, readable once the workers must end
  UniqueFd acceptWake_;  // wakes Serve: shutdown, or room for connections again
  std::string listenAddr_;
  uint16_t port_ = 0;
  std::atomic<bool> shuttingDown_{false};

  mutable Mutex mu_;
  CondVar connsChanged_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);                         // ended workers, to be joined
  std::unordered_map<std::thread::id, std::thread> workers_ GUARDED_BY(mu_);  // running workers
  std::atomic<size_t> idleWorkers_{0};                                        // workers waiting in epoll_wait
  bool stopWorkers_ GUARDED_BY(mu_) = false;
  bool stopWatchdog_ GUARDED_BY(mu_) = false;
  CondVar watchdogWake_;
  std::thread watchdogThread_;
  std::atomic<int64_t> spawnWarnedAt_{0};
  std::atomic<int64_t> limitWarnedAt_{0};
  std::atomic<int64_t> poolWarnedAt_{0};
  size_t generalBusy_ GUARDED_BY(mu_) = 0;  // slots in use
  size_t reserveBusy_ GUARDED_BY(mu_) = 0;
  std::deque<Parked> parked_ GUARDED_BY(mu_);  // oldest first
  std::atomic<bool> trimWanted_{false};        // large buffers were freed: return memory
};

}  // namespace parcelry::http
