/*
 * Runs the path functions on literal inputs: a table drives Clean, and single expectations cover
 * Dir, Base, Join, Abs and IsWithin.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace parcelry::path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/a/b/../../..", "/"},
      {"..data", "..data"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Clean(c.input), c.want);
  }
}

TEST(PathTest, DirBaseJoin) {
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("/"), "/");
  EXPECT_EQ(Base("dir/sub/a.zip"), "a.zip");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Join("/srv", "../x"), "/x");
  EXPECT_EQ(Join("", "a/"), "a");
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
  // The full result depends on the directory the test runs in, so only the leading slash is
  // checked.
  EXPECT_EQ(Abs("rel")->front(), '/');
}

TEST(PathTest, PrefixIsNotContainment) {
  EXPECT_TRUE(IsWithin("/srv/up", "/srv/up"));
  EXPECT_TRUE(IsWithin("/srv/up/a", "/srv/up"));
  // "/srv/uploads2" starts with the characters of "/srv/up" but is a sibling, so a match has to
  // end at a separator or at the end of the path.
  EXPECT_FALSE(IsWithin("/srv/uploads2", "/srv/up"));
  EXPECT_TRUE(IsWithin("/anything", "/"));
}

}  // namespace
}  // namespace parcelry::path
