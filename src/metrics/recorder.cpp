/*
 * Turns service events into two independent views: Prometheus metrics for scraping and a ring of
 * per-minute samples for the last hour. The Prometheus side exists only when asked for, so each
 * event method tests families_ before touching it, while the ring is filled either way under
 * minuteMu_. Request outcomes, transfers, waits and evictions arrive as separate calls and are
 * counted as they come. A scrape refreshes the gauges, collects the registry and appends the
 * process figures; LastHour reads the ring and derives percentiles from its bucket counts.
 */
#include "metrics/recorder.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace parcelry::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr double kNanosPerSecond = 1e9;

// Prometheus durations are in seconds: 1'500'000 ns becomes 0.0015.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / kNanosPerSecond; }

// Methods outside this set are counted as "other": a client may send any token.
std::string_view methodLabel(std::string_view method) {
  // The match is case-sensitive, so "get" is counted as "other". The returned view is of a literal
  // and stays valid after the request is gone.
  static constexpr std::string_view kKnown[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  for (auto known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

// The routes whose requests are also uploads and downloads.
constexpr std::string_view kUploadRoute = "/upload";
// Both download patterns are compared with the route label as a whole, not as a prefix of the
// request's path.
constexpr std::string_view kDownloadRoute = "/download/";
constexpr std::string_view kDownloadQueryRoute = "/download";

// parcelry_uploads_total's results, in the order of resultIndex.
constexpr const char* kUploadResults[] = {"ok", "client_error", "server_error", "client_aborted"};
// Maps an answer to its position in kUploadResults, so the two must change together: 201 gives 0,
// 404 gives 1, 503 gives 2. Departure of the client is tested first, so even a 200 gives 3 then.
size_t resultIndex(int status, bool clientAborted) {
  // Whatever was answered to a client that had left: nobody read it.
  if (clientAborted) return 3;
  if (status >= 200 && status < 300) return 0;
  if (status >= 400 && status < 500) return 1;
  return 2;
}

// The request durations' buckets, seconds: from a favicon to a large archive.
const Histogram::BucketBoundaries kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,    1,     2.5,    5,     10,   30,    60,   120, 300};
// Lock waits are usually nothing; a long one is an upload of the same key.
const Histogram::BucketBoundaries kWaitBuckets = {0.00001, 0.0001, 0.001, 0.01, 0.1, 1, 10, 60};

// The standard process figures, read from /proc at each scrape.
class ProcessCollector final : public prometheus::Collectable {
 public:
  // Builds new families on each call and keeps nothing between calls, so it needs no lock. Figures
  // whose source cannot be read are left out or reported as 0.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    auto add = [&](const char* name, const char* help, MetricType type, double value) {
      MetricFamily family{name, help, type, {}};
      ClientMetric metric;
      // A metric has a separate slot for each type, and the serializer reads the one matching the
      // family's type, so the value must go into that one.
      if (type == MetricType::Counter) {
        metric.counter.value = value;
      } else {
        metric.gauge.value = value;
      }
      family.metric.push_back(std::move(metric));
      out.push_back(std::move(family));
    };
    // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
    // factors convert them to seconds and bytes.
    const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // /proc/self/stat: the fields after the command name (which may hold spaces) are
    // state, then numbered from 4: utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The command name stands in parentheses and may itself contain ')', so the last one marks its
    // end. Searching from the front could cut inside the name and shift all later fields.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
      // The first entry of f is field 3, hence n - 3: utime, field 14, is f[11]. A field beyond
      // the end reads as 0. Field 3 itself must not be asked for, since it is a letter and
      // std::stod would throw.
      auto field = [&](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
      add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
          (field(14) + field(15)) / ticks);
      // Field 22 counts ticks since boot, so the boot time is added. With a boot time of 1000,
      // 250000 ticks and 100 ticks per second, the start is 1000 + 2500 = 3500.
      add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
          bootTime() + field(22) / ticks);
      add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, field(23));
      add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, field(24) * pageSize);
    }
    std::error_code ec;
    double fds = 0;
    // The error_code forms keep a failed open or step from throwing inside a scrape; the loop then
    // ends with the count reached so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it){};
         it.increment(ec)) {
      ++fds;
    }
    add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
    struct rlimit limit {};
    // When the limit cannot be read the metric is omitted, so that no false limit of 0 is
    // published.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
          static_cast<double>(limit.rlim_cur));
    }
    return out;
  }

 private:
  // Finds the "btime" line, whose value is the boot time in seconds since the epoch. Without that
  // line it returns 0, and the start time is then relative to boot.
  static double bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("btime ")) return std::stod(line.substr(6));
    }
    return 0;
  }
};

// Hashes the cache's keys and the views they are looked up by alike.
struct ViewHash {
  using is_transparent = void;
  // Together with std::equal_to<> this makes the map's lookup transparent: cache.find takes a view
  // of the stack buffer directly, with no std::string allocated per request.
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// Holds all Prometheus objects behind one pointer. The registry owns the families and the families
// own their metrics, so the references and pointers kept here stay valid as long as the registry
// does, and none of them is deleted separately.
struct Recorder::Families {
  explicit Families(const std::string& version, std::function<Gauges()> readGauges)
      : gauges(std::move(readGauges)),
        requests(prometheus::BuildCounter()
                     .Name("parcelry_http_requests_total")
                     .Help("HTTP requests answered, by route pattern, method and status.")
                     .Register(*registry)),
        durations(prometheus::BuildHistogram()
                      .Name("parcelry_request_duration_seconds")
                      .Help("Time from a request's head to the end of its answer, by route pattern.")
                      .Register(*registry)),
        uploadBytes(prometheus::BuildCounter()
                        .Name("parcelry_upload_bytes_total")
                        .Help("Archive bytes stored by uploads.")
                        .Register(*registry)
                        .Add({})),
        downloadBytes(prometheus::BuildCounter()
                          .Name("parcelry_download_bytes_total")
                          .Help("Archive bytes sent by downloads.")
                          .Register(*registry)
                          .Add({})),
        hits(prometheus::BuildCounter()
                 .Name("parcelry_download_hits_total")
                 .Help("Downloads that found their archive.")
                 .Register(*registry)
                 .Add({})),
        misses(prometheus::BuildCounter()
                   .Name("parcelry_download_misses_total")
                   .Help("Downloads answered file not found.")
                   .Register(*registry)
                   .Add({})),
        errorRecords(prometheus::BuildCounter()
                         .Name("parcelry_error_records_total")
                         .Help("Error-level log records written, but for those of transfers that failed "
                               "because their client went away.")
                         .Register(*registry)
                         .Add({})) {
    auto& uploadFamily = prometheus::BuildCounter()
                             .Name("parcelry_uploads_total")
                             .Help("Uploads answered, by result: ok, client_error, server_error, client_aborted.")
                             .Register(*registry);
    // All label values are added up front, so each result is exported as 0 before its first event.
    // The loop index becomes the index that resultIndex returns.
    for (size_t i = 0; i < std::size(kUploadResults); ++i)
      uploads[i] = &uploadFamily.Add({{"result", kUploadResults[i]}});
    auto& abortFamily = prometheus::BuildCounter()
                            .Name("parcelry_client_aborts_total")
                            .Help("Uploads and downloads that failed because their client went away, by "
                                  "operation: upload, download.")
                            .Register(*registry);
    // The pointers for fixed label values are resolved once here, so recording an event needs no
    // label map and no lookup in the family.
    uploadsAborted = &abortFamily.Add({{"operation", "upload"}});
    downloadsAborted = &abortFamily.Add({{"operation", "download"}});
    auto& evictionFamily = prometheus::BuildCounter()
                               .Name("parcelry_evictions_total")
                               .Help("Archives evicted by the capacity limits, by reason: size, age.")
                               .Register(*registry);
    evictedForSize = &evictionFamily.Add({{"reason", "size"}});
    evictedForAge = &evictionFamily.Add({{"reason", "age"}});
    auto& waitFamily = prometheus::BuildHistogram()
                           .Name("parcelry_lock_wait_seconds")
                           .Help("Waits for a key's upload lock or a transfer slot, by lock: key, limiter.")
                           .Register(*registry);
    keyWait = &waitFamily.Add({{"lock", "key"}}, kWaitBuckets);
    limiterWait = &waitFamily.Add({{"lock", "limiter"}}, kWaitBuckets);
    // Registers a family holding a single gauge without labels. The values stay at 0 until
    // Exposition sets them from the gauges callback.
    auto gauge = [&](const char* name, const char* help) -> Gauge& {
      return prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
    };
    storedObjects = &gauge("parcelry_stored_objects", "Archives in the upload directory.");
    storedBytes = &gauge("parcelry_stored_bytes", "Bytes of the archives in the upload directory.");
    openConnections = &gauge("parcelry_open_connections", "Open client connections.");
    busyWorkers = &gauge("parcelry_busy_workers", "Workers serving a request.");
    diskFree = &gauge("parcelry_disk_free_bytes", "Bytes free to the service on the upload directory's file system.");
    diskTotal = &gauge("parcelry_disk_total_bytes", "Size of the upload directory's file system in bytes.");
    // The version travels in the label and the value carries no information, so queries can join
    // it to other metrics by multiplying. No pointer is kept, as it never changes afterwards.
    prometheus::BuildGauge()
        .Name("parcelry_build_info")
        .Help("The service's version; always 1.")
        .Register(*registry)
        .Add({{"version", version}})
        .Set(1);
  }

  // The counter and histogram of one route, method and status, made on first use.
  std::pair<Counter*, Histogram*> requestMetrics(std::string_view route, std::string_view method, int status) {
    // "<route> <method> <status>", composed on the stack: most requests find it cached.
    char key[256];
    size_t n = 0;
    auto append = [&](std::string_view part) {
      const size_t take = std::min(part.size(), sizeof key - 8 - n);
      std::memcpy(key + n, part.data(), take);
      n += take;
      key[n++] = ' ';
    };
    append(route);
    append(method);
    const auto [end, ec] = std::to_chars(key + n, key + sizeof key, status);
    const std::string_view view(key, ec == std::errc() ? static_cast<size_t>(end - key) : n);
    // One lock covers both maps, so two threads meeting a new combination cannot both insert it.
    // The caller updates the returned metrics after the lock is released, which works because the
    // metrics do not move when the maps grow.
    MutexLock lock(cacheMu);
    if (auto it = cache.find(view); it != cache.end()) return it->second;
    const std::string routeLabel(route), code = std::to_string(status);
    Counter* counter = &requests.Add({{"route", routeLabel}, {"method", std::string(method)}, {"code", code}});
    // Durations are labelled by route alone, which keeps the number of bucket series down. GET 200
    // and GET 404 on one route thus get two counters but share one histogram, found here when the
    // second combination first appears.
    auto [histogram, inserted] = durationByRoute.try_emplace(routeLabel, nullptr);
    if (inserted) histogram->second = &durations.Add({{"route", routeLabel}}, kRequestBuckets);
    return cache.emplace(std::string(view), std::pair{counter, histogram->second}).first->second;
  }

  // Must stay the first member: the constructor's initializers register families through
  // *registry, and members are initialized in the order of their declaration.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::function<Gauges()> gauges;
  prometheus::Family<Counter>& requests;
  prometheus::Family<Histogram>& durations;
  Counter& uploadBytes;
  Counter& downloadBytes;
  Counter& hits;
  Counter& misses;
  Counter& errorRecords;
  // Indexed by resultIndex.
  Counter* uploads[std::size(kUploadResults)] = {};
  Counter* uploadsAborted = nullptr;
  Counter* downloadsAborted = nullptr;
  Counter* evictedForSize = nullptr;
  Counter* evictedForAge = nullptr;
  Histogram* keyWait = nullptr;
  Histogram* limiterWait = nullptr;
  Gauge* storedObjects = nullptr;
  Gauge* storedBytes = nullptr;
  Gauge* openConnections = nullptr;
  Gauge* busyWorkers = nullptr;
  Gauge* diskFree = nullptr;
  Gauge* diskTotal = nullptr;
  // Not registered with the registry, so Exposition has to collect it separately.
  ProcessCollector process;
  Mutex cacheMu;
  // Entries are never removed, so its size is the number of distinct combinations seen. That stays
  // small only while routes are patterns rather than raw paths and methods have passed through
  // methodLabel.
  std::unordered_map<std::string, std::pair<Counter*, Histogram*>, ViewHash, std::equal_to<>> cache GUARDED_BY(cacheMu);
  std::unordered_map<std::string, Histogram*> durationByRoute GUARDED_BY(cacheMu);
};

// With prometheus false, families_ stays null and the gauges callback is dropped; only the
// per-minute ring works. An empty clock is replaced by the system clock.
Recorder::Recorder(bool prometheus, const std::string& version, std::function<Gauges()> gauges, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  if (prometheus) families_ = std::make_unique<Families>(version, std::move(gauges));
}

// Defined here because destroying families_ needs the complete Families type, which only this
// source file has.
Recorder::~Recorder() = default;

// Counts one answered request. The outcomes overlap on purpose of the separate totals: an upload
// whose client left adds to both the client_aborted result and the abort counter, and a download
// aborted after a 200 is a hit as well as an abort.
void Recorder::Request(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds duration,
                       bool clientAborted) {
  const bool upload = route == kUploadRoute;
  const bool download = route == kDownloadRoute || route == kDownloadQueryRoute;
  // A whole archive, a range of it, or the client's own copy confirmed: all hits.
  const bool hit = download && (status == 200 || status == 206 || status == 304);
  const bool miss = download && status == 404;
  if (families_) {
    // The method is reduced to a known label before it enters the cache key, so invented methods
    // share one entry per route and status.
    auto [counter, histogram] = families_->requestMetrics(route, methodLabel(method), status);
    counter->Increment();
    histogram->Observe(seconds(duration));
    if (upload) families_->uploads[resultIndex(status, clientAborted)]->Increment();
    if (clientAborted && upload) families_->uploadsAborted->Increment();
    if (clientAborted && download) families_->downloadsAborted->Increment();
    if (hit) families_->hits.Increment();
    if (miss) families_->misses.Increment();
  }
  // The ring takes only hits and misses from here; bytes and durations come through UploadStored
  // and DownloadSent. Other requests return without contending for minuteMu_.
  if (!hit && !miss) return;
  MutexLock lock(minuteMu_);
  ++(hit ? currentMinute().sample.hits : currentMinute().sample.misses);
}

// Returns the ring slot of the current minute, clearing it first if it still holds an older one.
// Each caller holds minuteMu_, and must keep it while using the reference, because another thread
// could otherwise reset the slot.
Recorder::Minute& Recorder::currentMinute() {
  const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(clock_().time_since_epoch()).count();
  // Minutes m and m + kMinutes share a slot, so old data is overwritten on reuse and no timer is
  // needed. Slots of idle minutes keep their old number, which is how LastHour recognizes them.
  Minute& slot = minutes_[static_cast<size_t>(minute % kMinutes)];
  if (slot.minute != minute) {
    slot = Minute{};
    slot.minute = minute;
    slot.sample.startSec = minute * 60;
  }
  return slot;
}

void Recorder::transferTook(Minute& minute, std::chrono::nanoseconds duration) {
  const double ms = static_cast<double>(duration.count()) / 1e6;
  // Finds the first bound not below the duration, so bounds are inclusive: with neighbouring
  // bounds 10 and 20, 10 ms counts under 10 and 10.1 ms under 20. A duration above the last bound
  // gives the index one past it, so transfers needs one element more than there are bounds.
  const auto bucket = std::lower_bound(kTransferBucketsMs.begin(), kTransferBucketsMs.end(), ms);
  ++minute.transfers[static_cast<size_t>(bucket - kTransferBucketsMs.begin())];
}

void Recorder::UploadStored(int64_t bytes, std::chrono::nanoseconds duration) {
  if (families_) families_->uploadBytes.Increment(static_cast<double>(bytes));
  // Held over the whole update, so LastHour cannot see the count raised without its bytes and
  // duration.
  MutexLock lock(minuteMu_);
  Minute& minute = currentMinute();
  ++minute.sample.uploads;
  minute.sample.uploadBytes += bytes;
  transferTook(minute, duration);
}

// Bytes count even when the transfer broke off, since they were sent. The download count and the
// duration take completed transfers only, so aborted ones do not shorten the percentiles.
void Recorder::DownloadSent(int64_t bytes, bool completed, std::chrono::nanoseconds duration) {
  if (families_ && bytes > 0) families_->downloadBytes.Increment(static_cast<double>(bytes));
  MutexLock lock(minuteMu_);
  Minute& minute = currentMinute();
  minute.sample.downloadBytes += bytes;
  if (!completed) return;
  ++minute.sample.downloads;
  transferTook(minute, duration);
}

// Any kind other than kKey is recorded as a wait for the limiter. Waits are not part of the
// per-minute samples, so without Prometheus there is nothing to do.
void Recorder::LockWaited(telemetry::LockKind kind, std::chrono::nanoseconds wait) {
  if (!families_) return;
  (kind == telemetry::LockKind::kKey ? families_->keyWait : families_->limiterWait)->Observe(seconds(wait));
}

// Only the exact text "age" selects the age counter; any other reason is counted under size.
void Recorder::Evicted(std::string_view reason) {
  if (!families_) return;
  (reason == "age" ? families_->evictedForAge : families_->evictedForSize)->Increment();
}

void Recorder::ErrorRecord(bool clientAborted) {
  // A client that left is counted by the Request report, not as a fault.
  if (families_ && !clientAborted) families_->errorRecords.Increment();
}

// Returns an empty string when Prometheus is off. The gauges are set before the registry is
// collected, otherwise a scrape would show the values of the previous one.
std::string Recorder::Exposition() {
  if (!families_) return {};
  if (families_->gauges) {
    // One call supplies all six values, so the callback's work is done once per scrape.
    const Gauges now = families_->gauges();
    families_->storedObjects->Set(static_cast<double>(now.storedObjects));
    families_->storedBytes->Set(static_cast<double>(now.storedBytes));
    families_->openConnections->Set(static_cast<double>(now.openConnections));
    families_->busyWorkers->Set(static_cast<double>(now.busyWorkers));
    families_->diskFree->Set(static_cast<double>(now.diskFreeBytes));
    families_->diskTotal->Set(static_cast<double>(now.diskTotalBytes));
  }
  auto collected = families_->registry->Collect();
  auto process = families_->process.Collect();
  collected.insert(collected.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(collected);
}

// Returns exactly kMinutes samples, oldest first, the last being the minute still in progress.
// Minutes without events are filled in, so a reader can rely on an even spacing of 60 seconds.
std::vector<MinuteSample> Recorder::LastHour() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::minutes>(clock_().time_since_epoch()).count();
  std::vector<MinuteSample> hour;
  hour.reserve(kMinutes);
  MutexLock lock(minuteMu_);
  for (int64_t m = now - kMinutes + 1; m <= now; ++m) {
    const Minute& slot = minutes_[static_cast<size_t>(m % kMinutes)];
    // The slot was last used for another minute, or not at all, so its counts must not be shown.
    // The sample keeps its default values apart from the start time.
    if (slot.minute != m) {
      MinuteSample empty;
      empty.startSec = m * 60;
      hour.push_back(empty);
      continue;
    }
    MinuteSample sample = slot.sample;
    uint64_t total = 0;
    for (auto n : slot.transfers) total += n;
    // The percentile's rank, placed linearly within the bucket it falls in.
    auto percentile = [&](double p) -> std::optional<double> {
      // No transfers means no percentile, which differs from a percentile of 0 ms.
      if (total == 0) return std::nullopt;
      // Example: 2 transfers between 10 and 20 ms and 8 between 20 and 40 ms. For p = 0.5 the rank
      // is 5; the first bucket reaches only 2, so the second applies, giving 20 + 20 * (5 - 2) / 8
      // = 27.5 ms.
      const double rank = p * static_cast<double>(total);
      double below = 0;
      for (size_t b = 0; b < slot.transfers.size(); ++b) {
        const double in = slot.transfers[b];
        // Empty buckets are skipped, which also keeps the division by in below from being a
        // division by zero.
        if (in > 0 && below + in >= rank) {
          const double lower = b == 0 ? 0 : kTransferBucketsMs[b - 1];
          // The last bucket has no upper bound, so upper equals lower and the result is the
          // highest bound. Percentiles therefore never exceed it, however slow the transfers were.
          const double upper = b < kTransferBucketsMs.size() ? kTransferBucketsMs[b] : lower;
          return lower + (upper - lower) * ((rank - below) / in);
        }
        below += in;
      }
      return kTransferBucketsMs.back();
    };
    sample.p50Ms = percentile(0.5);
    sample.p95Ms = percentile(0.95);
    hour.push_back(sample);
  }
  return hour;
}

}  // namespace parcelry::metrics
