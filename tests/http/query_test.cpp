/*
 * Checks query parsing and percent-escaping by calling the functions directly, with no server
 * involved. Raw text goes through ParseQuery into ordered, decoded pairs, and the lookups are then
 * read from that result. The unescape and escape tests pin down where path and query rules part,
 * mainly over '+' and '/'.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace parcelry::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, DecodesPairsInOrderAndSkipsMalformedOnes) {
  struct Case {
    std::string name;
    std::string raw;
    Pairs want;
  };
  // Pairs are split at '&' alone, so "a=1;b=2&c=3" loses the whole piece with the semicolon and
  // keeps c. A bad escape likewise costs just its own pair.
  const Case cases[] = {
      {"empty", "", {}},
      {"simple", "cache_key=abc", {{"cache_key", "abc"}}},
      {"plus and escapes", "k=a+b%20c%2F", {{"k", "a b c/"}}},
      {"repeated keys keep order", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"no equals", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"bad escape skips the pair", "a=%zz&b=1&c=%2", {{"b", "1"}}},
      {"semicolon skips the pair", "a=1;b=2&c=3", {{"c", "3"}}},
      {"empty pairs", "&&a=1&", {{"a", "1"}}},
      {"empty key is kept when escaped value", "=v&k=%41", {{"", "v"}, {"k", "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.raw).entries(), c.want);
  }
}

TEST(ParseQueryTest, GetReturnsTheFirstValue) {
  // Decoded spaces are not trimmed. Get returns "" for a missing key, so Has is needed to tell
  // absent from empty.
  Values v = ParseQuery("cache_key=+a+&cache_key=b");
  EXPECT_EQ(v.Get("cache_key"), " a ");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_EQ(v.All("cache_key"), (std::vector<std::string>{" a ", "b"}));
}

TEST(UnescapeTest, PathAndQueryRules) {
  struct Case {
    std::string in;
    std::string wantPath;   // or the error text
    std::string wantQuery;  // or the error text
  };
  // The error quotes at most three characters from the '%': "bad%zzx" reports "%zz", and "end%4"
  // reports "%4".
  const Case cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%E4%B8%AD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"bad%zzx", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"end%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = PathUnescape(c.in);
    auto query = QueryUnescape(c.in);
    EXPECT_EQ(path ? *path : path.error().Message(), c.wantPath);
    EXPECT_EQ(query ? *query : query.error().Message(), c.wantQuery);
  }
}

TEST(EscapeTest, PathAndQuery) {
  // A path keeps '/' and '+', while a query value escapes '/' and turns a space into '+'.
  EXPECT_EQ(EscapePath("/a b/c?d#e%f/$&+,:;=@~"), "/a%20b/c%3Fd%23e%25f/$&+,:;=@~");
  EXPECT_EQ(QueryEscape("a b/c&d=é"), "a+b%2Fc%26d%3D%C3%A9");
}

}  // namespace
}  // namespace parcelry::http
