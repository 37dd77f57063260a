// Conn: one accepted TCP connection of the Server. Between requests it waits in the
// server's epoll set and holds no thread; when bytes arrive a worker calls onReadable,
// which reads what has come without blocking and parses the request head with Beast's
// parser (header limit, no body limit) once the head has arrived whole. A small body
// with a Content-Length is read in the set too, before the request is served. Then the
// request asks the server for a worker slot (or waits, parked, for one) and is served:
// a streaming body Reader, a per-request Context and the ResponseWriter that frames the
// answer (Content-Length for small whole bodies, chunked otherwise, sendfile(2) for
// files). Afterwards the connection waits in the set again: for the next request, for
// the rest of a body the handler left unread (dropped), or, when it ends after an
// answer, for the peer to close (a lingering close, so that the peer reads the answer
// instead of a reset).
//
// Ownership: the Server owns every Conn; the Conn owns the socket until Server::connDone
// closes it. Only the worker holding the connection (the epoll registration is one-shot,
// so there is one at a time) reads and writes the socket; the watchdog and Shutdown only
// call shutdown(2) on it under the server's lock, which is how deadlines and graceful
// stops interrupt blocking I/O and wake a connection waiting in the set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace parcelry::http {

class Server;
class RequestParser;
struct RequestHead;

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kNew, kActive, kIdle };
  // What the connection needs after onReadable: wait in the set for more bytes, end,
  // or nothing: it is parked in the server's queue of requests waiting for a worker.
  enum class Next { kWait, kClose, kParked };
  // The worker slot a request is served in: one of the general pool, or one of the
  // reserve that only requests on the reserved paths with no body left to read use.
  enum class Slot { kNone, kGeneral, kReserve };
  static constexpr int64_t kNoDeadline = INT64_MAX;

  Conn(Server& server, UniqueFd fd);
  ~Conn();

  // Called by the worker that took the connection's readiness event. Reads the bytes
  // that have arrived without blocking; serves every request whose head is complete
  // (blocking on its body and answer); returns kWait when the connection waits for the
  // next bytes, kClose when it ends (peer gone, deadline, error, or an answer that
  // requires closing).
  Next onReadable();
  // Called by the worker that takes a parked connection with the slot it was given:
  // serves the parked request, then goes on as onReadable.
  Next resume(Slot slot);
  // Called (by the watchdog) for a parked request whose wait for a worker ran out, or
  // at shutdown: answers 503 without blocking and starts the lingering close; the
  // caller puts the connection back into the set (kWait) or ends it (kClose).
  Next refuseBusy();

  // Publishes the connection before it is put into the epoll set.
  void handOff() { waiting_.store(true, std::memory_order_release); }

  // --- used by the Server under its lock ---
  int fd() const { return fd_.get(); }
  // Closes the socket (Server::connDone only).
  void closeSocket() { fd_.reset(); }
  State state = State::kNew;
  Clock::time_point created = Clock::now();
  bool closing = false;  // its socket was shut down by the server
  // Waiting in the epoll set (no worker holds it): for a head, a body read ahead, the
  // rest of a body, or its peer's close.
  bool inSet() const { return waiting_.load(std::memory_order_relaxed); }
  // Since when the current request has been arriving (steady-clock nanoseconds): its
  // first byte, or accept on a new connection.
  int64_t waitingSince() const { return requestStart_.load(std::memory_order_relaxed); }
  // Shuts the socket down for a deadline that has passed at `nowNanos`.
  void enforceDeadlines(int64_t nowNanos);
  // Shuts the socket down in both directions (idle close, hard stop).
  void abort();

  // --- used by the request machinery on the worker's thread ---
  // One recv(2) of up to `buf.size()` bytes: 0 at end of stream; an error names the
  // read ("read tcp a->b: i/o timeout" when the read deadline passed or no byte came
  // within the stall limit).
  [[nodiscard]] Result<size_t> recvSome(std::span<char> buf);
  // One recv(2) that does not wait: nullopt when nothing has arrived, 0 at the end of
  // the stream.
  [[nodiscard]] Result<std::optional<size_t>> recvArrived(std::span<char> buf);
  // Brings the read deadline forward to `nanos` (never later than it is).
  void limitReadDeadline(int64_t nanos);
  // Sends every byte of `parts` (gathered), or the error that stopped it.
  [[nodiscard]] Result<> sendAll(std::span<const std::string_view> parts);
  // sendfile(2) of exactly `count` bytes from `fileFd`'s current offset; returns the
  // bytes sent, which is less than `count` only when the file ended early.
  [[nodiscard]] Result<int64_t> sendFile(int fileFd, int64_t count);
  // Whether the peer has gone away. A half-close by the peer counts once the request
  // body has been read (`bodyDone`), or when fewer bytes wait in the socket than the
  // body still lacks (`bodyNotYetReceived`, -1 when unknown): that body cannot end.
  bool peerGone(bool bodyDone, int64_t bodyNotYetReceived = -1) const;
  // Whether the request's time ran out: its answer's write deadline, or (while its
  // body is unread) its read deadline.
  bool deadlinePassed(bool bodyDone) const;
  Server& server() { return server_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  struct ReadState;
  enum class Head { kPending, kDone, kClose, kLinger };
  // How a served request leaves its connection.
  enum class Outcome { kKeep, kClose, kLinger };

  // Reads and parses without blocking until the current request's head is complete.
  Head readHead();
  // Starts the clock of a request whose first byte has just arrived.
  void startRequest();
  // The accept time, and the deadline of a head whose limits count from `from`: the
  // read limit, or the head limit when that is set and shorter.
  int64_t createdNanos() const;
  int64_t headDeadline(int64_t from) const;
  // Reads, checks and serves requests until the connection must wait or end.
  Next serveArrived();
  // Serves the accepted request in `slot` (released afterwards) and prepares the wait
  // for the next one; nullopt when a pipelined request is already here.
  std::optional<Next> serveInSlot(Slot slot);
  // How many bytes of `data` (the unparsed bytes of the current head) go to the parser
  // now: the request line as soon as it is here, the header fields only once the
  // whole head has arrived, so that a head still arriving costs no more than its bytes.
  size_t headBytesReady(std::string_view data);
  // Once the head is complete: how much of the body is read in the set first, and
  // under which deadline.
  void planBody();
  // Serves the request whose head the parser holds.
  Outcome serveRequest();
  // Checks the parsed head (version, Host, framing, target) and builds the request
  // from it, or answers the protocol error (the connection then ends: kClose or
  // kLinger in `failed`).
  std::optional<RequestHead> acceptHead(RequestParser& parser, Outcome& failed);
  // Runs the handler on the request and finishes its answer.
  Outcome exchange(RequestParser& parser, RequestHead& request);
  // Drops what has arrived, up to `left` bytes (counted down; -1: no bound): kWait
  // when more may come, kClose when the peer closed or the deadline passed, nullopt
  // once `left` reaches zero.
  std::optional<Next> dropArrived(int64_t& left);
  // Drops the arrived part of the unread body rest; kWait while more is owed.
  std::optional<Next> dropRest();
  // Lingering close: half-closes, then drops what the peer still sends until it
  // closes or the linger time passes, waiting in the set.
  Next beginLinger();
  Next lingerRead();

  Error opError(std::string_view op, int errnum) const;
  void setReadDeadline(int64_t nanos) { readDeadline_.store(nanos, std::memory_order_relaxed); }
  void setWriteDeadline(int64_t nanos) { writeDeadline_.store(nanos, std::memory_order_relaxed); }
  // Arms the deadline of the wait in the epoll set.
  void setWaitDeadline(int64_t nanos) { waitDeadline_.store(nanos, std::memory_order_relaxed); }

  Server& server_;
  UniqueFd fd_;
  std::string remoteAddr_;
  std::string localAddr_;
  std::unique_ptr<ReadState> read_;
  bool served_ = false;  // a request has been answered on this connection
  bool lingering_ = false;
  int64_t restToDrop_ = 0;  // unread body bytes still to drop before the next request
  std::atomic<int64_t> requestStart_{0};
  std::atomic<int64_t> readDeadline_{kNoDeadline};
  std::atomic<int64_t> writeDeadline_{kNoDeadline};
  std::atomic<int64_t> waitDeadline_{kNoDeadline};
  std::atomic<bool> waiting_{true};  // in the epoll set, no worker holds it
  std::atomic<bool> reading_{false};
  std::atomic<bool> readExpired_{false};
  std::atomic<bool> writeExpired_{false};
  std::atomic<bool> aborted_{false};
};

}  // namespace parcelry::http
