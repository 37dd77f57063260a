// The conditional and range headers of downloads, read as HTTP defines them.
#include "handler/ranges.h"

#include <gtest/gtest.h>

namespace parcelry::handler {
namespace {

// The wanted tag is passed bare while the header must quote it, so the unquoted abc is a miss. A
// W/ prefix makes no difference, since If-None-Match compares weakly. An empty list element or a
// missing comma before the matching tag also makes a miss.
TEST(RangesTest, IfNoneMatch) {
  const std::pair<const char*, bool> cases[] = {
      {R"("abc")", true},        {R"(W/"abc")", true}, {R"("x", "abc")", true},
      {R"("x",W/"abc" )", true}, {"*", true},          {R"("abcd")", false},
      {R"("x")", false},         {"abc", false},       {R"("abc)", false},
      {R"("abc" "x")", false},   {"", false},          {R"("x",, "abc")", false},
  };
  for (const auto& [value, hit] : cases) EXPECT_EQ(NoneMatchHits(value, "abc"), hit) << value;
}

// Both ends of a part are inclusive. For 100 bytes, a suffix of 10 starts at 100 - 10 = 90 and
// ends at 99, and a suffix of 200 is longer than the object, so it starts at 0.
TEST(RangesTest, OneByteRange) {
  using Kind = ByteRange::Kind;
  struct Case {
    const char* range;
    int64_t size;
    Kind kind;
    // Rows without a part leave these at 0, and the loop compares them only for kPart.
    int64_t first = 0, last = 0;
  } cases[] = {
      {"bytes=0-9", 100, Kind::kPart, 0, 9},
      {"bytes=90-", 100, Kind::kPart, 90, 99},
      {"bytes=90-200", 100, Kind::kPart, 90, 99},  // the end is clamped
      {"bytes=-10", 100, Kind::kPart, 90, 99},
      {"bytes=-200", 100, Kind::kPart, 0, 99},
      {"Bytes=5-5", 100, Kind::kPart, 5, 5},
      {"bytes=100-", 100, Kind::kUnsatisfiable},
      {"bytes=-0", 100, Kind::kUnsatisfiable},
      {"bytes=0-", 0, Kind::kUnsatisfiable},  // an empty object has no byte to send
      {"bytes=0-1,5-6", 100, Kind::kWhole},   // several ranges: the whole object
      {"bytes=9-0", 100, Kind::kWhole},       // malformed ranges are ignored
      {"bytes=a-b", 100, Kind::kWhole},
      {"bytes=-", 100, Kind::kWhole},
      {"bytes=+1-2", 100, Kind::kWhole},
      {"items=0-9", 100, Kind::kWhole},
      {"bytes 0-9", 100, Kind::kWhole},
      {"", 100, Kind::kWhole},
      {"bytes=99999999999999999999-", 100, Kind::kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const ByteRange got = ParseRange(c.range, c.size);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.last, c.last);
    }
  }
}

}  // namespace
}  // namespace parcelry::handler
