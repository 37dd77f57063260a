// The answer to one request. Headers may change until the head is sent, by
// writeHeader or by the first write. A body written wholly before the handler returns
// and small enough to be held gets a computed Content-Length; a longer one is sent
// chunked (HTTP/1.1). Used by the handler's thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/header.h"
#include "util/error.h"

namespace parcelry::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after the head is sent have no effect.
  virtual Header& header() = 0;
  // Sends (or fixes, when it can still be held) the status line and headers. Only the
  // first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the body, sending status 200 first if no status was set. Errors when the
  // client is gone or the status allows no body (204, 304, 1xx). The bytes of a HEAD
  // answer are counted (for its Content-Length) but never sent.
  [[nodiscard]] virtual Result<> write(std::string_view data) = 0;
  // The file fast path: sends up to `count` bytes of `fd`, from its current offset, as
  // body (sendfile(2) inside chunked framing when the answer is long). Returns the
  // bytes sent.
  [[nodiscard]] virtual Result<int64_t> writeFile(int fd, int64_t count) = 0;
  // Whether the head was fixed (a status set or body written).
  virtual bool wroteHeader() const = 0;
  // The body cannot be completed (its source failed after the head went out): the
  // answer stays cut off where it stands, with no end of body, and the connection is
  // closed, so the client cannot take a part for the whole.
  virtual void abandon() = 0;
};

}  // namespace parcelry::http
