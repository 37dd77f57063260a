// The context of one operation (usually one HTTP request): whether the caller has gone
// away or run out of time, and a few values stored by the layers it passed through.
// The HTTP server makes one per request; storage checks `err()` before working.
// A context is used by the thread that handles its request; `err()` may be called from
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/error.h"

namespace parcelry {

// The causes `err()` reports.
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  virtual ~Context() = default;

  // Empty while the operation may go on; otherwise why it may not (ErrCanceled when the
  // client went away, ErrDeadlineExceeded when its time ran out).
  virtual std::optional<Error> err() const = 0;

  // Values are keyed by the address of a key object that the storing layer owns, so
  // that no two layers can collide. Value returns nullopt for a key never set.
  void SetValue(const void* key, std::string value) { values_[key] = std::move(value); }
  std::optional<std::string> Value(const void* key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<const void*, std::string> values_;
};

// A context that is never cancelled: for start-up work and tests.
class BackgroundContext final : public Context {
 public:
  std::optional<Error> err() const override { return std::nullopt; }
};

}  // namespace parcelry
