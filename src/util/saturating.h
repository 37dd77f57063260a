// Saturating arithmetic on signed 64-bit quantities (byte counts, nanoseconds): a sum
// or product that would leave the range stops at its nearest end instead of wrapping,
// so a limit compared against it errs towards "too much" rather than towards "fits".
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace parcelry {

// a + b, or the largest (smallest) int64_t when the sum would pass it.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a - b, or the largest (smallest) int64_t when the difference would pass it.
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a * b, or the largest (smallest) int64_t when the product would pass it.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace parcelry
