// What instrumentation costs per request, in CPU time on one thread: the request layer
// (the route lookup in both routers, the status-noting writer, the report) with the
// Prometheus families and without them, a transfer report, and one scrape with the
// families of a busy process. Run: build-bench/bench/metrics_bench
#include <benchmark/benchmark.h>

#include "http/mux.h"
#include "metrics/http.h"
#include "metrics/recorder.h"
#include "util/context.h"
#include "util/io.h"

namespace {

using namespace parcelry;

class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int) override {}
  Result<> write(std::string_view) override { return {}; }
  Result<int64_t> writeFile(int, int64_t count) override { return count; }
  bool wroteHeader() const override { return false; }

 private:
  http::Header header_;
};

// The routers of the service, with its patterns.
struct Routes {
  Routes() {
    auto nothing = [](http::ResponseWriter&, http::Request&) {};
    for (const char* p : {"/health", "/favicon.ico", "/docs/", "/docs/openapi.json", "/admin/login", "/admin/logout",
                          "/admin/", "/admin/api/health", "/admin/api/files/", "/admin/api/browse", "/admin/api/delete",
                          "/admin/api/objects", "/admin/api/stats", "/metrics", "/"}) {
      root.Handle(p, nothing);
    }
    for (const char* p : {"/upload", "/download/", "/download"}) api.Handle(p, nothing);
  }
  http::ServeMux root, api;
};

void instrumented(benchmark::State& state, bool prometheus) {
  metrics::Recorder recorder(prometheus, "1", [] { return metrics::Gauges{}; });
  telemetry::Install(&recorder);
  Routes routes;
  auto handler = metrics::Instrument([](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); },
                                     [&](const http::Request& r) {
                                       const std::string_view route = routes.root.Route(r.path);
                                       return route == "/" ? routes.api.Route(r.path) : route;
                                     });
  BackgroundContext ctx;
  StringReader body("");
  http::Request request(ctx, body);
  request.method = "GET";
  request.path = "/download/some-cache-key";
  NullWriter w;
  for (auto _ : state) handler(w, request);
  telemetry::Install(nullptr);
}

void BM_RequestWithPrometheus(benchmark::State& state) { instrumented(state, true); }
void BM_RequestStatisticsOnly(benchmark::State& state) { instrumented(state, false); }

void BM_Uninstrumented(benchmark::State& state) {
  http::Handler handler = [](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); };
  BackgroundContext ctx;
  StringReader body("");
  http::Request request(ctx, body);
  request.method = "GET";
  request.path = "/download/some-cache-key";
  NullWriter w;
  for (auto _ : state) handler(w, request);
}

void BM_TransferReport(benchmark::State& state) {
  metrics::Recorder recorder(true, "1", nullptr);
  for (auto _ : state) recorder.UploadStored(1024, std::chrono::milliseconds(1));
}

void BM_Scrape(benchmark::State& state) {
  metrics::Recorder recorder(true, "1", [] { return metrics::Gauges{}; });
  // The label sets of a busy process: every route with a few methods and statuses.
  for (const char* route : {"/upload", "/download/", "/download", "/health", "/admin/", "/metrics", "other"}) {
    for (int status : {200, 400, 401, 404, 500}) recorder.Request(route, "GET", status, std::chrono::milliseconds(1));
  }
  for (auto _ : state) benchmark::DoNotOptimize(recorder.Exposition());
}

BENCHMARK(BM_Uninstrumented);
BENCHMARK(BM_RequestStatisticsOnly);
BENCHMARK(BM_RequestWithPrometheus);
BENCHMARK(BM_TransferReport);
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
