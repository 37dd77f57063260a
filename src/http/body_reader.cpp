/*
 * Hands a request body to the handler piece by piece and disposes of whatever the handler leaves
 * unread. Read picks the path by framing: Content-Length bodies are counted down in remaining_,
 * chunked ones run through the parser until it is done. Both paths take bytes from the shared
 * parse buffer before the socket and end by setting sawEOF_. The dropping methods continue from
 * that same state without waiting for the client, and their result decides whether the connection
 * can carry another request.
 */
#include "http/body_reader.h"

#include <algorithm>

#include "http/server.h"

namespace parcelry::http {

Result<size_t> BodyReader::Read(std::span<char> buf) {
  if (closed_) return Fail(ErrBodyReadAfterClose);
  if (failed_) return Fail(*failed_);
  if (sawEOF_ || buf.empty()) return 0;
  // The interim answer goes out on the first read that needs data, and the flag is set before
  // sending so that it is tried once.
  if (expectContinue_ && canWriteContinue && !wroteContinue) {
    wroteContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<std::string_view, 1> parts{kContinue};
    if (auto sent = conn_.sendAll(parts); !sent) return fail(sent.error());
  }
  auto n = kind_ == Kind::kLength ? readLength(buf) : readChunked(buf);
  if (!n) return fail(n.error());
  return n;
}

BodyReader::Rest BodyReader::dropArrived() {
  Rest rest = Rest::kNone;
  if (failed_) {
    rest = Rest::kFailed;
  } else if (!sawEOF_ && kind_ == Kind::kLength) {
    // Subtracting on the right avoids overflow, as remaining_ may be near the int64_t maximum.
    // With nothing dropped yet, 262144 bytes pass and 262145 are refused unread.
    if (remaining_ > kMaxPostHandlerReadBytes - dropped_) {
      rest = Rest::kTooBig;
    } else {
      // What the parse buffer holds, then what waits in the socket.
      auto fromBuffer = static_cast<int64_t>(std::min<size_t>(buffer_.size(), static_cast<size_t>(remaining_)));
      buffer_.consume(static_cast<size_t>(fromBuffer));
      remaining_ -= fromBuffer;
      dropped_ += fromBuffer;
      std::array<char, 16 * 1024> scratch;
      while (remaining_ > 0) {
        auto n = conn_.recvArrived(std::span<char>(scratch).first(
            static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(scratch.size())))));
        if (!n || (*n && **n == 0)) {
          rest = Rest::kFailed;
          break;
        }
        // An empty optional means nothing is waiting now; a count of 0, handled above, means the
        // peer ended its side early.
        if (!*n) break;
        remaining_ -= static_cast<int64_t>(**n);
        dropped_ += static_cast<int64_t>(**n);
      }
      if (remaining_ == 0) sawEOF_ = true;
      if (rest == Rest::kNone && !sawEOF_) rest = Rest::kPending;
    }
  } else if (!sawEOF_ && kind_ == Kind::kChunked) {
    // Through the parser, as far as the chunks have arrived; a chunked rest cannot be
    // measured, so one still arriving ends the connection.
    std::array<char, 16 * 1024> scratch;
    stream_.nonBlocking = true;
    while (!sawEOF_ && rest == Rest::kNone) {
      parser_.setOutput(scratch);
      beast::error_code ec;
      stream_.lastError.reset();
      bhttp::read_some(stream_, buffer_, parser_, ec);
      // need_buffer only says that scratch is full; the next pass empties it again through
      // setOutput.
      if (ec == bhttp::error::need_buffer) ec = {};
      dropped_ += static_cast<int64_t>(parser_.filled);
      if (parser_.is_done()) sawEOF_ = true;
      if (ec == boost::asio::error::would_block) {
        if (!sawEOF_) rest = Rest::kTooBig;
      } else if (ec) {
        rest = Rest::kFailed;
      } else if (dropped_ > kMaxPostHandlerReadBytes) {
        rest = Rest::kTooBig;
      }
    }
    // Later reads through this stream must block again.
    stream_.nonBlocking = false;
  }
  closed_ = true;
  return rest;
}

BodyReader::Rest BodyReader::closeAfterHandler(bool connectionClosing) {
  if (sawEOF_) {
    closed_ = true;
    return Rest::kNone;
  }
  if (failed_) {
    closed_ = true;
    return Rest::kFailed;
  }
  // The connection ends anyway, so nothing is read; kTooBig makes the caller linger before
  // closing.
  if (connectionClosing) {
    closed_ = true;
    return Rest::kTooBig;
  }
  return dropArrived();
}

// Can only shorten the limit: a deadline later than the current one is ignored.
void BodyReader::limitTo(int64_t deadline) { conn_.limitReadDeadline(deadline); }

Result<size_t> BodyReader::readLength(std::span<char> buf) {
  // Capped at remaining_ so that bytes of a pipelined request stay in the buffer. With 10 bytes
  // left, 4 of them buffered and room for 8, this call returns 4 and the next asks the socket for
  // 6.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining_));
  size_t got = 0;
  if (buffer_.size() > 0) {
    got = std::min(want, buffer_.size());
    std::memcpy(buf.data(), buffer_.data().data(), got);
    buffer_.consume(got);
  } else {
    auto n = conn_.recvSome(buf.first(want));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF);
    got = *n;
  }
  remaining_ -= static_cast<int64_t>(got);
  if (remaining_ == 0) sawEOF_ = true;
  return got;
}

Result<size_t> BodyReader::readChunked(std::span<char> buf) {
  for (;;) {
    if (parser_.is_done()) {
      sawEOF_ = true;
      return 0;
    }
    parser_.setOutput(buf);
    beast::error_code ec;
    stream_.lastError.reset();
    bhttp::read_some(stream_, buffer_, parser_, ec);
    size_t got = parser_.filled;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (stream_.lastError) return Fail(*stream_.lastError);
      if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) return Fail(ErrUnexpectedEOF);
      return Fail(Error::New("malformed chunked encoding"));
    }
    // A pass may consume only chunk framing; returning its 0 would look like the end of the body,
    // so the loop goes on.
    if (got > 0) {
      if (parser_.is_done()) sawEOF_ = true;
      return got;
    }
  }
}

BodySettled BodyReader::settleBeforeAnswer() {
  if (expectContinue_) {
    // Without "100 Continue" sent, the client has not sent the body: nothing to drop.
    if (!wroteContinue) return BodySettled::kConsumed;
  } else if (failed_) {
    // A failed body with expectContinue_ set skips this branch, but dropArrived reports it as
    // kFailed too.
    return BodySettled::kFailed;
  } else if (unreadKnown() >= kMaxPostHandlerReadBytes) {
    return BodySettled::kTooBig;
  }
  switch (dropArrived()) {
    // A pending rest is dropped after the answer, before the next request.
    case Rest::kNone:
    case Rest::kPending: return BodySettled::kConsumed;
    case Rest::kTooBig: return BodySettled::kTooBig;
    case Rest::kFailed: break;
  }
  return BodySettled::kFailed;
}

}  // namespace parcelry::http
