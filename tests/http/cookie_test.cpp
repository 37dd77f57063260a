/*
 * Checks how cookies are read out of a request's Cookie fields. Each table row becomes a Header
 * with one Cookie field per line, ReadCookies turns that into a list, and render flattens the list
 * into one string, so that order, values and the quoted flag are compared in a single assertion. A
 * second test covers GetCookie, which looks up one name.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

namespace parcelry::http {
namespace {

std::string render(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!out.empty()) out += " | ";
    // The flag has to be spelled out because the value has already lost its quotes: a="x y"
    // renders as a=x y (quoted).
    out += c.name + "=" + c.value + (c.quoted ? " (quoted)" : "");
  }
  return out;
}

TEST(CookieTest, ReadCookies) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string filter;
    std::string want;
  } cases[] = {
      {"none", {}, "", ""},
      {"one", {"a=1"}, "", "a=1"},
      {"several, spaces trimmed", {"  a=1;  b=2 ;c=3  "}, "", "a=1 | b=2 | c=3"},
      {"empty parts skipped", {";;a=1;; ;"}, "", "a=1"},
      {"several lines in order", {"a=1", "b=2; c=3"}, "", "a=1 | b=2 | c=3"},
      {"part without = is an empty value", {"flag; a=1"}, "", "flag= | a=1"},
      {"value split at the first =", {"a=b=c"}, "", "a=b=c"},
      {"space around the name trimmed", {"a =1"}, "", "a=1"},
      {"quotes removed", {"a=\"x y\""}, "", "a=x y (quoted)"},
      {"lone quote is invalid", {"a=\"; b=2"}, "", "b=2"},
      {"inner quote is invalid", {"a=x\"y; b=2"}, "", "b=2"},
      {"backslash is invalid", {"a=x\\y; b=2"}, "", "b=2"},
      {"comma and space inside a value kept", {"a=x,y z"}, "", "a=x,y z"},
      {"control byte is invalid", {std::string("a=x\x01y; b=2")}, "", "b=2"},
      {"non-ASCII is invalid", {"a=\xc3\xa9; b=2"}, "", "b=2"},
      {"invalid names skipped", {"=v; a b=1; a@b=2; (c)=3; ok=4"}, "", "ok=4"},
      {"token punctuation in names", {"a!#$%&'*+-.^_`|~=1"}, "", "a!#$%&'*+-.^_`|~=1"},
      {"filter keeps one name", {"a=1; b=2; a=3"}, "a", "a=1 | a=3"},
      {"filter matches exactly", {"A=1; a=2"}, "a", "a=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header header;
    for (const auto& line : c.lines) header.Add("Cookie", line);
    EXPECT_EQ(render(ReadCookies(header, c.filter)), c.want);
  }
}

TEST(CookieTest, GetCookieReturnsTheFirstValidOne) {
  Header header;
  // The literal holds s=\bad with a single backslash, which makes that cookie invalid, so the
  // lookup must move on to s=good. The field name is lower case here, unlike in the table above.
  header.Add("cookie", "s=\\bad; s=good; s=later");
  auto cookie = GetCookie(header, "s");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(cookie->value, "good");
  EXPECT_FALSE(GetCookie(header, "missing").has_value());
}

}  // namespace
}  // namespace parcelry::http
