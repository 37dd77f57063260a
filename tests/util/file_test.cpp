/*
 * Checks atomic file replacement and the creation of uniquely named files against a real file
 * system. Each scenario works in its own TempDir, so the directory listing shows exactly what a
 * call left behind. Success must leave the target alone in the directory. Failure must leave the
 * old content and no temporary file, whichever way the temporary is named.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace parcelry {
namespace {

using parcelry::testing::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hidden names are listed too, which matters because the per-process temporary starts with a dot.
// Subdirectories are not entered.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  // umask(2) gives the current mask only in exchange for a new one, so it is set to 0 and put back
  // at once. The mask belongs to the whole process: a file created by another thread between the
  // two calls would get unmasked permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(WriteFileAtomicallyTest, ReplacesTheContentWhole) {
  struct Case {
    const char* name;
    AtomicWriteOptions options;
    bool existing;    // a file with other content and mode 0640 is there first
    mode_t wantMode;  // before the umask when the file is new
  } cases[] = {
      {"new file, fresh temporary", {.mode = 0600}, false, 0600},
      {"new file, per-process temporary", {.mode = 0644, .tempNaming = TempNaming::kPerProcess}, false, 0644},
      {"existing file, mode kept", {.mode = 0600, .keepExisting = true}, true, 0640},
      {"existing file, mode replaced", {.mode = 0644, .tempNaming = TempNaming::kPerProcess}, true, 0644},
  };
  const mode_t umask = currentUmask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "settings.yaml";
    if (c.existing) {
      dir.Write("settings.yaml", std::string(100, 'o'));
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    ASSERT_TRUE(WriteFileAtomically(file, "new content\n", c.options));
    EXPECT_EQ(contentOf(file), "new content\n");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.yaml"});
    // A kept mode was set by chmod, which ignores the umask, so 0640 must come back exactly. Every
    // other mode passes through the umask: 0644 under a umask of 027 becomes 0640.
    EXPECT_EQ(modeOf(file), c.existing && c.options.keepExisting ? c.wantMode : c.wantMode & ~umask);
  }
}

TEST(WriteFileAtomicallyTest, ALinkIsKeptOnlyWhenAsked) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "replaced");
    TempDir dir;
    const std::string target = dir.Write("real.yaml", "old\n");
    const std::string link = dir / "link.yaml";
    // The link's text is relative and is resolved from the link's own directory, so it reaches
    // `target` wherever the temporary directory is.
    ASSERT_EQ(::symlink("real.yaml", link.c_str()), 0);
    ASSERT_TRUE(WriteFileAtomically(link, "new\n", {.keepExisting = keep}));
    // With keepExisting the write goes through the link and changes real.yaml. Without it the link
    // itself is replaced by a regular file, and real.yaml keeps its old content.
    EXPECT_EQ(fs::is_symlink(link), keep);
    EXPECT_EQ(contentOf(link), "new\n");
    EXPECT_EQ(contentOf(target), keep ? "new\n" : "old\n");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"link.yaml", "real.yaml"}));
  }
}

// Each failure leaves the target as it was and no temporary file behind.
TEST(WriteFileAtomicallyTest, FailureLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string target;  // relative to the directory
    std::string wantPrefix;
    int wantErrno;
  } cases[] = {
      // rename(2) will not put a file in a directory's place.
      {"target is a directory", [](const TempDir& dir) { fs::create_directory(dir / "report.json"); }, "report.json",
       "rename ", EISDIR},
      {"directory missing", [](const TempDir&) {}, "missing/report.json", "open ", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases fail at different steps: a missing directory stops the opening of the
    // temporary, while a directory as target is noticed only at the rename, when a written
    // temporary already exists and has to be removed.
    for (TempNaming naming : {TempNaming::kFresh, TempNaming::kPerProcess}) {
      TempDir dir;
      c.arrange(dir);
      const auto before = namesIn(dir.path());
      auto written = WriteFileAtomically(dir / c.target, "data", {.tempNaming = naming});
      ASSERT_FALSE(written);
      // Only the operation and the directory are compared, because a fresh temporary's name
      // differs from run to run.
      EXPECT_TRUE(written.error().Message().starts_with(c.wantPrefix + dir.path() + "/")) << written.error().Message();
      EXPECT_EQ(ErrnoOf(written.error()), c.wantErrno);
      EXPECT_EQ(namesIn(dir.path()), before);
    }
  }
}

TEST(WriteFileAtomicallyTest, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const std::string file = dir.Write("report.json", "old\n");
  // Writes past 16 bytes fail with EFBIG.
  std::optional<testing::FileSizeLimit> limit(std::in_place, 16);
  // Without the limit in force the 64 bytes would be written and the test would prove nothing. The
  // optional lets reset() end the limit before the checks run.
  ASSERT_TRUE(limit->set());
  auto written = WriteFileAtomically(file, std::string(64, 'n'), {.tempNaming = TempNaming::kPerProcess});
  limit.reset();

  ASSERT_FALSE(written);
  // The per-process name is built from the pid, so here the whole message can be predicted.
  EXPECT_EQ(written.error().Message(),
            "write " + dir.path() + "/.report.json.tmp-" + std::to_string(::getpid()) + ": file too large");
  EXPECT_EQ(contentOf(file), "old\n");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"report.json"});
}

TEST(CreateFreshFileTest, CreatesDistinctNamesUnderThePrefix) {
  TempDir dir;
  auto dirFd = UniqueFd::Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dirFd);
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    // The second argument is opened relative to the descriptor, while the third only forms the
    // path that is reported. Both lead to the same file here, so made->path can be checked on
    // disk.
    auto made = CreateFreshFile(dirFd->get(), "probe-", dir.path() + "/probe-", O_RDWR, 0600);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE(made->fd);
    const std::string digits = made->path.substr(dir.path().size() + std::string("/probe-").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << digits;
    EXPECT_TRUE(fs::is_regular_file(made->path));
    paths.insert(made->path);
  }
  // A repeated name would collapse in the set and leave fewer than 20.
  EXPECT_EQ(paths.size(), 20u);

  // The opened and the shown prefix differ on purpose: the error must carry the shown one.
  auto missing = CreateFreshFile(AT_FDCWD, dir / "none/x-", "shown/x-", O_RDWR, 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open shown/x-")) << missing.error().Message();
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

}  // namespace
}  // namespace parcelry
