// The object index (scans reconciled with what happened meanwhile, pages of the
// archives listing) and the capacity keeper's decisions: which objects eviction takes,
// what it logs, and when an upload is refused.
#include "service/capacity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "service/object_index.h"
#include "service/parcelry.h"
#include "support/keys.h"
#include "support/local_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace parcelry::service {
namespace {

using storage::Key;
using storage::ListedObject;
using storage::ObjectVersion;
using testing::LogCapture;
using testing::TempDir;

constexpr int64_t kSecond = 1'000'000'000;

ObjectVersion version(int64_t size, int64_t modifiedSec, int64_t accessedSec = 0) {
  return ObjectVersion{size, modifiedSec * kSecond, accessedSec * kSecond};
}

std::vector<std::string> keysOf(const std::vector<ListedObject>& objects) {
  std::vector<std::string> keys;
  for (const auto& object : objects) keys.push_back(object.key.str());
  return keys;
}

TEST(ObjectIndexTest, ScanKeepsWhatChangedWhileItListed) {
  ObjectIndex index;
  index.Put(Key("before-any-scan"), version(1, 1));
  EXPECT_EQ(index.totals().objects, 0) << "an index never scanned records nothing";

  index.BeginScan();
  index.Put(Key("uploaded-meanwhile"), version(10, 5));
  index.Put(Key("listed-and-replaced"), version(20, 6));
  index.Remove(Key("listed-and-removed"));
  index.FinishScan({{Key("listed"), version(1, 1)},
                    {Key("listed-and-replaced"), version(2, 2)},
                    {Key("listed-and-removed"), version(3, 3)}});
  EXPECT_TRUE(index.ready());
  EXPECT_EQ(index.totals().objects, 3);
  EXPECT_EQ(index.totals().bytes, 31);

  // The next scan is the truth again for everything this process left alone.
  index.BeginScan();
  index.FinishScan({{Key("listed"), version(1, 1)}});
  EXPECT_EQ(keysOf(index.Snapshot()), std::vector<std::string>{"listed"});
  EXPECT_EQ(index.totals().bytes, 1);

  // Downloads move a version's last use; a download of a replaced version does not.
  index.Touch(Key("listed"), version(1, 1, 50));
  index.Touch(Key("listed"), version(1, 2, 60));
  EXPECT_EQ(index.Snapshot()[0].version, version(1, 1, 50));
  index.RemoveVersion(Key("listed"), version(1, 1));
  EXPECT_EQ(index.totals().objects, 1) << "another version stays";
  index.RemoveVersion(Key("listed"), version(1, 1, 50));
  EXPECT_EQ(index.totals().objects, 0);
}

TEST(ObjectIndexTest, PagesFilterAndSort) {
  ObjectIndex index;
  index.BeginScan();
  index.FinishScan({{Key("alpha"), version(30, 3, 9)},
                    {Key("Beta"), version(10, 1, 1)},
                    {Key("gamma-ALPHA"), version(20, 2, 0)},
                    {Key("delta"), version(20, 4, 4)}});
  struct Case {
    const char* sort;
    std::string filter;
    int64_t offset, limit;
    int64_t matched;
    std::vector<std::string> keys;
  } cases[] = {
      {"", "", 0, 100, 4, {"Beta", "alpha", "delta", "gamma-ALPHA"}},
      {"-cache_key", "", 0, 2, 4, {"gamma-ALPHA", "delta"}},
      {"size_bytes", "", 0, 100, 4, {"Beta", "delta", "gamma-ALPHA", "alpha"}},  // ties by key
      {"-size_bytes", "", 1, 2, 4, {"gamma-ALPHA", "delta"}},
      {"updated_at", "", 0, 100, 4, {"Beta", "gamma-ALPHA", "alpha", "delta"}},
      {"-last_access", "", 0, 100, 4, {"alpha", "delta", "gamma-ALPHA", "Beta"}},  // upload counts as use
      {"", "alpha", 0, 100, 2, {"alpha", "gamma-ALPHA"}},                          // any ASCII case
      {"", "BET", 0, 100, 1, {"Beta"}},
      {"", "none", 0, 100, 0, {}},
      {"", "", 3, 100, 4, {"gamma-ALPHA"}},
      {"", "", 9, 100, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " q=" + c.filter + " offset=" + std::to_string(c.offset));
    ObjectQuery query{.offset = c.offset, .limit = c.limit, .filter = c.filter};
    ASSERT_TRUE(ParseObjectSort(c.sort, query));
    auto page = index.Query(query);
    EXPECT_EQ(page.matched, c.matched);
    EXPECT_EQ(page.totalBytes, 80);
    EXPECT_EQ(keysOf(page.objects), c.keys);
  }
  ObjectQuery query;
  for (const char* bad : {"-", "size", "cache_key ", "--size_bytes", "+updated_at"}) {
    EXPECT_FALSE(ParseObjectSort(bad, query)) << bad;
  }
}

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp / "uploads"; }

  // A service over `dir` with `limits`.
  void start(CapacityLimits limits) { svc = testing::NewLocalService(dir, logs.logger(), limits); }

  // Stores `key` with `size` bytes, its last use `ageSec` seconds ago.
  void stored(const std::string& key, size_t size, int64_t ageSec) {
    tmp.Write("uploads/" + key + ".zip", std::string(size, 'x'));
    const time_t when = ::time(nullptr) - ageSec;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + key + ".zip").c_str(), times, 0), 0);
  }

  std::vector<nlohmann::json> evictions() {
    std::vector<nlohmann::json> out;
    for (const auto& line : logs.Lines()) {
      auto record = nlohmann::json::parse(line);
      if (record["msg"] == "object evicted") out.push_back(record);
    }
    return out;
  }

  TempDir tmp;
  std::string dir;
  LogCapture logs;
  BackgroundContext ctx;
  std::unique_ptr<ParcelryService> svc;
};

TEST_F(CapacityTest, UploadPastTheCapEvictsOldestFirstDownToNinetyPercent) {
  stored("oldest", 400, 300);
  stored("older", 300, 200);
  stored("recent", 200, 100);
  start(CapacityLimits{.maxSizeBytes = 1000, .rescanInterval = std::chrono::hours(1)});
  auto& keeper = svc->capacityForTesting();
  keeper.Rescan();
  EXPECT_TRUE(evictions().empty()) << "900 bytes are within the cap";

  // 1,200 bytes: "oldest" goes (800 left, under 900); the new object never goes.
  StringReader archive(std::string(300, 'n'));
  ASSERT_TRUE(svc->Upload(ctx, archive, "a.zip", Key("new")));
  auto evicted = evictions();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["cache_key"], "oldest");
  EXPECT_EQ(evicted[0]["size_bytes"], 400);
  EXPECT_EQ(evicted[0]["reason"], "size");
  EXPECT_FALSE(std::filesystem::exists(dir + "/oldest.zip"));
  EXPECT_EQ(keeper.index().totals().bytes, 800);

  // An archive larger than the cap streams up to it, then fails; nothing is stored.
  StringReader large(std::string(1001, 'L'));
  auto refused = svc->Upload(ctx, large, "a.zip", Key("large"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrArchiveTooLarge)) << refused.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir + "/large.zip.tmp"));
  EXPECT_EQ(svc->AdmitUpload(1001).error().Message(), ErrArchiveTooLarge.Message());
  EXPECT_TRUE(svc->AdmitUpload(1000));
  EXPECT_TRUE(svc->AdmitUpload(-1));
}

TEST_F(CapacityTest, FreeSpaceFloorEvictsOnlyWhenThatMakesRoom) {
  stored("oldest", 400, 300);
  stored("recent", 200, 100);
  int64_t free = 1000;
  start({});
  auto keeper = std::make_unique<Capacity>(CapacityLimits{.minFreeBytes = 1000}, dir, logs.logger(),
                                           *svc->backendForTesting(), [&] { return free; });
  keeper->Rescan();

  EXPECT_TRUE(keeper->Admit(-1)) << "1,000 bytes free meet the floor";
  // 700 more are needed and 600 are stored: nothing is evicted for nothing.
  EXPECT_EQ(keeper->Admit(700).error().Message(), ErrInsufficientStorage.Message());
  EXPECT_TRUE(evictions().empty());
  // 300 more: the oldest object makes room.
  EXPECT_TRUE(keeper->Admit(300));
  auto evicted = evictions();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["cache_key"], "oldest");
  EXPECT_EQ(evicted[0]["reason"], "size");
  EXPECT_TRUE(std::filesystem::exists(dir + "/recent.zip"));
}

// Lengths near the top of the int64_t range need more than any file system has: they
// are refused, never wrapped into a negative need that every file system meets.
TEST_F(CapacityTest, LengthsNearTheTopOfTheRangeAreRefused) {
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kTiB = int64_t{1} << 40;
  start({});
  struct Case {
    const char* name;
    CapacityLimits limits;
    std::function<Result<>(Capacity&)> admit;
    const Error* want;  // nullptr: admitted
  } cases[] = {
      {"declared length at the top, a floor of one byte",
       {.minFreeBytes = 1},
       [](Capacity& c) { return c.Admit(kMax); },
       &ErrInsufficientStorage},
      {"declared length near the top, a floor of 1 MiB",
       {.minFreeBytes = 1 << 20},
       [](Capacity& c) { return c.Admit(kMax - 1000); },
       &ErrInsufficientStorage},
      {"a length that fits is still admitted",
       {.minFreeBytes = 1 << 20},
       [](Capacity& c) { return c.Admit(kTiB - (1 << 20)); },
       nullptr},
      {"declared length at the top, the largest cap",
       {.maxSizeBytes = kMax},
       [](Capacity& c) { return c.Admit(kMax); },
       nullptr},
      {"buffer growing past the top, a cap just below it",
       {.maxSizeBytes = kMax - 1},
       [](Capacity& c) { return c.AdmitBuffered(kMax - 10, 1 << 20); },
       &ErrArchiveTooLarge},
      {"buffer growing past the top, a floor of one byte",
       {.minFreeBytes = 1},
       [](Capacity& c) { return c.AdmitBuffered(kMax - 10, kMax); },
       &ErrInsufficientStorage},
      {"buffer growing to the cap",
       {.maxSizeBytes = 1000},
       [](Capacity& c) { return c.AdmitBuffered(999, 1); },
       nullptr},
      {"buffer growing past the cap",
       {.maxSizeBytes = 1000},
       [](Capacity& c) { return c.AdmitBuffered(999, 2); },
       &ErrArchiveTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tebibyte free, and nothing stored that eviction could free.
    Capacity keeper(c.limits, dir, logs.logger(), *svc->backendForTesting(),
                    [] { return std::optional<int64_t>(kTiB); });
    auto got = c.admit(keeper);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Message();
    }
  }
  EXPECT_TRUE(evictions().empty());
}

// An age limit whose nanoseconds pass the int64_t range reaches back before every last
// use: a fresh object stays (it was once evicted a second after its upload).
TEST_F(CapacityTest, AgeLimitBeyondTheClockEvictsNothing) {
  stored("fresh", 10, 1);
  start(CapacityLimits{.maxUnusedDays = 200000, .rescanInterval = std::chrono::hours(1)});
  svc->capacityForTesting().Rescan();
  EXPECT_TRUE(evictions().empty());
  EXPECT_TRUE(std::filesystem::exists(dir + "/fresh.zip"));
}

// A download cut short has read its object without completing: the kernel moved the
// file's access time (a relatime mount does for the first read after a write) and only a
// completed download tells the index. The object is still the content the index knows:
// the floor weighs it at its new last use and evicts it in the same pass when it is
// needed, instead of refusing the upload and leaving it to a retry.
TEST_F(CapacityTest, FreeSpaceFloorEvictsObjectsReadByDownloadsCutShort) {
  struct Object {
    std::string key;
    size_t size;
    int64_t ageSec;
  };
  struct Case {
    const char* name;
    std::vector<Object> objects;           // "cut" is then read 10 seconds ago
    int64_t declared;                      // 500 bytes are free, the floor is 1,000
    std::vector<std::string> wantEvicted;  // in this order
  } cases[] = {
      {"the only object", {{"cut", 1000, 300}}, 0, {"cut"}},
      {"an object unused for longer goes first", {{"cut", 600, 300}, {"untouched", 600, 200}}, 0, {"untouched"}},
      {"both when both are needed", {{"cut", 600, 300}, {"untouched", 600, 200}}, 600, {"untouched", "cut"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir = tmp / ("uploads-" + std::to_string(round++));
    std::filesystem::create_directories(dir);
    for (const auto& object : c.objects) {
      const std::string path = dir + "/" + object.key + ".zip";
      { std::ofstream(path) << std::string(object.size, 'x'); }
      const time_t when = ::time(nullptr) - object.ageSec;
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    start({});
    auto keeper = std::make_unique<Capacity>(CapacityLimits{.minFreeBytes = 1000}, dir, logs.logger(),
                                             *svc->backendForTesting(), [] { return int64_t{500}; });
    keeper->Rescan();

    // The client reads a little and leaves: no DownloadCompleted. Whether or not this
    // mount records reads, the access time moves as a relatime mount moves it.
    {
      auto file = svc->Download(ctx, Key("cut"));
      ASSERT_TRUE(file);
      char head[16];
      ASSERT_TRUE((*file)->Read(std::span<char>(head, sizeof head)));
    }
    const struct timespec readNow[2] = {{::time(nullptr) - 10, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/cut.zip").c_str(), readNow, 0), 0);

    const size_t before = evictions().size();
    auto admitted = keeper->Admit(c.declared);
    EXPECT_TRUE(admitted) << admitted.error().Message();
    std::vector<std::string> evicted;
    for (size_t i = before; i < evictions().size(); ++i) evicted.push_back(evictions()[i]["cache_key"]);
    EXPECT_EQ(evicted, c.wantEvicted);
    for (const auto& key : c.wantEvicted) EXPECT_FALSE(std::filesystem::exists(dir + "/" + key + ".zip")) << key;
    keeper.reset();
    svc.reset();
  }
}

// Uploads, downloads and deletions on several threads while scans run: every upload and
// download works, and once things settle the index is what the directory holds, under
// the cap.
TEST_F(CapacityTest, IndexStaysTrueUnderConcurrentUseAndScans) {
  start(CapacityLimits{.maxSizeBytes = 20'000, .rescanInterval = std::chrono::hours(1)});
  auto& keeper = svc->capacityForTesting();
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  std::thread scanner([&] {
    while (running) keeper.Rescan();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string((t * 7 + i) % 40);
        StringReader archive(std::string(1000, static_cast<char>('a' + t)));
        if (!svc->Upload(ctx, archive, "a.zip", Key(key))) ++failures;
        if (auto file = svc->Download(ctx, Key("k" + std::to_string(i % 40)))) svc->DownloadCompleted(Key(key), **file);
        if (i % 10 == 0) (void)svc->DeleteFile(ctx, Key("k" + std::to_string((i + t) % 40)));
      }
    });
  }
  for (auto& w : workers) w.join();
  running = false;
  scanner.join();
  EXPECT_EQ(failures, 0);

  keeper.Rescan();
  int64_t onDisk = 0, files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".zip") continue;
    onDisk += static_cast<int64_t>(entry.file_size());
    ++files;
  }
  EXPECT_LE(onDisk, 20'000);
  EXPECT_EQ(keeper.index().totals().bytes, onDisk);
  EXPECT_EQ(keeper.index().totals().objects, files);
}

}  // namespace
}  // namespace parcelry::service
