// Recorder: the process's telemetry sink (util/telemetry.h). It keeps
//   - the Prometheus families of GET /metrics, when metrics are enabled: request counts
//     by route, method and status, request durations by route, transfer bytes, upload
//     results, transfers cut short by their clients, download hits and misses,
//     evictions, lock waits, error records of the service's faults, and
//     gauges read at each scrape (connections, workers, stored objects and bytes, the
//     disk), with the process's own figures (CPU, memory, descriptors, start time);
//   - always, an hour of per-minute statistics for the console's charts (uploads and
//     downloads, bytes, hits and misses, p50 and p95 transfer time).
// Label values come only from fixed sets (route patterns, known methods, status codes,
// result classes, eviction reasons), never from what a client names freely.
//
// Ownership: the entry owns the one Recorder, installs it before serving and removes
// it after the server stopped.
//
// Thread-safety: reports, scrapes and the statistics may run on any threads at once. A
// report takes at most two short locks of the recorder's own (the label cache, the
// current minute) besides the library's atomic updates; a scrape takes no lock that a
// transfer holds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"
#include "util/telemetry.h"
#include "util/thread_annotations.h"

namespace parcelry::metrics {

// The gauges read at each scrape.
struct Gauges {
  int64_t openConnections = 0;
  int64_t busyWorkers = 0;
  int64_t storedObjects = 0;
  int64_t storedBytes = 0;
  int64_t diskFreeBytes = 0;
  int64_t diskTotalBytes = 0;
};

// One minute of the console's statistics.
struct MinuteSample {
  int64_t startSec = 0;   // the minute's start, seconds since the epoch (UTC)
  int64_t uploads = 0;    // uploads stored
  int64_t downloads = 0;  // downloads sent to their end
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;
  int64_t hits = 0;                    // downloads answered 200 (their archive was found)
  int64_t misses = 0;                  // downloads answered 404
  std::optional<double> p50Ms, p95Ms;  // of the minute's completed transfers; none without any
};

class Recorder final : public telemetry::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int kMinutes = 60;

  // `prometheus`: whether the Prometheus families exist (metrics.enabled). `version`
  // labels parcelry_build_info. `gauges` is called at each scrape.
  Recorder(bool prometheus, const std::string& version, std::function<Gauges()> gauges, Clock clock = nullptr);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Request(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds duration,
               bool clientAborted) override;
  void UploadStored(int64_t bytes, std::chrono::nanoseconds duration) override;
  void DownloadSent(int64_t bytes, bool completed, std::chrono::nanoseconds duration) override;
  void LockWaited(telemetry::LockKind kind, std::chrono::nanoseconds wait) override;
  void Evicted(std::string_view reason) override;
  void ErrorRecord(bool clientAborted) override;

  // The Prometheus text exposition (format 0.0.4) of every family, the gauges read now.
  // Empty when the families do not exist.
  std::string Exposition();

  // The last kMinutes minutes, oldest first, ending with the current one.
  std::vector<MinuteSample> LastHour() const;

 private:
  struct Families;  // the Prometheus registry and families (recorder.cpp)
  // Transfer times per minute are counted in these buckets (upper bounds, ms); the
  // percentiles are interpolated within the bucket they fall in.
  static constexpr std::array<double, 18> kTransferBucketsMs = {
      1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 60000, 120000, 300000, 600000};
  struct Minute {
    int64_t minute = -1;  // minutes since the epoch; -1: never used
    MinuteSample sample;
    std::array<uint32_t, kTransferBucketsMs.size() + 1> transfers{};
  };

  // The slot of the current minute, emptied when it held an older one.
  Minute& currentMinute() REQUIRES(minuteMu_);
  void transferTook(Minute& minute, std::chrono::nanoseconds duration);

  const Clock clock_;
  std::unique_ptr<Families> families_;  // null without Prometheus
  mutable Mutex minuteMu_;
  std::array<Minute, kMinutes> minutes_ GUARDED_BY(minuteMu_);
};

}  // namespace parcelry::metrics
