// Test doubles for the HTTP seam: a ResponseRecorder that keeps what a handler
// answered, and a Request built from a method, target and body.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "util/context.h"
#include "util/io.h"

namespace parcelry::testing {

class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    sentHeader_ = header_;
  }
  Result<> write(std::string_view data) override {
    writeHeader(200);
    body_ += data;
    return {};
  }
  Result<int64_t> writeFile(int fd, int64_t count) override {
    writeHeader(200);
    int64_t total = 0;
    char buf[64 * 1024];
    while (total < count) {
      ssize_t n = ::read(fd, buf, std::min<int64_t>(sizeof buf, count - total));
      if (n < 0) return Fail(Error::FromErrno(errno));
      if (n == 0) break;
      body_.append(buf, n);
      total += n;
    }
    return total;
  }
  bool wroteHeader() const override { return wrote_; }
  void abandon() override { abandoned_ = true; }
  // Whether the handler gave up on completing the body.
  bool abandoned() const { return abandoned_; }

  int status() const { return wrote_ ? status_ : 200; }
  // The headers as they were when the head was fixed.
  const http::Header& sentHeader() const { return wrote_ ? sentHeader_ : header_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  http::Header sentHeader_;
  bool wrote_ = false;
  bool abandoned_ = false;
  int status_ = 200;
  std::string body_;
};

// A request with its own context and in-memory body; the path is the target's path
// taken as already decoded.
struct TestRequest {
  explicit TestRequest(std::string method, std::string target, std::string body = "")
      : bodyReader(std::move(body)), request(ctx, bodyReader) {
    request.method = std::move(method);
    request.target = target;
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.rawQuery = target.substr(q + 1);
    request.remoteAddr = "127.0.0.1:40000";
    request.host = "localhost";
  }
  BackgroundContext ctx;
  StringReader bodyReader;
  http::Request request;
};

}  // namespace parcelry::testing
