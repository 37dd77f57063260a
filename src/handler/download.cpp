#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "handler/errors.h"
#include "handler/handler.h"
#include "handler/response.h"
#include "http/query.h"
#include "middleware/requestid.h"
#include "storage/backend.h"
#include "util/telemetry.h"
#include "util/utf8.h"

namespace parcelry::handler {

namespace {

constexpr std::string_view kDownloadPrefix = "/download/";

}  // namespace

void Handler::HandleDownload(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::string requestID = middleware::GetRequestID(r.ctx());

  // A key in the path is taken exactly as decoded (the service trims and checks it);
  // only the query form is trimmed here.
  std::string key;
  if (r.path.starts_with(kDownloadPrefix)) key = r.path.substr(kDownloadPrefix.size());
  if (key.empty()) key = std::string(utf8::TrimSpace(http::Query(r).Get("cache_key")));
  if (key.empty()) {
    logger_.Warn("missing cache_key", {log::String("request_id", requestID), log::String("operation", "download")});
    WriteError(w, 400, "missing cache_key", requestID);
    return;
  }

  // Released after the file is closed, both after the answer: the slot covers the
  // whole transfer.
  const auto waitStart = std::chrono::steady_clock::now();
  auto slot = ioLimiter_.Acquire(r.ctx());
  const auto waited = std::chrono::steady_clock::now() - waitStart;
  const int64_t waitMs = wholeMillis(waited);
  auto* sink = telemetry::Current();
  if (sink != nullptr) sink->LockWaited(telemetry::LockKind::kLimiter, waited);

  // A wait for a slot that the client gave up ends the request as a cancelled download
  // does: through the failure below.
  std::optional<storage::ObjectFile> object;
  if (auto opened = slot ? service_.Download(r.ctx(), key) : Result<storage::ObjectFile>(Fail(slot.error())); opened) {
    object.emplace(std::move(*opened));
  } else {
    const Error& err = opened.error();
    const int64_t durationMs = wholeMillis(std::chrono::steady_clock::now() - start);
    const ErrorAnswer answer = AnswerFor(ErrorRoute::kDownload, err);
    logger_.Log(answer.clientFault ? log::Level::kInfo : log::Level::kError, "download failed",
                {log::String("request_id", requestID), log::String("cache_key", key),
                 log::String("operation", "download"), log::Int("duration_ms", durationMs), log::Int("wait_ms", waitMs),
                 log::String("status", "error"), log::Err(err)},
                std::source_location::current());
    WriteError(w, answer.status, answer.message, requestID);
    return;
  }

  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + key + ".zip\"");

  // The opened file keeps its size even if the object is replaced meanwhile; should
  // fstat fail, the file is sent to its end all the same.
  auto size = object->Size();
  const int64_t count = size ? *size : std::numeric_limits<int64_t>::max();
  auto sent = w.writeFile(object->fd(), count);
  if (!sent) {
    logger_.Error("error streaming download", {log::String("request_id", requestID), log::String("cache_key", key),
                                               log::String("operation", "download"), log::Err(sent.error())});
    return;
  }
  // Sent to its end: the object's last use, which capacity eviction goes by.
  service_.DownloadCompleted(key, *object);
  const auto took = std::chrono::steady_clock::now() - start;
  if (sink != nullptr) sink->DownloadSent(*sent, true, took);
  logger_.Info("download completed", {log::String("request_id", requestID), log::String("cache_key", key),
                                      log::String("operation", "download"), log::Int("duration_ms", wholeMillis(took)),
                                      log::Int("wait_ms", waitMs), log::String("status", "success")});
}

}  // namespace parcelry::handler
