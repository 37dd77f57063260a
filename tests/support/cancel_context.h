// A Context whose cancellation a test switches on at a moment of its choosing (from
// any thread), to reach the checks an operation makes before and after waiting.
#pragma once

#include <atomic>
#include <optional>

#include "util/context.h"

namespace parcelry::testing {

class CancelContext final : public Context {
 public:
  explicit CancelContext(bool cancelled = false) : cancelled_(cancelled) {}
  void Cancel() { cancelled_.store(true); }
  std::optional<Error> err() const override {
    if (cancelled_.load()) return ErrCanceled;
    return std::nullopt;
  }

 private:
  std::atomic<bool> cancelled_;
};

}  // namespace parcelry::testing
