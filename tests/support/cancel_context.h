// A Context whose cancellation a test switches on at a moment of its choosing (from
// any thread), to reach the checks an operation makes before and after waiting.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "util/context.h"

namespace parcelry::testing {

// Once cancelled, err() reports `cause`: ErrCanceled unless told otherwise.
class CancelContext final : public Context {
 public:
  explicit CancelContext(bool cancelled = false, Error cause = ErrCanceled)
      : cancelled_(cancelled), cause_(std::move(cause)) {}
  void Cancel() { cancelled_.store(true); }
  std::optional<Error> err() const override {
    if (cancelled_.load()) return cause_;
    return std::nullopt;
  }

 private:
  std::atomic<bool> cancelled_;
  const Error cause_;
};

}  // namespace parcelry::testing
