// Telemetry: the events the service reports about itself (requests, transfers, lock
// waits, evictions, error records), delivered to one process-wide sink. The entry
// installs the sink (metrics::Recorder: the Prometheus families and the console's
// per-minute statistics) before it serves; until then, and in tests that install none,
// every report is a no-op costing one atomic load.
//
// Thread-safety: reports may come from any thread; the sink must take them so. The
// sink is installed once and must outlive every thread that reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "util/context.h"

namespace parcelry::telemetry {

enum class LockKind { kKey, kLimiter };

class Sink {
 public:
  virtual ~Sink() = default;
  // One request answered: the route pattern that served it ("other" when none did),
  // the method as sent, the status, the time from the head to the end of the answer,
  // and whether its client cut it short (MarkClientAborted). Requests to the upload and
  // download routes also count as uploads by result and as download hits (200) and
  // misses (404); those cut short by their client count apart from server faults.
  virtual void Request(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds duration,
                       bool clientAborted) = 0;
  // An upload stored `bytes`.
  virtual void UploadStored(int64_t bytes, std::chrono::nanoseconds duration) = 0;
  // A download sent `bytes` of an archive; `completed` when it sent the whole archive.
  virtual void DownloadSent(int64_t bytes, bool completed, std::chrono::nanoseconds duration) = 0;
  // A wait for a key's upload lock or a transfer slot (zero when none was needed).
  virtual void LockWaited(LockKind kind, std::chrono::nanoseconds wait) = 0;
  // An archive was evicted; `reason` is "size" or "age".
  virtual void Evicted(std::string_view reason) = 0;
  // An error-level log record was written; `clientAborted` when it is the record of a
  // transfer that failed because its client went away (log::Logger::LogClientGone), which
  // is no fault of the service.
  virtual void ErrorRecord(bool clientAborted) = 0;
};

// The installed sink, or null.
Sink* Current();

// Notes on the request's context that its transfer failed because the client went away
// (an upload whose body stopped coming, a download whose client stopped taking it): the
// answer and the records stay those of a failure, and the Request report of the layer
// that times requests says it was the client's doing, not the service's.
void MarkClientAborted(Context& ctx);
// Whether MarkClientAborted was called on `ctx`.
bool ClientAborted(const Context& ctx);
// Installs `sink` (null uninstalls).
void Install(Sink* sink);

}  // namespace parcelry::telemetry
