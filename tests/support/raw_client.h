// RawClient: a minimal HTTP/1.x client over one TCP connection to 127.0.0.1, for tests
// that must see exactly what a client sees on the wire: the status line, the header
// fields in order, and the framing (Content-Length, chunked, or until close). Requests
// are written as raw bytes, so malformed ones can be sent too. Every read gives up after
// a generous safety timeout so that a broken server fails a test instead of hanging it.
// One object per connection; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parcelry::testing {

struct RawResponse {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string head;                                          // the raw head, status line to the blank line included
  std::string body;                                          // decoded (chunks joined)
  bool chunked = false;
  std::vector<size_t> chunkSizes;  // sizes of the chunks of a chunked body

  // First value of `name` (case-insensitive), or nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::nullopt;
  }
  // Header names in wire order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
};

class RawClient {
 public:
  static constexpr int kSafetyTimeoutSeconds = 20;

  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{kSafetyTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Writes all of `data`; false when the server closed or reset the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response. `headRequest` tells that the request was HEAD (no body
  // follows whatever the head says). nullopt when the connection ended before a
  // complete head arrived.
  std::optional<RawResponse> ReadResponse(bool headRequest = false) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t lineEnd = r.head.find("\r\n");
    r.statusLine = r.head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    size_t pos = lineEnd + 2;
    while (pos < end) {
      size_t next = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (auto te = r.Get("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t lineEnd2;
        while ((lineEnd2 = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, lineEnd2), nullptr, 16);
        buf_.erase(0, lineEnd2 + 2);
        if (!readExactly(size + 2)) return std::nullopt;
        if (size == 0) {
          buf_.erase(0, 2);  // trailers are not used by the server
          return r;
        }
        r.chunkSizes.push_back(size);
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
      }
    }
    if (auto cl = r.Get("Content-Length")) {
      size_t size = std::stoul(*cl);
      if (!readExactly(size)) return std::nullopt;
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return r;
    }
    // No framing: the body runs to the end of the connection.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads until the server closes the connection; returns what arrived. `closed` is
  // false when the safety timeout hit instead.
  std::string ReadToEnd(bool* closed = nullptr) {
    bool eof = false;
    for (;;) {
      char tmp[64 * 1024];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        eof = errno == ECONNRESET;
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    if (closed) *closed = eof;
    return std::exchange(buf_, {});
  }

  // Whether the server has closed the connection (waits for it, up to the safety
  // timeout); bytes that arrive first are kept in `extra`.
  bool ServerClosed(std::string* extra = nullptr) {
    bool closed = false;
    std::string rest = ReadToEnd(&closed);
    if (extra) *extra = rest;
    return closed;
  }

  // Bytes received but not yet consumed by ReadResponse.
  const std::string& pending() const { return buf_; }

 private:
  bool fill() {
    char tmp[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  bool readExactly(size_t size) {
    while (buf_.size() < size) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace parcelry::testing
