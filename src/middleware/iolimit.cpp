#include "middleware/iolimit.h"

namespace parcelry::middleware {

IOLimiter::IOLimiter(int64_t max) : max_(max > 0 ? max : 0) {}

IOLimiter::Slot IOLimiter::Acquire() {
  if (!bounded()) return Slot(this);
  std::unique_lock lock(mu_);
  ++wait_;
  freed_.wait(lock, [this] { return inUse_ < max_; });
  --wait_;
  ++inUse_;
  return Slot(this);
}

void IOLimiter::Release() {
  if (!bounded()) return;
  {
    std::lock_guard lock(mu_);
    if (inUse_ == 0) return;
    --inUse_;
  }
  freed_.notify_one();
}

int64_t IOLimiter::Waiting() const {
  std::lock_guard lock(mu_);
  return wait_;
}

std::unique_ptr<IOLimiter> NewIOLimiter(int64_t max) { return std::make_unique<IOLimiter>(max); }

}  // namespace parcelry::middleware
