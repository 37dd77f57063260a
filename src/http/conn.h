// Conn: one accepted TCP connection of the Server and the thread that serves it. It
// reads requests one after another with Beast's parser (header limit, no body limit),
// hands each to the handler with a streaming body Reader, a per-request Context and
// the ResponseWriter that frames the answer (Content-Length for small whole bodies,
// chunked otherwise, sendfile(2) for files), and decides whether the connection can
// carry another request.
//
// Ownership: the Server owns every Conn (shared with its thread); the Conn owns the
// socket until Server::connDone closes it. Only the Conn's thread reads and writes the
// socket; the watchdog and Shutdown only call shutdown(2) on it under the server's
// lock, which is how deadlines and graceful stops interrupt blocking I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/unique_fd.h"

namespace parcelry::http {

class Server;

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kNew, kActive, kIdle };
  static constexpr int64_t kNoDeadline = INT64_MAX;

  Conn(Server& server, UniqueFd fd);

  // The connection's whole life: serves requests until the peer closes, a deadline
  // passes, the server stops, or an answer requires closing.
  void Serve();

  // --- used by the Server under its lock ---
  int fd() const { return fd_.get(); }
  // Closes the socket (Server::connDone only).
  void closeSocket() { fd_.reset(); }
  State state = State::kNew;
  Clock::time_point created = Clock::now();
  bool closing = false;  // its socket was shut down by the server
  std::thread thread;    // serves it; joined by the server after it ends
  // Shuts the socket down for a deadline that has passed at `nowNanos`.
  void enforceDeadlines(int64_t nowNanos);
  // Shuts the socket down in both directions (idle close, hard stop).
  void abort();

  // --- used by the request machinery on the Conn's own thread ---
  // One recv(2) of up to `buf.size()` bytes: 0 at end of stream; an error names the
  // read ("read tcp a->b: i/o timeout" when the read deadline passed).
  [[nodiscard]] Result<size_t> recvSome(std::span<char> buf);
  // Sends every byte of `parts` (gathered), or the error that stopped it.
  [[nodiscard]] Result<> sendAll(std::span<const std::string_view> parts);
  // sendfile(2) of exactly `count` bytes from `fileFd`'s current offset; returns the
  // bytes sent, which is less than `count` only when the file ended early.
  [[nodiscard]] Result<int64_t> sendFile(int fileFd, int64_t count);
  // Whether the peer has gone away; `bodyDone` tells whether a half-close by the peer
  // counts too (it does once the request body has been read).
  bool peerGone(bool bodyDone) const;
  Server& server() { return server_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  friend class ConnLoop;

  Error opError(std::string_view op, int errnum) const;
  void setReadDeadline(int64_t nanos) { readDeadline_.store(nanos, std::memory_order_relaxed); }
  void setWriteDeadline(int64_t nanos) { writeDeadline_.store(nanos, std::memory_order_relaxed); }
  // Half-closes and reads until the peer closes (at most half a second), so that the
  // peer sees our last answer instead of a reset.
  void closeWriteAndWait();

  Server& server_;
  UniqueFd fd_;
  std::string remoteAddr_;
  std::string localAddr_;
  std::atomic<int64_t> readDeadline_{kNoDeadline};
  std::atomic<int64_t> writeDeadline_{kNoDeadline};
  std::atomic<bool> reading_{false};
  std::atomic<bool> readExpired_{false};
  std::atomic<bool> writeExpired_{false};
  std::atomic<bool> aborted_{false};
};

}  // namespace parcelry::http
