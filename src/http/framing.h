// How an answer is framed on the wire: Content-Length, chunked, or until the connection
// closes; whether the connection can carry another request afterwards; which header
// fields the server adds or removes. A pure decision over what the request asked for,
// what the handler set and what the server knows when the head goes out; the response
// writer applies it. The one step with an effect, settling an unread request body, is
// a callback of the caller's, made at the point where the decision needs its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/header.h"

namespace parcelry::http {

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

// What settling the unread request body before the head came to.
enum class BodySettled {
  kConsumed,  // read to its end: the connection may stay open
  kTooBig,    // more than the server reads for a client that sends before it reads
  kFailed,    // the body could not be read
};

struct FramingInput {
  int status = 200;
  bool isHead = false;
  int protoMinor = 1;
  bool wantsClose = false;        // HTTP/1.1 "Connection: close", or HTTP/1.0 without keep-alive
  bool wants10KeepAlive = false;  // HTTP/1.0 "Connection: keep-alive"
  bool keepAlives = true;         // the server still keeps connections (not shutting down)
  bool handlerDone = false;       // the handler returned: `first` is the whole body
  std::string_view first;         // the body bytes at hand when the head goes out
  int64_t declaredLength = -1;    // the handler's valid Content-Length, -1 when none
  // The request body: its declared length (-1 chunked, 0 none), whether "100 Continue"
  // was expected and the body is still unread, and how settling it would go.
  int64_t requestLength = 0;
  bool continueUnanswered = false;
  // Called at most once, when the request has a body and the connection would stay
  // open: settles the body (drain a small rest, refuse a large one).
  std::function<BodySettled()> settleBody;
};

struct Framing {
  bool chunked = false;
  bool close = false;          // the connection ends after this answer
  bool bodyLimitHit = false;   // the unread request body was too large to drain
  int64_t contentLength = -1;  // the body's length when known
  // Fields the server adds, written after the handler's own (empty: not added).
  bool addDate = false;
  std::string contentLengthField;
  std::string contentType;
  std::string connection;
  std::string transferEncoding;
};

// Decides the framing and edits `header` (the handler's fields as they were when the
// status was fixed): fields that contradict the framing are removed.
Framing DecideFraming(const FramingInput& in, Header& header);

}  // namespace parcelry::http
