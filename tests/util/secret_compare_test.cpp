/*
 * Checks the result of ConstantTimeEqual for equal, differing, shorter, longer and empty strings,
 * with each pair tried in both argument orders.
 */
#include "util/secret_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace parcelry {
namespace {

TEST(SecretCompareTest, EqualOnlyForTheSameBytes) {
  struct Case {
    const char* name;
    // std::string carries an explicit length. As plain C strings, "ab\0d" and "ab\0c" would both
    // stop at "ab" and compare equal.
    std::string a, b;
    bool want;
  } cases[] = {
      {"equal", "abcdef", "abcdef", true},
      {"both empty", "", "", true},
      {"first byte differs", "xbcdef", "abcdef", false},
      {"last byte differs", "abcdex", "abcdef", false},
      {"prefix", "abcde", "abcdef", false},
      {"longer", "abcdefg", "abcdef", false},
      {"empty against key", "", "abcdef", false},
      {"embedded zero byte", std::string("ab\0d", 4), std::string("ab\0c", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace parcelry
