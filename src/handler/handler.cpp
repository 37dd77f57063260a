/*
 * Builds the shared handler and gives it two helpers: the start-up sweep of leftover temporary
 * files and the check for a departed client.
 */
#include "handler/handler.h"

#include "handler/upload.h"
#include "util/telemetry.h"

namespace parcelry::handler {

// ownLimiter_ is declared before ioLimiter_, so it is already built when the reference binds to
// it; the reverse order would dereference an unset pointer.
Handler::Handler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter, bool resumable)
    : service_(svc),
      logger_(logger),
      ownLimiter_(ioLimiter == nullptr ? NewIOLimiter(0) : nullptr),
      ioLimiter_(ioLimiter == nullptr ? *ownLimiter_ : *ioLimiter),
      resumable_(resumable) {}

void Handler::RemoveStaleTemporaries() {
  const size_t removed = service_.RemoveStaleTemporaries() +
                         removeStaleBuffers(service_.LocalUploadDir(), std::chrono::system_clock::now());
  if (removed > 0) logger_.Info("removed stale temporary files", {log::Int("count", static_cast<int64_t>(removed))});
}

// Only cancellation counts: a context with no error, or ended by another one, leaves the request
// unmarked.
bool Handler::markIfClientLeft(http::Request& r) {
  const auto err = r.ctx().err();
  if (!err || !Is(*err, ErrCanceled)) return false;
  telemetry::MarkClientAborted(r.ctx());
  return true;
}

std::unique_ptr<Handler> NewHandler(service::ParcelryService& svc, log::Logger& logger, IOLimiter* ioLimiter,
                                    bool resumable) {
  return std::make_unique<Handler>(svc, logger, ioLimiter, resumable);
}

}  // namespace parcelry::handler
