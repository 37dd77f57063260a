/*
 * Checks the directory listing: which entries show, how the requested path is normalised, and
 * which paths are refused. The fixture builds a fresh upload tree for each test, with nested
 * files, the service's working files and symbolic links that lead outside. The tests then list it
 * through a FileTree on that root and compare names, figures or error messages.
 */
#include "service/browse.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/tree.h"
#include "support/temp_dir.h"

namespace parcelry::service {
namespace {

using testing::TempDir;

std::vector<std::string> names(const BrowseResult& result) {
  std::vector<std::string> out;
  // A trailing slash marks directories, so a link to a directory, which must not count as one,
  // stands out as plain "escape".
  for (const auto& e : result.Entries) out.push_back(e.Name + (e.IsDir ? "/" : ""));
  return out;
}

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "uploads";
    dir.Write("uploads/top.zip", "top");
    dir.Write("uploads/b/inner.zip", "12345");
    dir.Write("uploads/a/x/deep.zip", "d");
    dir.Write("uploads/x/in-x.zip", "x");
    // This file and the three after it are working files that must not appear in any listing.
    dir.Write("uploads/a/k.zip.tmp", "partial");
    dir.Write("uploads/a/.write-check-1", "");
    dir.Write("uploads/a/rename-7", "");
    dir.Write("uploads/.multipart-buffer/upload-1", "buf");
    dir.Write("outside/secret.zip", "secret");
    std::filesystem::create_symlink(dir / "outside/secret.zip", root + "/a/link.zip");
    std::filesystem::create_directory_symlink(dir / "outside", root + "/escape");
    std::filesystem::create_directory_symlink(dir / "outside", root + "/a/escape");
  }

  TempDir dir;
  std::string root;
};

// An empty path, or one that cleans to it such as "a/..", lists only the directories of the root;
// "/" lists its files and links as well. An absolute path cannot climb above the root, so "/../x"
// becomes "/x". A missing directory is an empty listing, not an error.
TEST_F(BrowseTest, Listings) {
  struct Case {
    const char* relPath;
    std::string wantRel;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"a/", "b/", "x/"}},     {".", "", {"a/", "b/", "x/"}},
      {"a/..", "", {"a/", "b/", "x/"}}, {"/", "/", {"a/", "b/", "escape", "top.zip", "x/"}},
      {"/../x", "/x", {"in-x.zip"}},    {"a", "a", {"escape", "link.zip", "x/"}},
      {"a//x/", "a/x", {"deep.zip"}},   {"missing", "missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relPath);
    auto result = BrowseDir(storage::FileTree(root), c.relPath);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->RelPath, c.wantRel);
    EXPECT_EQ(names(*result), c.want);
  }
}

TEST_F(BrowseTest, EntryFigures) {
  auto result = BrowseDir(storage::FileTree(root), "a");
  ASSERT_TRUE(result);
  const DirEntry& link = result->Entries[1];
  EXPECT_EQ(link.Name, "link.zip");
  EXPECT_FALSE(link.IsDir);
  // A link's size is the length of the target path it stores, so the file outside was not looked
  // at.
  EXPECT_EQ(link.SizeBytes, static_cast<int64_t>((dir / "outside/secret.zip").size()));
  // 20 characters is the form YYYY-MM-DDTHH:MM:SSZ, without fractions.
  EXPECT_EQ(link.UpdatedAt.size(), 20u);
  EXPECT_EQ(link.UpdatedAt.back(), 'Z');
  EXPECT_EQ(result->Entries[2].SizeBytes, 0);
}

// A relative path is refused if it starts with two dots once cleaned, which includes the name
// "..data", or if it leads through a link out of the root.
TEST_F(BrowseTest, Refusals) {
  struct Case {
    const char* relPath;
    std::string want;
  } cases[] = {
      {"..", storage::ErrOutsideUploadDir.Message()},
      {"../x", storage::ErrOutsideUploadDir.Message()},
      {"a/../../x", storage::ErrOutsideUploadDir.Message()},
      {"..data", storage::ErrOutsideUploadDir.Message()},
      {"escape", storage::ErrOutsideUploadDir.Message()},
      {"a/escape", storage::ErrOutsideUploadDir.Message()},
      {"top.zip", "failed to read directory: readdirent " + root + "/top.zip: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relPath);
    auto result = BrowseDir(storage::FileTree(root), c.relPath);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace parcelry::service
