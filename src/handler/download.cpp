#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "handler/errors.h"
#include "handler/handler.h"
#include "handler/ranges.h"
#include "handler/response.h"
#include "http/query.h"
#include "middleware/requestid.h"
#include "storage/backend.h"
#include "util/telemetry.h"
#include "util/utf8.h"

namespace parcelry::handler {

namespace {

constexpr std::string_view kDownloadPrefix = "/download/";
constexpr size_t kStreamBlock = 256 << 10;

// Sends up to `count` bytes of an object that has no descriptor to hand to sendfile
// (one kept in a bucket), block by block as they arrive, and returns how many went out.
Result<int64_t> streamObject(http::ResponseWriter& w, storage::Object& object, int64_t count) {
  std::vector<char> block(kStreamBlock);
  int64_t sent = 0;
  while (sent < count) {
    const auto want = static_cast<size_t>(std::min<int64_t>(count - sent, static_cast<int64_t>(block.size())));
    auto got = object.Read(std::span<char>(block.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (auto wrote = w.write(std::string_view(block.data(), *got)); !wrote) return Fail(wrote.error());
    sent += static_cast<int64_t>(*got);
  }
  return sent;
}

}  // namespace

Handler::Conditional Handler::answerConditionally(http::ResponseWriter& w, http::Request& r,
                                                  const std::string& requestID, const std::string& key,
                                                  storage::Object& object, int64_t size, int64_t& count) {
  const auto digest = object.StoredDigest();
  w.header().Set("Accept-Ranges", "bytes");
  if (digest) {
    w.header().Set("ETag", "\"" + *digest + "\"");
    w.header().Set("X-Checksum-SHA256", *digest);
    if (NoneMatchHits(r.header.Get("If-None-Match"), *digest)) {
      w.writeHeader(304);
      logger_.Info("download not modified", {log::String("request_id", requestID), log::String("cache_key", key),
                                             log::String("operation", "download")});
      return Conditional::kAnsweredAndUsed;
    }
  }
  // A range is served only of the content the client already has part of: an If-Range
  // that names another (or any, without a stored digest) asks for the whole object.
  const std::string ifRange = r.header.Get("If-Range");
  const bool rangeApplies = ifRange.empty() || (digest && ifRange == "\"" + *digest + "\"");
  const ByteRange range = rangeApplies ? ParseRange(r.header.Get("Range"), size) : ByteRange{};
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    // The answer is an error body, not the archive: nothing to save under its name.
    w.header().Del("Content-Disposition");
    w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    WriteError(w, 416, "range not satisfiable", requestID);
    return Conditional::kAnswered;
  }
  int status = 200;
  if (range.kind == ByteRange::Kind::kPart) {
    if (!object.SeekTo(range.first)) return Conditional::kSend;  // then all of it
    status = 206;
    count = range.last - range.first + 1;
    w.header().Set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
  }
  w.header().Set("Content-Length", std::to_string(count));
  if (r.method == "HEAD") {
    w.writeHeader(status);
    return Conditional::kAnswered;
  }
  if (status != 200) w.writeHeader(status);
  return Conditional::kSend;
}

void Handler::HandleDownload(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::string requestID = middleware::GetRequestID(r.ctx());

  // A key in the path is taken exactly as decoded (parsing trims and checks it); only
  // the query form is trimmed here. Records and the saved file name show the key as
  // found; the store gets the parsed one.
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
  auto [slot, waited] = AcquireTimed(ioLimiter_, r.ctx());
  const int64_t waitMs = wholeMillis(waited);
  auto* sink = telemetry::Current();

  // A wait for a slot that the client gave up ends the request as a cancelled download
  // does, and a key the rules refuse as the service's refusals do: through the failure
  // below, once the slot is settled.
  const auto parsed = service::validateStorageRequest(service::StorageRequest{key});
  std::unique_ptr<storage::Object> object;
  if (auto opened = !slot     ? Result<std::unique_ptr<storage::Object>>(Fail(slot.error()))
                    : !parsed ? Result<std::unique_ptr<storage::Object>>(Fail(parsed.error()))
                              : service_.Download(r.ctx(), *parsed);
      opened) {
    object = std::move(*opened);
  } else {
    const Error& err = opened.error();
    const int64_t durationMs = wholeMillis(std::chrono::steady_clock::now() - start);
    const ErrorAnswer answer = AnswerFor(ErrorRoute::kDownload, err);
    // A client that left while it waited for a slot, say: the record stays the same.
    const bool clientGone = answer.status == 500 && markIfClientLeft(r);
    const auto record = clientGone ? &log::Logger::LogClientGone : &log::Logger::Log;
    (logger_.*record)(answer.clientFault ? log::Level::kInfo : log::Level::kError, "download failed",
                      {log::String("request_id", requestID), log::String("cache_key", key),
                       log::String("operation", "download"), log::Int("duration_ms", durationMs),
                       log::Int("wait_ms", waitMs), log::String("status", "error"), log::Err(err)},
                      std::source_location::current());
    WriteError(w, answer.status, answer.message, requestID);
    return;
  }

  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + key + ".zip\"");

  // The opened file keeps its size even if the object is replaced meanwhile; should
  // fstat fail, the file is sent to its end all the same.
  auto size = object->Size();
  int64_t count = size ? *size : std::numeric_limits<int64_t>::max();
  if (resumable_ && size) {
    // Validators, conditions and ranges all refer to the file opened above, so a range
    // of an object replaced meanwhile is a range of one content.
    switch (answerConditionally(w, r, requestID, key, *object, *size, count)) {
      case Conditional::kAnswered: return;
      case Conditional::kAnsweredAndUsed: service_.DownloadCompleted(*parsed, *object); return;
      case Conditional::kSend: break;
    }
  }
  auto sent = object->fd() >= 0 ? w.writeFile(object->fd(), count) : streamObject(w, *object, count);
  if (!sent) {
    // Whatever went out stays cut off: no end of body that would make it look whole.
    w.abandon();
    const bool clientGone = markIfClientLeft(r);
    const auto record = clientGone ? &log::Logger::LogClientGone : &log::Logger::Log;
    (logger_.*record)(log::Level::kError, "error streaming download",
                      {log::String("request_id", requestID), log::String("cache_key", key),
                       log::String("operation", "download"), log::Err(sent.error())},
                      std::source_location::current());
    return;
  }
  // Sent to its end: the object's last use, which capacity eviction goes by.
  service_.DownloadCompleted(*parsed, *object);
  const auto took = std::chrono::steady_clock::now() - start;
  if (sink != nullptr) sink->DownloadSent(*sent, true, took);
  logger_.Info("download completed", {log::String("request_id", requestID), log::String("cache_key", key),
                                      log::String("operation", "download"), log::Int("duration_ms", wholeMillis(took)),
                                      log::Int("wait_ms", waitMs), log::String("status", "success")});
}

}  // namespace parcelry::handler
