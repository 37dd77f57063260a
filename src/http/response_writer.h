// The ResponseWriter of one exchange on a connection: holds back the first bytes of a
// body (a body that ends within them gets a Content-Length), frames the rest as
// DecideFraming says (chunked, with Content-Length, or until close), sends files with
// sendfile(2) in as few writes as possible, and tells the connection afterwards
// whether it can carry another request. Internal to the HTTP server; used by the
// thread serving its request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/body_reader.h"
#include "http/conn.h"
#include "http/framing.h"
#include "http/response.h"
#include "util/error.h"

namespace parcelry::http {

// Bytes of a body held back before the head is sent: a body that the handler writes
// wholly within this many bytes gets a computed Content-Length.
inline constexpr size_t kBufferBeforeChunking = 2048;

// What the response framing needs to know about the request.
struct RequestTraits {
  bool isHead = false;
  int protoMinor = 1;
  bool wantsClose = false;        // HTTP/1.1 "Connection: close", or HTTP/1.0 without keep-alive
  bool wants10KeepAlive = false;  // HTTP/1.0 "Connection: keep-alive"
  int64_t contentLength = 0;      // of the request body; -1 chunked
};

class ConnResponse final : public ResponseWriter {
 public:
  // `keepAlives` tells, when the head goes out, whether the server still keeps
  // connections open (it does not while shutting down).
  ConnResponse(Conn& conn, BodyReader& body, RequestTraits traits, std::function<bool()> keepAlives)
      : conn_(conn), body_(body), req_(traits), keepAlives_(std::move(keepAlives)) {
    buf_.reserve(kBufferBeforeChunking);
  }

  Header& header() override { return handlerHeader_; }

  void writeHeader(int status) override;

  Result<> write(std::string_view data) override;

  Result<int64_t> writeFile(int fd, int64_t count) override;

  bool wroteHeader() const override { return wroteHeader_; }

  void abandon() override;

  // After the handler returned: sends what is held back, the head if still unsent and
  // the end of a chunked body.
  Result<> finish();

  // Whether the connection may carry another request after this answer.
  bool shouldReuse() const;
  bool closeAfterReply() const { return closeAfterReply_; }
  bool requestBodyLimitHit() const { return requestBodyLimitHit_; }

 private:
  // The first stage of buffering: up to 2048 bytes are held before they reach the
  // framing stage, the way a buffered writer in front of it behaves.
  Result<> bufferedWrite(std::string_view data);

  // The framing stage: sends the head before the first bytes, then the bytes as one
  // chunk (chunked answers) or as they are.
  Result<> chunkWrite(std::string_view data);

  // As chunkWrite, but the framed bytes wait in out_ for the next send.
  Result<> chunkAppend(std::string_view data);

  // Fills `out` from `fd`'s current offset, or as much of it as the file still holds.
  static Result<size_t> readUpTo(int fd, std::string& out);

  Result<> flushOut();

  Result<> send(std::span<const std::string_view> parts);

  Result<int64_t> streamFile(int fd, int64_t left);

  Result<int64_t> copyThroughBuffer(int fd, int64_t left);

  // Fixes the framing and puts the status line and header fields into out_. `first`
  // is the first body data (all of it when the handler is done).
  void writeHead(std::string_view first);

  Conn& conn_;
  BodyReader& body_;
  RequestTraits req_;
  std::function<bool()> keepAlives_;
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

}  // namespace parcelry::http
