/*
 * Checks the parsing of signed and unsigned integers from text: the accepted forms, the limits of
 * 64 bits and the exact error messages. Tables of cases go through one shared helper that expects
 * either a value or an error text. A separate test checks that callers can tell a syntax error
 * from a range error without reading the message.
 */
#include "util/parse_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace parcelry {
namespace {

// Named because the smallest value has no plain literal: the minus would apply to
// 9223372036854775808, which does not fit in int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The value `want`, or the error whose whole text is `wantErr` when that is not empty.
template <class T>
void expectParsed(const Result<T>& got, T want, const std::string& wantErr) {
  // An ASSERT that fails returns from this helper only, so the caller's loop still runs its
  // remaining cases. T is deduced from both `got` and `want`, so a table's `want` must have
  // exactly the parser's result type.
  if (wantErr.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), wantErr);
  }
}

// Base 0 lets the prefix choose the base and allows underscores between digits or right after a
// prefix; with a base given, an underscore is a syntax error. A leading zero means octal, so "017"
// is 1*8+7 = 15 and "08" fails on the 8. Letters count in either case: "Zz" in base 36 is 35*36+35
// = 1295.
TEST(ParseIntTest, ValuesAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    int base;
    int64_t want;         // when wantErr is empty
    std::string wantErr;  // the whole message
  } cases[] = {
      {"zero", "0", 0, 0, ""},
      {"decimal", "42", 0, 42, ""},
      {"negative", "-42", 0, -42, ""},
      {"plus sign", "+7", 0, 7, ""},
      {"hexadecimal", "0x1F", 0, 31, ""},
      {"octal prefix", "0o17", 0, 15, ""},
      {"octal leading zero", "017", 0, 15, ""},
      {"binary", "0B101", 0, 5, ""},
      {"underscores between digits", "1_000", 0, 1000, ""},
      {"underscore after the prefix", "0x_ff", 0, 255, ""},
      {"largest", "9223372036854775807", 0, kMax, ""},
      {"smallest", "-9223372036854775808", 0, kMin, ""},
      {"base 2 given", "-101", 2, -5, ""},
      {"base 36 given", "Zz", 36, 35 * 36 + 35, ""},
      {"empty", "", 0, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"sign alone", "+", 0, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"letters", "abc", 0, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"prefix alone", "0x", 0, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"eight in octal", "08", 0, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"a fraction", "1.5", 0, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"space", " 1", 0, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"double underscore", "1__0", 0, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"leading underscore", "_1", 0, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"trailing underscore", "1_", 0, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"underscore with a base given", "1_01", 2, 0, R"(strconv.ParseInt: parsing "1_01": invalid syntax)"},
      {"control character quoted", "1\n", 0, 0, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
      {"one past the largest", "9223372036854775808", 0, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"one past the smallest", "-9223372036854775809", 0, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"past uint64", "99999999999999999999", 0, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"base 1", "1", 1, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectParsed(ParseInt(c.text, c.base), c.want, c.wantErr);
  }
}

// One past a limit is a range error and must not match the syntax error as well. The unsigned case
// is 2^64, one more than uint64_t holds.
TEST(ParseIntTest, ErrorsAreRecognisedByKind) {
  EXPECT_TRUE(Is(ParseInt("x", 0).error(), ErrIntSyntax));
  EXPECT_TRUE(Is(ParseInt("9223372036854775808", 0).error(), ErrIntRange));
  EXPECT_FALSE(Is(ParseInt("9223372036854775808", 0).error(), ErrIntSyntax));
  EXPECT_TRUE(Is(ParseUint("18446744073709551616", 0).error(), ErrIntRange));
}

// Any sign is a syntax error here, so "-1" is not reported as out of range. With base 8 given,
// "777" needs no prefix: 7*64+7*8+7 = 511. A digit the base does not have, such as 2 in base 2, is
// a syntax error too.
TEST(ParseUintTest, ValuesAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    int base;
    uint64_t want;
    std::string wantErr;
  } cases[] = {
      {"largest", "18446744073709551615", 0, std::numeric_limits<uint64_t>::max(), ""},
      {"hexadecimal", "0xFFFFFFFFFFFFFFFF", 0, std::numeric_limits<uint64_t>::max(), ""},
      {"octal given", "777", 8, 511, ""},
      {"one past the largest", "18446744073709551616", 0, 0,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"a sign", "-1", 0, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"digit beyond the base", "2", 2, 0, R"(strconv.ParseUint: parsing "2": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectParsed(ParseUint(c.text, c.base), c.want, c.wantErr);
  }
}

}  // namespace
}  // namespace parcelry
