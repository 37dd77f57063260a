/*
 * Keeps failed logins per address in a fixed hash table and tells how long an address has to wait.
 * RetryAfter only looks at the table, while RecordFailure may take over a slot and always raises a
 * count. Both find their slot through slotOf, holding the mutex and using one clock reading taken
 * under it. With a limit of zero or less the table stays empty, so both return before they could
 * index it.
 */
#include "admin/login_brake.h"

#include <random>

namespace parcelry::admin {

namespace {

// 16 random bytes mixed into every slot hash.
std::string randomHashKey() {
  std::random_device source;
  std::string key(16, '\0');
  for (char& c : key) c = static_cast<char>(source());
  return key;
}

}  // namespace

std::string ClientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
    return std::string(remoteAddr);
  }
  // One colon separates the port; more than one is a bare IPv6 address without a port.
  auto colon = remoteAddr.find(':');
  if (colon == std::string_view::npos || remoteAddr.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remoteAddr);
  }
  return std::string(remoteAddr.substr(0, colon));
}

LoginBrake::LoginBrake(int64_t failuresPerMinute, Clock now)
    : limit_(failuresPerMinute), hashKey_(randomHashKey()), now_(std::move(now)) {
  if (limit_ > 0) slots_.resize(kSlots);
}

LoginBrake::Slot* LoginBrake::slotOf(std::string_view address, std::chrono::steady_clock::time_point now,
                                     bool forFailure) {
  std::string keyed = hashKey_;
  keyed.append(address);
  const size_t first = std::hash<std::string>{}(keyed) % kSlots;
  Slot* free = nullptr;
  for (size_t i = 0; i < kGroupSlots; ++i) {
    Slot& slot = slots_[(first + i) % kSlots];
    // Slots are not cleared when a window ends; they merely stop being live. A window opened at
    // second 0 is live at 59 and free at 60.
    const bool live = slot.failures > 0 && now < slot.windowStart + kWindow;
    if (live && slot.address == address) return &slot;
    // The search goes on past a free slot, because the address's own live window may lie further
    // along the group. Stopping here would split its count over two slots.
    if (!live && free == nullptr) free = &slot;
  }
  if (free != nullptr) {
    if (!forFailure) return nullptr;
    free->address.assign(address);
    free->windowStart = now;
    free->failures = 0;
    return free;
  }
  return &slots_[first];
}

int64_t LoginBrake::RetryAfter(std::string_view address) {
  if (limit_ <= 0) return 0;
  MutexLock lock(mu_);
  const auto now = now_();
  const Slot* slot = slotOf(address, now, /*forFailure=*/false);
  if (slot == nullptr || slot->failures < limit_) return 0;
  // Rounded up, so that a client that waits that long finds the window over.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(slot->windowStart + kWindow - now).count();
  return seconds < 1 ? 1 : seconds;
}

void LoginBrake::RecordFailure(std::string_view address) {
  if (limit_ <= 0) return;
  MutexLock lock(mu_);
  // With forFailure true, slotOf returns a slot in every case, so the result needs no null check.
  ++slotOf(address, now_(), /*forFailure=*/true)->failures;
}

void LoginBrake::SetClock(Clock now) {
  MutexLock lock(mu_);
  now_ = std::move(now);
}

}  // namespace parcelry::admin
