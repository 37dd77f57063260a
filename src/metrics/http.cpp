/*
 * Guards and serves the metrics text, and times other handlers for telemetry. A scrape passes the
 * token check, then the method check, and only then asks the recorder for its exposition, so a
 * refused request never triggers a collection. The instrumenting layer hands the wrapped handler a
 * writer that remembers the status, and reports once that handler has returned.
 */
#include "metrics/http.h"

#include <chrono>
#include <utility>

#include "http/json_answer.h"
#include "util/secret_compare.h"
#include "util/telemetry.h"

namespace parcelry::metrics {
namespace {

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJSON(w, status,
                  [message](json::Writer& out) { out.BeginObject().Key("error").String(message).EndObject(); });
}

// Passes everything through to the connection's writer and notes the status sent.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    // The first status is the one reported; later calls are still forwarded but no longer change
    // it.
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  Result<> write(std::string_view data) override {
    // A body written before any status implies 200, so it is noted here. A later writeHeader(500)
    // would then still be reported as 200.
    if (status_ == 0) status_ = 200;
    return inner_.write(data);
  }
  Result<int64_t> writeFile(int fd, int64_t count) override {
    if (status_ == 0) status_ = 200;
    return inner_.writeFile(fd, count);
  }
  bool wroteHeader() const override { return inner_.wroteHeader(); }
  void abandon() override { inner_.abandon(); }

  // What was sent; a handler that wrote nothing is answered 200.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

http::Handler NewScrapeHandler(Recorder& recorder, std::string token) {
  return [&recorder, token = std::move(token)](http::ResponseWriter& w, http::Request& r) {
    // The token is checked before the method, so a POST without it gets 401, not 405. An empty
    // token leaves the endpoint open.
    if (!token.empty()) {
      static constexpr std::string_view kScheme = "Bearer ";
      const std::string given = r.header.Get("Authorization");
      // Strictly longer than the scheme: "Bearer " alone is refused, while "Bearer abc" (10
      // characters against 7) leaves "abc" to compare.
      const bool bearer = given.size() > kScheme.size() && given.starts_with(kScheme);
      // Compared whatever the header holds, so a wrong scheme costs the same time.
      const bool match = ConstantTimeEqual(bearer ? std::string_view(given).substr(kScheme.size()) : "", token);
      if (!bearer || !match) {
        w.header().Set("WWW-Authenticate", "Bearer");
        writeError(w, 401, "unauthorized");
        return;
      }
    }
    if (r.method != "GET" && r.method != "HEAD") {
      writeError(w, 405, "method not allowed");
      return;
    }
    const std::string body = recorder.Exposition();
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // HEAD takes the same path as GET, so both announce the full exposition's length.
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    (void)w.write(body);  // a scraper that left needs no answer
  };
}

http::Handler Instrument(http::Handler next, std::function<std::string_view(const http::Request&)> routeOf) {
  return [next = std::move(next), routeOf = std::move(routeOf)](http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // Taken before the handler runs: handlers may change the request's path.
    const std::string_view route = routeOf(r);
    StatusRecorder recorded(w);
    next(recorded, r);
    // The sink is looked up after the handler has run; without one, nothing is reported. An
    // exception from the handler also skips the report.
    if (auto* sink = telemetry::Current()) {
      sink->Request(route.empty() ? "other" : route, r.method, recorded.status(),
                    std::chrono::steady_clock::now() - start, telemetry::ClientAborted(r.ctx()));
    }
  };
}

}  // namespace parcelry::metrics
