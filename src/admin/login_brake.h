// The brake on failed admin logins: failures counted per client address in a fixed
// one-minute window that starts at the address's first failure. Once an address has
// `failuresPerMinute` failures in its window, LoginBrake refuses it until the window
// ends; the login handler then answers 429 without looking at the credentials. A
// successful login does not clear the count: the window simply runs out.
//
// The table has a fixed number of slots (kSlots), so memory does not grow with the
// number of addresses. An address hashes (with a key that is random per process, so
// nobody can aim at another address's slots) to a group of kGroupSlots neighbouring
// slots; it is counted in the slot of the group that holds its live window, else it
// takes over one whose window has expired. Only when every slot of its group holds
// another address's live window does it share the group's first slot, window and count
// with that address: the two are then braked together, and the total rate of failed
// logins stays bounded by kSlots * failuresPerMinute however many addresses send them.
//
// One mutex guards the table; every operation is safe from any number of request
// threads. Time comes from a monotonic clock that tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::admin {

// The address part of a peer's "ip:port": "10.0.0.7:5123" -> "10.0.0.7",
// "[::1]:5123" -> "::1". Text that has no port is returned unchanged.
std::string ClientAddress(std::string_view remoteAddr);

class LoginBrake {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr size_t kSlots = 4096;
  static constexpr size_t kGroupSlots = 8;
  static constexpr std::chrono::seconds kWindow{60};

  // `failuresPerMinute` 0 (or less) turns the brake off: nothing is counted or refused
  // and no table is allocated.
  explicit LoginBrake(
      int64_t failuresPerMinute, Clock now = [] { return std::chrono::steady_clock::now(); });
  LoginBrake(const LoginBrake&) = delete;
  LoginBrake& operator=(const LoginBrake&) = delete;

  // 0 when `address` may try to log in; otherwise the whole seconds left in its window,
  // at least 1 (the Retry-After value).
  int64_t RetryAfter(std::string_view address);
  // Counts one failed login of `address`, opening a new window when its slot has none.
  void RecordFailure(std::string_view address);

  // Replaces the clock (tests).
  void SetClock(Clock now);

 private:
  struct Slot {
    std::string address;  // the address that opened the window
    std::chrono::steady_clock::time_point windowStart;
    int64_t failures = 0;  // 0: no window
  };

  // The slot that counts `address` at `now`: the one of its group that holds its live
  // window, else nullptr when `forFailure` is false and the group has an expired or
  // unused slot (no window to look at), else that free slot (reset, ready to open a
  // window), else the group's first slot (shared).
  Slot* slotOf(std::string_view address, std::chrono::steady_clock::time_point now, bool forFailure) REQUIRES(mu_);

  const int64_t limit_;
  const std::string hashKey_;
  Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  Clock now_ GUARDED_BY(mu_);
};

}  // namespace parcelry::admin
