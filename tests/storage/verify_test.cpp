/*
 * Tests how a stored archive is checked against the SHA-256 digest recorded in a user extended
 * attribute. The tests plant k.zip in a temporary directory, with or without an attribute, and
 * then either read the digest through an open descriptor or run CheckObject through a local
 * backend. CheckObject gets the version seen at listing time, so versionOf has to be called before
 * a test changes the file. Where the file system has no user extended attributes, the cases that
 * need them are skipped.
 */
#include "storage/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "support/keys.h"
#include "support/planted_objects.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace parcelry::storage {
namespace {

namespace fs = std::filesystem;
using parcelry::testing::PlantObject;
using parcelry::testing::Sha256Hex;
using parcelry::testing::SupportsUserXattrs;
using parcelry::testing::TempDir;

// Builds the version from size, modification time and access time, the times in nanoseconds. stat
// follows links, so call it while the path is still the regular file. Seconds are widened to 64
// bits before the multiplication: 1 s and 5 ns give 1,000,000,005.
ObjectVersion versionOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  auto ns = [](const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; };
  return ObjectVersion{static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_atim)};
}

// Works on its own copy and keeps the length. Flipping bit 2 turns 'z' (0x7A) into '~' (0x7E). The
// position must lie within the data.
std::string flipOneBit(std::string data, size_t at) {
  data[at] = static_cast<char>(data[at] ^ 0x04);
  return data;
}

TEST(ReadStoredDigestTest, RecognisesWellFormedDigestsOnly) {
  TempDir dir;
  if (!SupportsUserXattrs(dir.path())) GTEST_SKIP() << "no user extended attributes on " << dir.path();
  const std::string good = Sha256Hex("archive");
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: no attribute
    DigestState want;
  };
  // Most bad values depart from a good digest in one respect only. The upper-case one, for
  // example, replaces the first six characters and so keeps the right length.
  const Case cases[] = {
      {"well formed", good, DigestState::kPresent},
      {"absent", std::nullopt, DigestState::kMissing},
      {"upper-case hex", "ABCDEF" + good.substr(6), DigestState::kInvalid},
      {"one short", good.substr(1), DigestState::kInvalid},
      {"one long", good + "0", DigestState::kInvalid},
      {"with a terminating NUL", good + std::string(1, '\0'), DigestState::kInvalid},
      {"not hex", "g" + good.substr(1), DigestState::kInvalid},
      {"far too long", std::string(300, 'a'), DigestState::kInvalid},
      {"empty", "", DigestState::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlantObject(dir.path(), "k", "archive", c.value);
    const std::string path = dir / "k.zip";
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto digest = ReadStoredDigest(fd, path);
    ::close(fd);
    // A malformed or absent digest is a state and not an error, so the call succeeds in every
    // case.
    ASSERT_TRUE(digest) << digest.error().Message();
    EXPECT_EQ(digest->state, c.want);
    EXPECT_EQ(digest->hex, c.want == DigestState::kPresent ? good : "");
    fs::remove(path);
  }
}

TEST(CheckObjectTest, ComparesTheContentWithTheRecordedDigest) {
  TempDir dir;
  const bool xattrs = SupportsUserXattrs(dir.path());
  auto backend = OpenLocalBackend(dir.path());
  const std::string original(3 * 1024 * 1024 + 17, 'z');  // more than one hashing buffer
  const std::string originalSha = Sha256Hex(original);
  struct Case {
    const char* name;
    std::string content;                // what the file holds
    std::optional<std::string> digest;  // the recorded value; nullopt: none
    ObjectCondition want;
  };
  // The flipped bit lies at offset 2,097,155 of 3,145,745, so a check that read only the beginning
  // of the file would miss it.
  const Case cases[] = {
      {"intact", original, originalSha, ObjectCondition::kOk},
      {"intact and empty", "", Sha256Hex(""), ObjectCondition::kOk},
      {"one bit flipped, same size", flipOneBit(original, 2 * 1024 * 1024 + 3), originalSha,
       ObjectCondition::kMismatch},
      {"truncated", original.substr(0, 1024 * 1024), originalSha, ObjectCondition::kMismatch},
      {"no digest", original, std::nullopt, ObjectCondition::kMissingDigest},
      {"malformed digest", original, originalSha.substr(0, 40), ObjectCondition::kInvalidDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.digest && !xattrs) {
      std::cout << "skipped (no user extended attributes): " << c.name << "\n";
      continue;
    }
    PlantObject(dir.path(), "k", c.content, c.digest);
    const ObjectVersion before = versionOf(dir / "k.zip");
    ObjectCheck check = CheckObject(*backend, ListedObject{Key("k"), before});
    EXPECT_EQ(check.condition, c.want);
    EXPECT_EQ(check.version, before);
    EXPECT_FALSE(check.error.has_value());
    // Both digests are filled in only when the recorded one is usable. With a missing or malformed
    // digest both stay empty, and c.digest is not dereferenced.
    const bool hashed = c.want == ObjectCondition::kOk || c.want == ObjectCondition::kMismatch;
    EXPECT_EQ(check.storedSha256, hashed ? *c.digest : "");
    EXPECT_EQ(check.actualSha256, hashed ? Sha256Hex(c.content) : "");
    fs::remove(dir / "k.zip");  // a truncating rewrite would keep the attribute
  }
  // Skipped only at the end, so the case without a digest has run by then.
  if (!xattrs) GTEST_SKIP() << "the cases with a digest need user extended attributes";
}

// Checking reads the whole object, yet must not count as a use: the least-recently-used
// eviction goes by the access time, and a repair evicts by the version that was hashed.
TEST(CheckObjectTest, LeavesTheAccessTimeAlone) {
  TempDir dir;
  if (!SupportsUserXattrs(dir.path())) GTEST_SKIP() << "no user extended attributes on " << dir.path();
  auto backend = OpenLocalBackend(dir.path());
  PlantObject(dir.path(), "k", "archive bytes", Sha256Hex("archive bytes"));
  const std::string path = dir / "k.zip";
  // An access time older than the modification: a relatime mount updates it on a read.
  const struct timespec times[2] = {{1'000'000, 0}, {2'000'000, 0}};
  // The first entry is the access time and the second the modification time, in seconds since the
  // epoch.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ObjectVersion before = versionOf(path);

  ObjectCheck check = CheckObject(*backend, ListedObject{Key("k"), before});
  EXPECT_EQ(check.condition, ObjectCondition::kOk);
  EXPECT_EQ(check.version, before);
  // stat does not itself change the access time, so measuring again is harmless.
  EXPECT_EQ(versionOf(path), before);
}

TEST(CheckObjectTest, AnObjectGoneSinceTheListingIsSkipped) {
  TempDir dir;
  auto backend = OpenLocalBackend(dir.path());
  struct Case {
    const char* name;
    // Runs between the listing and the check, and replaces or removes the file that was listed.
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { fs::remove(path); }},
      {"a link in its place",
       [&](const std::string& path) {
         fs::remove(path);
         std::ofstream(dir / "elsewhere") << "other";
         // The target exists and is readable, so following the link would find a file to check
         // instead of kVanished.
         fs::create_symlink(dir / "elsewhere", path);
       }},
      {"a directory in its place",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       }},
      {"a FIFO in its place (never blocks)",
       [](const std::string& path) {
         fs::remove(path);
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a
         // plain blocking open would hang the test.
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "k.zip";
    std::ofstream(path) << "archive";
    const ObjectVersion listed = versionOf(path);
    c.change(path);
    EXPECT_EQ(CheckObject(*backend, ListedObject{Key("k"), listed}).condition, ObjectCondition::kVanished);
    // Also removes the directory case, and takes away a link without touching its target.
    fs::remove_all(path);
  }
}

}  // namespace
}  // namespace parcelry::storage
