#include "http/body_reader.h"

#include <algorithm>

#include "http/server.h"

namespace parcelry::http {

Result<size_t> BodyReader::Read(std::span<char> buf) {
  if (closed_) return Fail(ErrBodyReadAfterClose);
  if (failed_) return Fail(*failed_);
  if (sawEOF_ || buf.empty()) return 0;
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

BodyReader::Drain BodyReader::discard(int64_t limit) {
  Drain result = Drain::kEnded;
  if (!sawEOF_) {
    if (kind_ == Kind::kLength && remaining_ > limit) {
      result = Drain::kTooBig;
    } else {
      std::array<char, 16 * 1024> scratch;
      int64_t total = 0;
      bool savedContinue = canWriteContinue;
      canWriteContinue = false;
      while (!sawEOF_) {
        auto n = Read(scratch);
        if (!n) {
          result = Drain::kFailed;
          break;
        }
        total += static_cast<int64_t>(*n);
        if (total > limit) {
          result = Drain::kTooBig;
          break;
        }
      }
      canWriteContinue = savedContinue;
    }
  }
  closed_ = true;
  return result;
}

bool BodyReader::closeAfterHandler(bool connectionClosing) {
  if (closed_ || sawEOF_ || failed_) {
    closed_ = true;
    return sawEOF_;
  }
  if (connectionClosing) {
    closed_ = true;
    return false;
  }
  discard(kMaxPostHandlerReadBytes);
  return sawEOF_;
}

Result<size_t> BodyReader::readLength(std::span<char> buf) {
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining_));
  size_t got = 0;
  if (buffer_.size() > 0) {
    got = std::min(want, buffer_.size());
    std::memcpy(buf.data(), buffer_.data().data(), got);
    buffer_.consume(got);
  } else {
    auto n = conn_.recvSome(buf.first(want));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(kUnexpectedEOF);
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
      if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) return Fail(kUnexpectedEOF);
      return Fail(Error::New("malformed chunked encoding"));
    }
    if (got > 0) {
      if (parser_.is_done()) sawEOF_ = true;
      return got;
    }
  }
}

BodySettled BodyReader::settleBeforeAnswer() {
  if (expectContinue_) {
    // Without "100 Continue" sent, the client has not sent the body: nothing to drain.
    if (!wroteContinue) return BodySettled::kConsumed;
  } else if (failed_) {
    return BodySettled::kFailed;
  } else if (unreadKnown() >= kMaxPostHandlerReadBytes) {
    return BodySettled::kTooBig;
  }
  switch (discard(kMaxPostHandlerReadBytes)) {
    case Drain::kEnded: return BodySettled::kConsumed;
    case Drain::kTooBig: return BodySettled::kTooBig;
    case Drain::kFailed: break;
  }
  return BodySettled::kFailed;
}

}  // namespace parcelry::http
