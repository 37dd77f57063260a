// The public file API: upload, download and health. One Handler is built at start-up
// and shared read-only by every request thread; it keeps no per-request state and owns
// none of the objects it points to (except a limiter it had to make itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "handler/errors.h"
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
  // `resumable`: downloads also answer with validators from the stored digest (ETag,
  // X-Checksum-SHA256), If-None-Match (304), one byte range (206/416) and HEAD.
  Handler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter, bool resumable = false);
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
  enum class Conditional {
    kSend,             // send `count` bytes from the file's offset (the head may be out)
    kAnswered,         // answered in full (416, HEAD)
    kAnsweredAndUsed,  // answered 304: the client holds the object, a use of it
  };
  // For a resumable download of `object` (`size` bytes): sets the validators, answers
  // If-None-Match and HEAD and unsatisfiable ranges itself, and otherwise positions the
  // file and sets `count` for the range to send.
  Conditional answerConditionally(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                                  const std::string& key, storage::Object& object, int64_t size, int64_t& count);
  // Logs "upload failed" (info for the client's faults, error otherwise) and answers
  // with the error's row of `route` in the answer table.
  void failUpload(http::ResponseWriter& w, http::Request& r, ErrorRoute route, const std::string& requestID,
                  const std::string& key, std::chrono::steady_clock::time_point start, int64_t waitMs,
                  const Error& err);
  // The steps of HandleUpload (upload.cpp), in order. Each answers the request itself
  // when it ends it.
  struct UploadForm;
  // The multipart boundary of the body; nullopt after answering 403 for a read-only
  // key or 400 for a body that is not multipart/form-data.
  std::optional<std::string> uploadBoundary(http::ResponseWriter& w, http::Request& r, const std::string& requestID);
  // Walks the body's parts up to the archive part that streams, or to the end; false
  // when it answered (a malformed body, an unreadable field, a failed buffer).
  bool readUploadForm(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                      std::chrono::steady_clock::time_point start, UploadForm& form);
  // The archive to store: the streamed part, or the buffered one rewound and admitted
  // again; null when it answered instead.
  Reader* archiveOf(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                    std::chrono::steady_clock::time_point start, UploadForm& form);
  // Stores `archive` under the form's key with a transfer slot, and answers.
  void storeUpload(http::ResponseWriter& w, http::Request& r, const std::string& requestID,
                   std::chrono::steady_clock::time_point start, const UploadForm& form, Reader& archive);
  // After a transfer failed for a reason the answer table gives to the service: whether
  // its client had gone away (the request's context says it was cancelled), which is
  // what made it fail. If so the request is marked for the metrics
  // (telemetry::MarkClientAborted) and the caller writes the failure's record through
  // Logger::LogClientGone; the answer and the record stay those of the failure.
  static bool markIfClientLeft(http::Request& r);

  service::ParcelryService& service_;
  log::Logger& logger_;
  std::unique_ptr<IOLimiter> ownLimiter_;  // only when none was given
  IOLimiter& ioLimiter_;
  const bool resumable_;
};

std::unique_ptr<Handler> NewHandler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter = nullptr,
                                    bool resumable = false);

}  // namespace parcelry::handler
