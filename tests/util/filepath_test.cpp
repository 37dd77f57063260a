/*
 * Checks path handling in two parts: Clean, Join and Dir work on the text alone, while MkdirAll is
 * run against a real temporary directory. Expected errors are compared whole, including which path
 * they name.
 */
#include "util/filepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace parcelry::filepath {
namespace {

// A ".." removes the name before it, stays when there is none, and is dropped at the root. So
// "a/../../x" loses "a" to the first "..", keeps the second and gives "../x", while "/../x" gives
// "/x".
TEST(FilepathTest, Clean) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},
      {"//", "/"},         {"a//b", "a/b"},     {"./uploads", "uploads"},
      {"a/./b/", "a/b"},   {"a/..", "."},       {"a/b/../c", "a/c"},
      {"..", ".."},        {"../x", "../x"},    {"a/../../x", "../x"},
      {"../../a", "../../a"}, {"/../x", "/x"},  {"/..", "/"},
      {"...", "..."},      {"a/...", "a/..."},  {"./uploads/abc.zip", "uploads/abc.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Clean(c.input), c.want);
  }
}

// Join cleans its result, but two empty parts give "" where Clean("") gives ".". An absolute
// second part does not restart the path.
TEST(FilepathTest, JoinAndDir) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"join", Join("./uploads", "abc.zip"), "uploads/abc.zip"},
      {"join empty dir", Join("", "abc.zip"), "abc.zip"},
      {"join both empty", Join("", ""), ""},
      {"join absolute with slash", Join("/srv/", "/x"), "/srv/x"},
      {"dir", Dir("uploads/abc.zip"), "uploads"},
      {"dir of bare name", Dir("abc.zip"), "."},
      {"dir of root entry", Dir("/abc.zip"), "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FilepathTest, MkdirAll) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "filepath-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name from here on.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;

  EXPECT_TRUE(MkdirAll((root / "a/b/c/").string(), 0755));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(MkdirAll((root / "a/b/c").string(), 0755));  // exists already
  EXPECT_TRUE(MkdirAll((root / "a/./b").string(), 0755));
  std::ofstream(root / "file") << "x";
  auto onFile = MkdirAll((root / "file").string(), 0755);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "mkdir " + (root / "file").string() + ": not a directory");
  auto under = MkdirAll((root / "file/x/y").string(), 0755);
  ASSERT_FALSE(under);
  // The error names the component that blocks the way, not the deeper path that was asked for.
  EXPECT_EQ(under.error().Message(), "mkdir " + (root / "file").string() + ": not a directory");
  auto empty = MkdirAll("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "mkdir : no such file or directory");
  fs::remove_all(root);
}

}  // namespace
}  // namespace parcelry::filepath
