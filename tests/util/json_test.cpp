/*
 * Checks the JSON output helpers and the trimming of Unicode white space. AppendString and
 * AppendDouble append to a string the caller owns, while Writer builds a whole document through
 * chained calls and places the commas itself.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace parcelry::json {
namespace {

TEST(JsonTest, StringEscaping) {
  struct Case {
    const char* name;
    std::string input;
    std::string http;
    std::string log;
  } cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"html characters", "a&b<c>", R"("a\u0026b\u003cc\u003e")", R"("a&b<c>")"},
      {"quote and backslash", "\"\\", R"("\"\\")", R"("\"\\")"},
      {"named controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls", std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del kept", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"invalid bytes one each",
       "a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")"},
      {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"valid utf8 kept", "\xe6\x96\x87\xe4\xbb\xb6", "\"\xe6\x96\x87\xe4\xbb\xb6\"", "\"\xe6\x96\x87\xe4\xbb\xb6\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string http, log;
    AppendString(http, c.input, Escaping::kHTTP);
    AppendString(log, c.input, Escaping::kLog);
    EXPECT_EQ(http, c.http);
    EXPECT_EQ(log, c.log);
  }
}

// The output has just enough digits to read back as the same double. Near 1765852800 neighbouring
// doubles lie 2^-22 apart, about 0.00000024, so seven decimals are enough for the last case.
TEST(JsonTest, DoublesAreShortestWithoutExponent) {
  struct Case {
    double input;
    std::string want;
  } cases[] = {
      {1733462400.123456, "1733462400.123456"},
      {1700000000.0, "1700000000"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1765852800.0000002, "1765852800.0000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, WriterKeepsOrderAndPlacesCommas) {
  Writer w;
  // clang-format off
  w.BeginObject()
      .Key("error").String("a&b")
      .Key("n").Int(-5)
      .Key("u").Uint(18446744073709551615ull)
      .Key("list").BeginArray().String("x").BeginObject().EndObject().Null().EndArray()
      .Key("ok").Bool(true)
      .Key("raw").Raw("[1]")
      .EndObject();
  // clang-format on
  EXPECT_EQ(w.str(),
            R"({"error":"a\u0026b","n":-5,"u":18446744073709551615,"list":["x",{},null],"ok":true,"raw":[1]})");
}

// Trimmed here besides ASCII blanks are U+0085, U+00A0 and U+3000. An invalid byte such as ff is
// not a space and stops the trimming.
TEST(Utf8Test, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(utf8::TrimSpace(" \t\xc2\x85k e\xc2\xa0\xe3\x80\x80"), "k e");
  EXPECT_EQ(utf8::TrimSpace("\xc2\xa0"), "");
  EXPECT_EQ(utf8::TrimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace parcelry::json
