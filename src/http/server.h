// Server: the HTTP/1.x server. It accepts TCP connections on one listening socket and
// serves each on a thread of its own with blocking I/O: requests are read one after the
// other (keep-alive), their bodies streamed to the handler (Content-Length or chunked,
// no size limit), and the answers framed as the ResponseWriter contract describes.
// One watchdog thread enforces the time limits of all connections by shutting down the
// socket of any connection past its deadline.
//
// Lifecycle: Listen, then Serve (blocks) on one thread; Shutdown from another thread
// stops accepting, closes idle connections and waits for active requests; Serve then
// returns ErrServerClosed. The destructor closes every connection still open and waits
// for their threads, so handlers must not block forever on anything but the socket.
// Listen/Serve/Shutdown/port may be called from different threads.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/handler.h"
#include "util/error.h"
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

class Conn;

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
    // Server-internal failures (a handler that threw, accept errors) as plain text
    // lines; standard error with a timestamp when unset.
    std::function<void(std::string_view)> errorLog;
  };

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

 private:
  friend class Conn;

  void watchdog();
  void startConn(UniqueFd fd);
  // Called by a connection's thread as it ends: forgets the connection and closes its
  // socket under the lock, so the watchdog never touches a closed descriptor; the
  // thread is joined later by the watchdog.
  void connDone(Conn* conn);
  // Marks a connection idle or active (for Shutdown); false when the server is
  // shutting down and an idle connection should end.
  bool setIdle(Conn* conn, bool idle);
  // Shuts down the sockets of idle connections (and of new ones that sent nothing for
  // five seconds); true when no connection is left.
  bool closeIdleConns();
  void closeListener();

  Options options_;
  UniqueFd listener_;
  std::string listenAddr_;
  uint16_t port_ = 0;
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex mu_;
  std::condition_variable connsChanged_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> finished_;  // threads of ended connections, to be joined
  bool stopWatchdog_ = false;
  std::condition_variable watchdogWake_;
  std::thread watchdogThread_;
};

}  // namespace parcelry::http
