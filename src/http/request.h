// One HTTP request as the handler sees it. The server fills it from the request head and
// owns it, its context and its body for the time of the handler call. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/header.h"
#include "util/context.h"
#include "util/io.h"

namespace parcelry::http {

class Request {
 public:
  Request(Context& ctx, Reader& body) : ctx_(&ctx), body_(&body) {}

  std::string method;    // exactly as sent ("GET", "get", "PATCH")
  std::string target;    // the raw request-target ("/download/a%20b?x=1")
  std::string path;      // percent-decoded path of the target ("/download/a b")
  std::string rawQuery;  // the text after "?" of the target, undecoded
  std::string proto = "HTTP/1.1";
  int protoMinor = 1;  // HTTP/1.x
  Header header;
  std::string host;           // the Host header (or the target's authority)
  std::string remoteAddr;     // "ip:port" of the peer
  int64_t contentLength = 0;  // -1 when unknown (chunked), 0 for no body

  Context& ctx() const { return *ctx_; }
  // The request body, streamed. The first read sends "100 Continue" when the client
  // asked for it. Reads end with 0 at the end of the body.
  Reader& body() const { return *body_; }
  // The body for a handler that reads it whole (a form, a small document; not an
  // archive): it must arrive within the server's head limit counted from the end of
  // the head, else reads fail as timed out and the connection ends after the answer.
  Reader& wholeBody() const {
    if (limitWholeBody_) limitWholeBody_();
    return *body_;
  }
  // Set by the server: how wholeBody() bounds the body's time.
  void bindWholeBodyLimit(std::function<void()> limit) { limitWholeBody_ = std::move(limit); }

 private:
  Context* ctx_;
  Reader* body_;
  std::function<void()> limitWholeBody_;
};

}  // namespace parcelry::http
