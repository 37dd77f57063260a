/*
 * Runs the three saturating int64_t operations through one table, with results inside the range,
 * exactly at its end and beyond it, where the nearest limit is expected.
 */
#include "util/saturating.h"

#include <gtest/gtest.h>

#include <limits>

namespace parcelry {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingTest, StopsAtTheEndsOfTheRange) {
  // The multiplication rows sit on either side of the limit: 106751 * 86'400'000'000'000 is
  // 9'223'286'400'000'000'000, below kMax, while 106752 would give 9'223'372'800'000'000'000, just
  // above it. Likewise kMin * -1 is 2^63, one more than kMax.
  struct Case {
    const char* name;
    int64_t (*op)(int64_t, int64_t);
    int64_t a, b, want;
  } cases[] = {
      {"add in range", SaturatingAdd, 40, 2, 42},
      {"add to the largest", SaturatingAdd, kMax - 1, 1, kMax},
      {"add past the largest", SaturatingAdd, kMax - 1, 2, kMax},
      {"floor plus a declared length near 2^63", SaturatingAdd, 1 << 20, kMax - 10, kMax},
      {"add past the smallest", SaturatingAdd, kMin + 1, -2, kMin},
      {"sub in range", SaturatingSub, 2, 5, -3},
      {"sub past the smallest", SaturatingSub, -2, kMax, kMin},
      {"sub past the largest", SaturatingSub, 2, kMin, kMax},
      {"mul in range", SaturatingMul, 106751, 86'400'000'000'000, 9'223'286'400'000'000'000},
      {"mul one day more", SaturatingMul, 106752, 86'400'000'000'000, kMax},
      {"mul past the smallest", SaturatingMul, -106752, 86'400'000'000'000, kMin},
      {"mul of two negatives", SaturatingMul, kMin, -1, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace parcelry
