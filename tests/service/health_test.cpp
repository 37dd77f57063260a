/*
 * Checks that overlapping calls of SharedDirWalk::Get share the outcome of a single directory
 * walk, be it a result or an exception, and that a call made after a walk ended starts a new one.
 * The concurrent tests pass in a walker that spins until the other callers are waiting, so the
 * overlap is forced and not left to thread timing. That walker reads the waiter count from the
 * very object it belongs to, through a pointer that has to be set before a thread calls Get.
 */
#include "service/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace parcelry::service {
using storage::getUploadDirInfo;
using storage::UploadDirInfo;

namespace {

using testing::TempDir;

// Runs SharedDirWalk::Get on `callers` threads at once; the walker counts its walks and
// holds the first one open until every other caller waits for it, so all of them
// arrive while it runs.
struct SharedWalkRun {
  std::vector<UploadDirInfo> results;
  int walkerCalls = 0;
  uint64_t walks = 0;
};

SharedWalkRun runSharedWalk(const std::string& dir, int callers) {
  std::atomic<int> walkerCalls{0};
  SharedDirWalk* shared = nullptr;
  SharedDirWalk walk([&](const std::string& d) {
    // One caller walks and the others wait: with 16 callers the loop below ends at 15 waiters, and
    // with one it ends at once.
    ++walkerCalls;
    while (shared->waitersForTesting() < callers - 1) std::this_thread::yield();
    return getUploadDirInfo(d);
  });
  shared = &walk;
  SharedWalkRun run;
  run.results.resize(callers);
  {
    // The jthreads join at the closing brace, so results and counters are read after the last
    // write. Threads write separate elements of a vector already at full size.
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&, i] { run.results[i] = walk.Get(dir); });
  }
  run.walkerCalls = walkerCalls.load();
  run.walks = walk.walksForTesting();
  return run;
}

TEST(SharedDirWalkTest, ConcurrentCallersShareOneWalk) {
  TempDir dir;
  // Sizes cycle through 0 to 6: 285 rounds of 21 bytes plus 0+1+2+3+4 make 5,995 bytes.
  for (int i = 0; i < 2000; ++i) dir.Write("k" + std::to_string(i) + ".zip", std::string(i % 7, 'x'));
  const UploadDirInfo want = getUploadDirInfo(dir.path());
  ASSERT_EQ(want.FileCount, 2000);

  constexpr int kCallers = 16;
  SharedWalkRun run = runSharedWalk(dir.path(), kCallers);
  EXPECT_EQ(run.walkerCalls, 1);
  EXPECT_EQ(run.walks, 1u);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.results[i].Path, want.Path);
    EXPECT_EQ(run.results[i].FileCount, want.FileCount);
    EXPECT_EQ(run.results[i].SizeBytes, want.SizeBytes);
  }
}

// Nothing outlives a walk: the next call walks again and sees what changed.
TEST(SharedDirWalkTest, EachCallAfterAWalkEndedWalksAfresh) {
  TempDir dir;
  SharedDirWalk walk;
  struct Case {
    const char* name;
    std::string file;
    int64_t wantCount;
    int64_t wantSize;
  } cases[] = {
      {"empty", "", 0, 0},
      {"one object", "a.zip", 1, 4},
      {"two objects", "b.zip", 2, 8},
  };
  uint64_t walks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files stay from case to case, so the third walk sees two files of 4 bytes.
    if (!c.file.empty()) dir.Write(c.file, "data");
    UploadDirInfo got = walk.Get(dir.path());
    EXPECT_EQ(got.FileCount, c.wantCount);
    EXPECT_EQ(got.SizeBytes, c.wantSize);
    EXPECT_EQ(walk.walksForTesting(), ++walks);
  }
}

// A walk that fails fails for every caller that shared it.
TEST(SharedDirWalkTest, WalkFailureReachesEveryCaller) {
  constexpr int kCallers = 8;
  std::atomic<int> walkerCalls{0};
  SharedDirWalk* shared = nullptr;
  SharedDirWalk walk([&](const std::string&) -> UploadDirInfo {
    ++walkerCalls;
    while (shared->waitersForTesting() < kCallers - 1) std::this_thread::yield();
    throw std::runtime_error("walk failed");
  });
  shared = &walk;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        try {
          (void)walk.Get("/unused");
        } catch (const std::runtime_error& err) {
          // An exception leaving the thread function would end the process, so it is counted here.
          if (std::string(err.what()) == "walk failed") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(walkerCalls.load(), 1);
  EXPECT_EQ(failures.load(), kCallers);
}

}  // namespace
}  // namespace parcelry::service
