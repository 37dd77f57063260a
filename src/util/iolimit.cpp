#include "util/iolimit.h"

#include <chrono>
#include <optional>

#include "util/telemetry.h"

namespace parcelry {

namespace {

// How long a cancellable Acquire sleeps between looks at its context while every slot
// is taken: a client that left stops waiting within this, and a long wait costs little.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

IOLimiter::IOLimiter(int64_t max) : max_(max > 0 ? max : 0) {}

IOLimiter::Slot IOLimiter::Acquire() {
  // A context that never ends: the wait below cannot fail.
  const BackgroundContext forever;
  return std::move(*Acquire(forever));
}

Result<IOLimiter::Slot> IOLimiter::Acquire(const Context& ctx) {
  if (!bounded()) return Slot(this);
  MutexLock lock(mu_);
  ++wait_;
  while (inUse_ >= max_) {
    // The context is asked without the limiter's mutex, which every transfer takes: for
    // a request it is a system call.
    lock.Unlock();
    std::optional<Error> err = ctx.err();
    lock.Lock();
    if (inUse_ < max_) break;
    if (err) {
      --wait_;
      return Fail(Wrap("iolimit: wait for a transfer slot cancelled", *err));
    }
    freed_.WaitFor(mu_, kPollInterval);
  }
  --wait_;
  ++inUse_;
  return Slot(this);
}

std::optional<IOLimiter::Slot> IOLimiter::TryAcquire() {
  if (!bounded()) return Slot(this);
  MutexLock lock(mu_);
  if (inUse_ >= max_) return std::nullopt;
  ++inUse_;
  return Slot(this);
}

void IOLimiter::Release() {
  if (!bounded()) return;
  {
    MutexLock lock(mu_);
    if (inUse_ == 0) return;
    --inUse_;
  }
  freed_.Signal();
}

int64_t IOLimiter::Waiting() const {
  MutexLock lock(mu_);
  return wait_;
}

std::unique_ptr<IOLimiter> NewIOLimiter(int64_t max) { return std::make_unique<IOLimiter>(max); }

SlotWait AcquireTimed(IOLimiter& limiter, const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto slot = limiter.Acquire(ctx);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (auto* sink = telemetry::Current(); sink != nullptr) sink->LockWaited(telemetry::LockKind::kLimiter, waited);
  return SlotWait{std::move(slot), waited};
}

}  // namespace parcelry
