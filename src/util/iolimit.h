// IOLimiter bounds how many storage transfers (or other holders of a scarce resource,
// such as the S3 uploads' part buffers) run at the same time. The upload and
// download handlers take a slot before handing a transfer to the file service and give
// it back when the request ends. A limiter built with a maximum of zero has no bound
// (the one the service builds): Acquire returns at once and Release does nothing.
//
// A slot is a move-only Slot object that gives it back when destroyed, so every way out
// of a request releases it. A request waits for a slot only as long as its context lets
// it (Acquire(ctx)). One limiter is shared by all request threads; all members are
// thread-safe. The limiter must outlive its slots.
//
// AcquireTimed is the request handlers' way in: the wait is measured and reported to
// the telemetry sink as a limiter wait, so every transfer's wait counts the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry {

class IOLimiter {
 public:
  // One held slot; gives it back on destruction unless already released or moved from.
  class [[nodiscard]] Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Release();
        limiter_ = std::exchange(other.limiter_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    // Gives the slot back now; later calls do nothing.
    void Release() {
      if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->Release();
    }
    // Whether this object still holds a slot to give back.
    bool held() const { return limiter_ != nullptr; }

   private:
    friend class IOLimiter;
    explicit Slot(IOLimiter* limiter) : limiter_(limiter) {}
    IOLimiter* limiter_ = nullptr;
  };

  // `max` slots for a positive `max`; no bound for zero or less.
  explicit IOLimiter(int64_t max);
  IOLimiter(const IOLimiter&) = delete;
  IOLimiter& operator=(const IOLimiter&) = delete;

  // Takes a slot, blocking without a time limit until one is free. Returns at once
  // without a bound.
  Slot Acquire() EXCLUDES(mu_);

  // Takes a slot like Acquire, but gives up the wait when `ctx` reports an error (the
  // client left, its time ran out), looking at it every few tens of milliseconds; a free
  // slot is taken without asking. Error: "iolimit: wait for a transfer slot cancelled:
  // %w" with the context's error. Without a bound returns at once, never fails and
  // never looks at `ctx`.
  [[nodiscard]] Result<Slot> Acquire(const Context& ctx) EXCLUDES(mu_);

  // Takes a slot only if one is free now; nullopt otherwise. Always one without a bound.
  [[nodiscard]] std::optional<Slot> TryAcquire() EXCLUDES(mu_);

  // Gives back one slot taken by Acquire; Slot calls it. Does nothing without a bound.
  // A Release with no slot held is ignored rather than letting the count run over
  // the maximum.
  void Release() EXCLUDES(mu_);

  // The number of callers blocked in Acquire right now; always 0 without a bound.
  int64_t Waiting() const EXCLUDES(mu_);
  // Whether the limiter places a bound at all.
  bool bounded() const { return max_ > 0; }

 private:
  const int64_t max_;
  mutable Mutex mu_;
  CondVar freed_;
  int64_t inUse_ GUARDED_BY(mu_) = 0;  // slots held
  int64_t wait_ GUARDED_BY(mu_) = 0;   // callers blocked in Acquire
};

// A limiter with `max` slots; zero gives a limiter without a bound.
std::unique_ptr<IOLimiter> NewIOLimiter(int64_t max);

// A request's wait for a transfer slot: the slot, or the error that ended the wait, and
// how long the wait took.
struct SlotWait {
  Result<IOLimiter::Slot> slot;
  std::chrono::steady_clock::duration waited;
};

// limiter.Acquire(ctx), timed. The wait, whatever its outcome, is reported to the
// installed telemetry sink as a limiter wait (telemetry::LockKind::kLimiter).
[[nodiscard]] SlotWait AcquireTimed(IOLimiter& limiter, const Context& ctx);

}  // namespace parcelry
