/*
 * Checks the disk figures and the upload directory totals on small trees built in temporary
 * directories. Each test lays out files, directories or links, calls getDiskInfo, getUploadDirInfo
 * or both, and compares paths, counts and sizes. One test changes the working directory, which the
 * whole process shares, so these tests must not run in parallel threads.
 */
#include "storage/tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace parcelry::storage {
namespace {

using testing::TempDir;

TEST(DiskTest, MissingDirectoryIsMeasuredOnItsNearestAncestor) {
  TempDir dir;
  DiskInfo info = getDiskInfo(dir / "not/yet/there");
  EXPECT_EQ(info.MountPath, dir.path());
  EXPECT_GT(info.TotalBytes, 0u);
  EXPECT_EQ(info.UsedBytes + info.FreeBytes, info.TotalBytes);
  EXPECT_EQ(info.UsedPct.back(), '%');
  // Two decimals before the percent sign: in "12.34%" the point is the fourth character from the
  // end.
  EXPECT_EQ(info.UsedPct[info.UsedPct.size() - 4], '.');

  UploadDirInfo totals = getUploadDirInfo(dir / "not/yet/there");
  EXPECT_EQ(totals.Path, dir / "not/yet/there");
  EXPECT_EQ(totals.SizeBytes, 0);
  EXPECT_EQ(totals.FileCount, 0);
}

TEST(DiskTest, RelativePathsAreReportedAbsolute) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("data/uploads");
  DiskInfo info = getDiskInfo("data/uploads");
  UploadDirInfo totals = getUploadDirInfo("data/uploads/");
  // Restored before the checks and before dir is removed, so later tests do not start in a deleted
  // directory.
  std::filesystem::current_path(old);
  EXPECT_EQ(info.MountPath, dir / "data/uploads");
  EXPECT_EQ(totals.Path, dir / "data/uploads");
}

TEST(DiskTest, WalkCountsFilesAndLinksWithoutFollowingLinks) {
  TempDir dir;
  TempDir outside;
  dir.Write("a.zip", std::string(10, 'a'));
  dir.Write("sub/b.zip", std::string(20, 'b'));
  dir.Write(".multipart-buffer/upload-1", std::string(5, 'c'));
  std::filesystem::create_directories(dir / "empty");
  std::string big = outside.Write("big.zip", std::string(100000, 'x'));
  std::filesystem::create_symlink(big, dir / "link.zip");
  std::filesystem::create_directory_symlink(outside.path(), dir / "linkdir");

  UploadDirInfo totals = getUploadDirInfo(dir.path());
  // A link's own size is the length of its target path, so the 100,000 bytes behind link.zip must
  // not appear.
  const int64_t linkSizes = static_cast<int64_t>(big.size() + outside.path().size());
  // Three files and two links; directories, empty or not, are not counted.
  EXPECT_EQ(totals.FileCount, 5);
  EXPECT_EQ(totals.SizeBytes, 10 + 20 + 5 + linkSizes);

  EXPECT_EQ(getUploadDirInfo(TempDir().path()).FileCount, 0);
}

TEST(DiskTest, UploadDirThatIsALinkCountsAsOneEntry) {
  TempDir dir;
  dir.Write("target/a.zip", "abc");
  std::filesystem::create_directory_symlink(dir / "target", dir / "uploads");
  UploadDirInfo totals = getUploadDirInfo(dir / "uploads");
  EXPECT_EQ(totals.FileCount, 1);
  // The size of the link itself, not the three bytes of a.zip behind it.
  EXPECT_EQ(totals.SizeBytes, static_cast<int64_t>((dir / "target").size()));
  EXPECT_EQ(getDiskInfo(dir / "uploads").MountPath, dir / "uploads");
}

}  // namespace
}  // namespace parcelry::storage
