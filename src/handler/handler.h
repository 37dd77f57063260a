// The public file API: upload, download and health. One Handler is built at start-up
// and shared read-only by every request thread; it keeps no per-request state and owns
// none of the objects it points to (except a limiter it had to make itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "service/parcelry.h"
#include "util/iolimit.h"

namespace parcelry::handler {

// Whole milliseconds of `d`: the unit of the handlers' duration_ms and wait_ms fields.
inline int64_t wholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class Handler {
 public:
  // `ioLimiter` may be null: the handler then makes its own limiter without a bound.
  Handler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // POST /upload: the multipart body's "file" part stored under its cache key.
  void HandleUpload(http::ResponseWriter& w, http::Request& r);
  // GET /download/<cache_key> and /download?cache_key=: the stored archive streamed.
  void HandleDownload(http::ResponseWriter& w, http::Request& r);
  // GET /health: the service's health report (service::HealthReport); always 200.
  void HandleHealth(http::ResponseWriter& w, http::Request& r);

  // Removes what uploads cut short by a forced exit or a crash left behind: unlocked
  // "*.zip.tmp" files (ParcelryService::RemoveStaleTemporaries) and buffered parts older
  // than any request (removeStaleBuffers). Logs "removed stale temporary files" (info,
  // with the number as `count`) when it removed any. The entry calls it once at
  // start-up, before serving, so that the leftovers neither pile up across restarts
  // nor count in the health report.
  void RemoveStaleTemporaries();

 private:
  // Logs "upload failed" (info for the client's faults, error otherwise) and answers
  // with the error's row of the answer table.
  void failUpload(http::ResponseWriter& w, const std::string& requestID, const std::string& key,
                  std::chrono::steady_clock::time_point start, int64_t waitMs, const Error& err);

  service::ParcelryService& service_;
  log::Logger& logger_;
  std::unique_ptr<IOLimiter> ownLimiter_;  // only when none was given
  IOLimiter& ioLimiter_;
};

std::unique_ptr<Handler> NewHandler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter = nullptr);

}  // namespace parcelry::handler
