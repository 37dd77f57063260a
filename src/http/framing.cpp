#include "http/framing.h"

#include <algorithm>

#include "http/sniff.h"
#include "http/status.h"

namespace parcelry::http {

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// A body known whole when the head goes out gets its length. Returns whether the
// answer has a length, declared or computed.
bool settleLength(const FramingInput& in, const Header& header, bool hasTE, bool bodyAllowed, Framing& out) {
  out.contentLength = in.declaredLength;
  if (in.handlerDone && !hasTE && bodyAllowed && !header.Has("Content-Length") && (!in.isHead || !in.first.empty())) {
    out.contentLength = static_cast<int64_t>(in.first.size());
    out.contentLengthField = std::to_string(in.first.size());
  }
  return out.contentLength != -1;
}

// Keep-alive: HTTP/1.0 only on request and with a known end of body; HTTP/1.1 unless
// either side says close.
void decideKeepAlive(const FramingInput& in, const Header& header, bool hasCL, bool bodyAllowed, Framing& out) {
  if (in.wants10KeepAlive && (in.isHead || hasCL || !bodyAllowed)) {
    if (!header.Has("Connection")) out.connection = "keep-alive";
  } else if (in.protoMinor < 1 || in.wantsClose) {
    out.close = true;
  }
  if (header.Get("Connection") == "close" || !in.keepAlives) out.close = true;
  // A client that waits for "100 Continue" and never got it may or may not send its
  // body now; the connection cannot be trusted for another request.
  if (in.continueUnanswered) out.close = true;
}

// Clients that send the whole request before reading the answer would deadlock on a
// large unread body: it is settled now, or the connection given up.
void settleRequestBody(const FramingInput& in, Header& header, Framing& out) {
  if (in.requestLength == 0 || out.close || !in.settleBody) return;
  switch (in.settleBody()) {
    case BodySettled::kConsumed: break;
    case BodySettled::kFailed: out.close = true; break;
    case BodySettled::kTooBig:
      out.close = true;
      out.bodyLimitHit = true;
      header.Del("Connection");
      out.connection = "close";
      break;
  }
}

// A body's type is sniffed when the handler named none; an answer without a body loses
// the fields that would describe one.
void settleBodyFields(const FramingInput& in, Header& header, bool hasTE, bool bodyAllowed, Framing& out) {
  if (bodyAllowed) {
    if (!header.Has("Content-Type") && header.Get("Content-Encoding").empty() && !hasTE && !in.first.empty()) {
      out.contentType = DetectContentType(in.first);
    }
  } else {
    if (in.status == 304) header.Del("Content-Type");
    header.Del("Content-Length");
    header.Del("Transfer-Encoding");
  }
}

// How the body's end is marked: by Content-Length, by chunks, or by the end of the
// connection; the handler's Transfer-Encoding and Content-Length give way to it.
void chooseBodyFraming(const FramingInput& in, Header& header, std::string_view te, bool hasCL, bool bodyAllowed,
                       Framing& out) {
  const bool hasTE = !te.empty();
  if (hasCL && hasTE && te != "identity") {
    header.Del("Content-Length");
    hasCL = false;
  }
  if (in.isHead || !bodyAllowed || in.status == 204 || hasCL) {
    // No body goes out, or Content-Length frames it.
    header.Del("Transfer-Encoding");
  } else if (in.protoMinor >= 1) {
    if (hasTE && te == "identity") {
      out.close = true;
      header.Del("Transfer-Encoding");
    } else {
      out.chunked = true;
      out.transferEncoding = "chunked";
      if (hasTE && te == "chunked") header.Del("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 has no chunking: the end of the body is the end of the connection.
    out.close = true;
    header.Del("Transfer-Encoding");
  }
  if (out.chunked) header.Del("Content-Length");
}

}  // namespace

Framing DecideFraming(const FramingInput& in, Header& header) {
  Framing out;
  const bool bodyAllowed = BodyAllowedForStatus(in.status);
  const std::string te = header.Get("Transfer-Encoding");
  const bool hasTE = !te.empty();
  const bool hasCL = settleLength(in, header, hasTE, bodyAllowed, out);
  decideKeepAlive(in, header, hasCL, bodyAllowed, out);
  settleRequestBody(in, header, out);
  settleBodyFields(in, header, hasTE, bodyAllowed, out);
  out.addDate = !header.Has("Date");
  chooseBodyFraming(in, header, te, hasCL, bodyAllowed, out);
  if (out.close && (!in.keepAlives || !HasToken(header.Get("Connection"), "close"))) {
    header.Del("Connection");
    if (in.protoMinor >= 1) out.connection = "close";
  }
  return out;
}

}  // namespace parcelry::http
