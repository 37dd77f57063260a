/*
 * Plants intact and damaged objects as real files, runs the verification pass over them through a
 * local backend, and checks the findings, the summary and what stays on disk. The pass hands each
 * problem to a callback, and a repair is tied to the version that was hashed. Two tests therefore
 * step in between: one holds an upload open during the pass, the other changes the file after the
 * check and before the repair. The JSON test builds its findings by hand and needs no store.
 */
#include "service/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/local.h"
#include "support/cancel_context.h"
#include "support/keys.h"
#include "support/planted_objects.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace parcelry::service {
namespace {

namespace fs = std::filesystem;
using parcelry::testing::CancelContext;
using parcelry::testing::PlantObject;
using parcelry::testing::Sha256Hex;
using parcelry::testing::SupportsUserXattrs;
using parcelry::testing::TempDir;
using storage::ObjectCondition;

// Sorted because a directory iterator gives its entries in no specified order, while the tests
// compare whole lists.
std::vector<std::string> objectNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct PassResult {
  Result<VerifySummary> summary;
  std::vector<VerifyFinding> findings;
};

// The callback copies each finding as it is reported, so their order is kept for the tests. If the
// pass fails, the summary holds the error and the findings are those reported until then.
PassResult verify(storage::LocalBackend& backend, bool repair) {
  std::vector<VerifyFinding> findings;
  auto summary = VerifyObjects(backend, VerifyOptions{.repair = repair},
                               [&](const VerifyFinding& finding) { findings.push_back(finding); });
  return PassResult{std::move(summary), std::move(findings)};
}

class VerifyObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so file systems without these
    // attributes give a skipped test and not a failed one.
    if (!SupportsUserXattrs(dir_.path())) GTEST_SKIP() << "no user extended attributes on " << dir_.path();
  }
  TempDir dir_;
};

// One store with every kind of object, checked with and without repair: the findings,
// the summary, and which files are left.
TEST_F(VerifyObjectsTest, ReportsEveryProblemAndRepairsOnlyMismatches) {
  const std::string good = "PK intact archive";
  const std::string flipped = "PK flipped archive";
  const std::string truncated = "PK truncated archive";
  struct Case {
    const char* name;
    bool repair;
    std::map<std::string, bool> wantRemoved;  // per mismatched key; empty without repair
    int64_t wantRemovedCount;
    std::vector<std::string> wantLeft;
  };
  const Case cases[] = {
      {"report only", false, {}, 0, {"a-good.zip", "b-flipped.zip", "c-truncated.zip", "d-nodigest.zip", "e-bad.zip"}},
      {"repair", true, {{"b-flipped", true}, {"c-truncated", true}}, 2, {"a-good.zip", "d-nodigest.zip", "e-bad.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PlantObject(dir.path(), "a-good", good, Sha256Hex(good));
    std::string damaged = flipped;
    // Flips the lowest bit of the fourth byte, turning "f" into "g". The length stays the same, so
    // a comparison of sizes would miss this damage and only the digest shows it.
    damaged[3] ^= 0x01;
    PlantObject(dir.path(), "b-flipped", damaged, Sha256Hex(flipped));
    // Keeps just "PK tr", with the digest of the full text.
    PlantObject(dir.path(), "c-truncated", truncated.substr(0, 5), Sha256Hex(truncated));
    PlantObject(dir.path(), "d-nodigest", good, std::nullopt);
    // This has the 64 characters of a SHA-256 in hex, but X is no hex digit, so the content is
    // intact and the stored digest is what is unusable.
    PlantObject(dir.path(), "e-bad", good, std::string(64, 'X'));
    std::ofstream(dir / "x.zip.tmp") << "an upload's temporary file is not an object";
    auto backend = storage::OpenLocalBackend(dir.path());

    PassResult run = verify(*backend, c.repair);
    ASSERT_TRUE(run.summary) << run.summary.error().Message();
    EXPECT_EQ(run.summary->checked, 5);
    EXPECT_EQ(run.summary->ok, 1);
    // The two mismatches and the invalid digest count as corrupt, the missing digest does not: 1
    // ok + 3 corrupt + 1 missing makes the 5 checked. The invalid digest also has its own counter,
    // so adding up all counters would count it twice.
    EXPECT_EQ(run.summary->corrupt, 3);
    EXPECT_EQ(run.summary->missingDigest, 1);
    EXPECT_EQ(run.summary->invalidDigest, 1);
    EXPECT_EQ(run.summary->unreadable, 0);
    EXPECT_EQ(run.summary->removed, c.wantRemovedCount);
    EXPECT_TRUE(FoundCorruption(*run.summary));

    // The intact object yields no finding. This has to stop the test on a mismatch, because the
    // loop below uses the same index for wantFindings, which has four entries.
    ASSERT_EQ(run.findings.size(), 4u);
    const std::pair<const char*, ObjectCondition> wantFindings[] = {{"b-flipped", ObjectCondition::kMismatch},
                                                                    {"c-truncated", ObjectCondition::kMismatch},
                                                                    {"d-nodigest", ObjectCondition::kMissingDigest},
                                                                    {"e-bad", ObjectCondition::kInvalidDigest}};
    for (size_t i = 0; i < run.findings.size(); ++i) {
      const auto& finding = run.findings[i];
      SCOPED_TRACE(finding.key.str());
      EXPECT_EQ(finding.key.str(), wantFindings[i].first);
      EXPECT_EQ(finding.check.condition, wantFindings[i].second);
      // Without repair the map is empty, so each finding must carry no repair result at all. With
      // repair, the objects with a missing or invalid digest still take the else branch: no
      // removal is even tried for them.
      if (auto it = c.wantRemoved.find(finding.key.str()); it != c.wantRemoved.end()) {
        ASSERT_TRUE(finding.repair.has_value());
        EXPECT_EQ(finding.repair->removed, it->second);
      } else {
        EXPECT_FALSE(finding.repair.has_value());
      }
    }
    // Findings arrive in key order, as the loop has just checked, so the first is b-flipped. Its
    // stored digest is that of the undamaged text, its actual one that of the bytes on disk.
    EXPECT_EQ(run.findings[0].check.storedSha256, Sha256Hex(flipped));
    EXPECT_EQ(run.findings[0].check.actualSha256, Sha256Hex(damaged));

    std::vector<std::string> left = c.wantLeft;
    // The temporary file must outlast the repair too. Its name sorts after the others, so
    // appending it keeps the wanted list in order.
    left.push_back("x.zip.tmp");
    EXPECT_EQ(objectNames(dir.path()), left);
  }
}

TEST_F(VerifyObjectsTest, AnIntactStoreFindsNothing) {
  PlantObject(dir_.path(), "one", "first", Sha256Hex("first"));
  PlantObject(dir_.path(), "two", "second", Sha256Hex("second"));
  auto backend = storage::OpenLocalBackend(dir_.path());
  // Repair is on, so the zero for removed means that nothing needed it, not that it was switched
  // off.
  PassResult run = verify(*backend, true);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.findings.empty());
  EXPECT_EQ(SummaryJSON(*run.summary),
            R"({"checked":2,"ok":2,"corrupt":0,"missing_digest":0,"invalid_digest":0,"unreadable":0,"removed":0})");
  EXPECT_FALSE(FoundCorruption(*run.summary));
}

// A reader that blocks until released, so an upload holds its key's locks meanwhile.
class BlockingReader final : public Reader {
 public:
  explicit BlockingReader(std::shared_future<void> release) : release_(std::move(release)) {}
  Result<size_t> Read(std::span<char>) override {
    release_.wait();
    // Zero bytes means the end of the stream, so once released the upload finishes with empty
    // content.
    return 0;
  }

 private:
  std::shared_future<void> release_;
};

// A damaged object whose key is being uploaded is left to the upload, which replaces it.
TEST_F(VerifyObjectsTest, RepairLeavesAnObjectBeingUploaded) {
  std::string damaged = "PK archive";
  PlantObject(dir_.path(), "k", damaged + "!", Sha256Hex(damaged));
  auto backend = storage::OpenLocalBackend(dir_.path());
  std::promise<void> release;
  BlockingReader reader(release.get_future().share());
  CancelContext ctx;
  std::thread upload([&] { (void)backend->Upload(ctx, storage::Key("k"), reader); });
  // Waits until the upload is using the key's lock. Without this the pass could get there first,
  // find the key free and remove the object, and the result would depend on thread timing.
  while (backend->lockUsersForTesting(storage::Key("k")) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  PassResult run = verify(*backend, true);
  // Has to come after the pass, which needs the key still held, and before the join, which would
  // otherwise wait for a reader that never returns.
  release.set_value();
  upload.join();
  ASSERT_TRUE(run.summary);
  ASSERT_EQ(run.findings.size(), 1u);
  ASSERT_TRUE(run.findings[0].repair.has_value());
  EXPECT_FALSE(run.findings[0].repair->removed);
  EXPECT_EQ(run.findings[0].repair->reason, "busy");
  EXPECT_EQ(run.summary->removed, 0);
  // Being busy does not hide the damage: the object still counts as corrupt although nothing was
  // removed.
  EXPECT_TRUE(FoundCorruption(*run.summary));
}

// What happens to the object between the check and the repair decides whether the
// repair removes it: only the very version that was hashed is removed.
TEST_F(VerifyObjectsTest, RepairRemovesOnlyTheVersionThatWasHashed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    bool wantRemoved;
    const char* wantReason;
    bool wantFileLeft;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true, "", false},
      {"replaced by an upload",
       [](const std::string& path) {
         // Written beside the object and then renamed over it, so the path switches to a different
         // file in one step.
         std::ofstream(path + ".new") << "a fresh, different archive";
         fs::rename(path + ".new", path);
       },
       false, "changed", true},
      {"downloaded (access time set)",
       [](const std::string& path) {
         // The first entry sets the access time to now and UTIME_OMIT leaves the modification time
         // alone. Size and content stay the same too, yet the repair must treat the version as
         // changed and keep the file.
         const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
         // A failed assertion here leaves only the lambda; the case itself goes on and reports its
         // own failures.
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       false, "changed", true},
      {"removed", [](const std::string& path) { fs::remove(path); }, false, "gone", false},
  };
  auto backend = storage::OpenLocalBackend(dir_.path());
  const std::string path = dir_ / "k.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlantObject(dir_.path(), "k", "PK damaged", Sha256Hex("PK original"));
    // Old times, so that the changes above are seen whatever the clock's resolution.
    const struct timespec old[2] = {{1'000'000, 0}, {2'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    auto listed = backend->ListObjects();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The check carries the version it hashed, and that version is what the repair below compares
    // with the file after the change in between.
    storage::ObjectCheck check = backend->Verify(listed->front());
    ASSERT_EQ(check.condition, ObjectCondition::kMismatch);

    c.meanwhile(path);
    RepairResult repaired = RepairObject(*backend, storage::Key("k"), check.version);
    EXPECT_EQ(repaired.removed, c.wantRemoved);
    EXPECT_EQ(repaired.reason, c.wantReason);
    // An object that has changed or gone is an ordinary outcome with a reason, not an error.
    EXPECT_FALSE(repaired.error.has_value());
    EXPECT_EQ(fs::exists(path), c.wantFileLeft);
    // The backend and directory are shared by all cases, so the path is cleared for the next one,
    // which expects exactly one listed object. Removing a file that is already gone does no harm
    // here: it just returns false.
    fs::remove(path);
  }
}

// Stands outside the fixture because it plants no object and so needs no extended attributes.
TEST(VerifyObjectsListingTest, AMissingUploadDirectoryFails) {
  TempDir dir;
  auto backend = storage::OpenLocalBackend(dir / "absent");
  PassResult run = verify(*backend, false);
  ASSERT_FALSE(run.summary);
  EXPECT_EQ(run.summary.error().Message(), "storage: failed to list upload directory \"" + (dir / "absent") +
                                               "\": open " + (dir / "absent") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "absent"));  // examining a store creates nothing
}

TEST(FindingJSONTest, OneLinePerProblem) {
  const std::string stored(64, 'a');
  const std::string actual(64, 'b');
  // Fills just the fields common to all problems; digests, errors and repair results are added per
  // case, so the JSON shows which of them appear when set.
  auto finding = [](std::string key, ObjectCondition condition, int64_t size) {
    VerifyFinding f{storage::Key(key), {}, std::nullopt};
    f.check.condition = condition;
    f.check.version.sizeBytes = size;
    return f;
  };
  VerifyFinding mismatch = finding("k", ObjectCondition::kMismatch, 123);
  mismatch.check.storedSha256 = stored;
  mismatch.check.actualSha256 = actual;
  // This and the next two copy the mismatch, so their lines may differ only in what follows the
  // digests.
  VerifyFinding repaired = mismatch;
  repaired.repair = RepairResult{.removed = true, .reason = {}, .error = {}};
  VerifyFinding kept = mismatch;
  kept.repair = RepairResult{.removed = false, .reason = "changed", .error = {}};
  VerifyFinding failed = mismatch;
  failed.repair = RepairResult{.removed = false, .reason = "error", .error = Error::New("storage: no room")};
  // The angle brackets must come out as they are, both in the key and in the error text, and not
  // as escapes.
  VerifyFinding unreadable = finding("u<1>", ObjectCondition::kUnreadable, 7);
  unreadable.check.error = Error::New("open /d/u<1>.zip: permission denied");

  struct Case {
    const char* name;
    VerifyFinding finding;
    std::string want;
  };
  // The digest part shared by the four mismatch lines, stored before actual. It has no comma or
  // brace at its end, so each case can close the object or go on with the repair members.
  const std::string shas = R"("stored_sha256":")" + stored + R"(","actual_sha256":")" + actual + "\"";
  const Case cases[] = {
      {"mismatch", mismatch,
       R"({"cache_key":"k","object_path":"k.zip","problem":"mismatch","size_bytes":123,)" + shas + "}"},
      {"mismatch removed", repaired,
       R"({"cache_key":"k","object_path":"k.zip","problem":"mismatch","size_bytes":123,)" + shas +
           R"(,"removed":true})"},
      {"mismatch kept", kept,
       R"({"cache_key":"k","object_path":"k.zip","problem":"mismatch","size_bytes":123,)" + shas +
           R"(,"removed":false,"reason":"changed"})"},
      {"repair failed", failed,
       R"({"cache_key":"k","object_path":"k.zip","problem":"mismatch","size_bytes":123,)" + shas +
           R"(,"removed":false,"reason":"error","error":"storage: no room"})"},
      {"missing digest", finding("m", ObjectCondition::kMissingDigest, 0),
       R"({"cache_key":"m","object_path":"m.zip","problem":"missing_digest","size_bytes":0})"},
      {"invalid digest", finding("i", ObjectCondition::kInvalidDigest, 5),
       R"({"cache_key":"i","object_path":"i.zip","problem":"invalid_digest","size_bytes":5})"},
      {"unreadable", unreadable,
       R"({"cache_key":"u<1>","object_path":"u<1>.zip","problem":"unreadable","size_bytes":7,"error":"open /d/u<1>.zip: permission denied"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingJSON(c.finding), c.want);
  }
}

}  // namespace
}  // namespace parcelry::service
