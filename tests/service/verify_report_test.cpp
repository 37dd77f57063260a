/*
 * Writes verify reports to a scratch directory and reads them back through the cache or the
 * parser. One test follows a report the whole way, from the exact file text to answers about
 * single object versions, then changes the file under a live cache. The other two feed the parser
 * malformed text and make a write fail over an existing report.
 */
#include "service/verify_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/keys.h"
#include "support/temp_dir.h"

namespace parcelry::service {
namespace {

using parcelry::testing::TempDir;

// Binary mode keeps the bytes as written, so the exact comparison also covers the final newline. A
// file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

VerifyReport twoMarks() {
  VerifyReport report;
  report.verifiedAt = "2026-12-17T03:00:00Z";
  // Inserted in reverse of the key order the file must show. The quotes in the second key need
  // escaping, and its 19-digit time is above 2^53, so a detour through a double would change its
  // last digits.
  report.corrupt["zeta"] = MarkedObject{"invalid_digest", 5, 7};
  report.corrupt["a \"quoted\" key"] = MarkedObject{"mismatch", 10, 1765940400123456789};
  return report;
}

TEST(VerifyReportTest, WrittenReadBackAndMatchedByVersion) {
  TempDir dir;
  ASSERT_TRUE(WriteVerifyReport(dir.path(), twoMarks()));
  const std::string path = dir / ".parcelry-verify.json";
  // Keys in order, and nothing else left in the directory (no temporary).
  EXPECT_EQ(
      readAll(path),
      R"({"format":1,"verified_at":"2026-12-17T03:00:00Z","corrupt":[)"
      R"({"cache_key":"a \"quoted\" key","problem":"mismatch","size_bytes":10,"modified_ns":1765940400123456789},)"
      R"({"cache_key":"zeta","problem":"invalid_digest","size_bytes":5,"modified_ns":7}]})"
      "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  VerifyReportCache cache(dir.path());
  auto report = cache.Current();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verifiedAt, "2026-12-17T03:00:00Z");
  struct Case {
    const char* name;
    std::string key;
    storage::ObjectVersion version;
    bool want;
  } cases[] = {
      {"the version hashed", "a \"quoted\" key", {10, 1765940400123456789, 99}, true},
      {"a later access changes nothing", "zeta", {5, 7, 12345}, true},
      {"uploaded again", "zeta", {5, 8, 8}, false},
      {"another size", "zeta", {6, 7, 7}, false},
      {"not named", "other", {5, 7, 7}, false},
  };
  // Size and modification time decide: zeta is marked at 5 bytes and time 7, so {5, 7, 12345}
  // matches despite its third value, while {5, 8, 8} and {6, 7, 7} do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report->Marks(storage::Key(c.key), c.version), c.want);
  }

  // Unchanged file: the same report; a new one is read; no file, or a broken one: none.
  EXPECT_EQ(cache.Current(), report);
  ASSERT_TRUE(WriteVerifyReport(dir.path(), VerifyReport{"2026-12-18T00:00:00Z", {}}));
  auto next = cache.Current();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->verifiedAt, "2026-12-18T00:00:00Z");
  EXPECT_TRUE(next->corrupt.empty());
  dir.Write(".parcelry-verify.json", "{\"format\":1,");
  EXPECT_FALSE(cache.Current());
  std::filesystem::remove(path);
  EXPECT_FALSE(cache.Current());
}

TEST(VerifyReportTest, RefusesWhatIsNotAReport) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"not JSON", "corrupt"},
      {"not an object", "[]"},
      {"another format", R"({"format":2,"verified_at":"t","corrupt":[]})"},
      {"no time", R"({"format":1,"corrupt":[]})"},
      {"no list", R"({"format":1,"verified_at":"t"})"},
      {"an entry without its version",
       R"({"format":1,"verified_at":"t","corrupt":[{"cache_key":"k","problem":"mismatch"}]})"},
      {"a size that is text",
       R"({"format":1,"verified_at":"t","corrupt":[{"cache_key":"k","problem":"mismatch","size_bytes":"1","modified_ns":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseVerifyReport(c.text));
  }
  // A counterpart with all three members and an empty list must parse, so a parser that refuses
  // everything cannot pass.
  EXPECT_TRUE(ParseVerifyReport(R"({"format":1,"verified_at":"t","corrupt":[]})"));
}

TEST(VerifyReportTest, WriteFailureLeavesThePreviousReport) {
  TempDir dir;
  ASSERT_TRUE(WriteVerifyReport(dir.path(), twoMarks()));
  // A directory under the temporary's name makes the open fail.
  std::filesystem::create_directory(dir / (".parcelry-verify.json.tmp-" + std::to_string(::getpid())));
  auto failed = WriteVerifyReport(dir.path(), VerifyReport{"later", {}});
  ASSERT_FALSE(failed);
  // Only the start is compared, since the process id follows in the temporary's name.
  EXPECT_TRUE(failed.error().Message().starts_with("open " + dir.path() + "/.parcelry-verify.json.tmp-"))
      << failed.error().Message();
  VerifyReportCache cache(dir.path());
  auto report = cache.Current();
  ASSERT_TRUE(report);
  // Both earlier marks still being there shows that the empty report never replaced them.
  EXPECT_EQ(report->corrupt.size(), 2u);
}

}  // namespace
}  // namespace parcelry::service
