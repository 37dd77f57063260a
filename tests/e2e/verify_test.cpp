// `parcelry -verify [-repair]` as an operator runs it: objects with recorded digests
// (one of them damaged) are checked, reported as JSON lines, the damaged one removed on
// request, and all of it works beside a service serving the same directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_api_requests.h"
#include "support/planted_objects.h"
#include "support/service_process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace parcelry::testing {
namespace {

namespace fs = std::filesystem;

// getline drops the newline and yields nothing after the last one, so "a\nb\n" becomes two entries
// and empty output becomes an empty list. The expected lines below are therefore written without
// line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the binary with `args` to its end.
struct Finished {
  // Comparing an empty optional with an int is false, so a run that gave no exit status fails
  // whichever status the test expects.
  std::optional<int> status;
  std::string out;
  std::string err;
};
// The command is expected to end by itself, so nothing waits for a service to come up. The output
// is collected only after Wait has returned, which allows the run 30 seconds. The config text is
// empty because the tests name their own config file in args when they need one.
Finished runBinary(std::vector<std::string> args) {
  ServiceProcess::Options options;
  options.configText = "";
  options.args = std::move(args);
  options.waitUntilServing = false;
  ServiceProcess proc(std::move(options));
  auto status = proc.Wait(std::chrono::seconds(30));
  return Finished{status, proc.Stdout(), proc.Stderr()};
}

// In both literals the space after \x04 ends the hex escape; a letter such as 'a' directly behind
// it would be read as another hex digit. The sizes expected in the reports are 19 bytes for this
// one and 29 for kFlipped.
const std::string kGood = "PK\x03\x04 a good archive";
const std::string kFlipped = "PK\x03\x04 an archive that will rot";

std::string rotted() {
  std::string data = kFlipped;
  // Byte 7 is the space after "an": 0x20 ^ 0x10 = 0x30, so it becomes the character '0'. With the
  // size unchanged, only the digest can give the damage away.
  data[7] ^= 0x10;  // one bit, same size
  return data;
}

// The stored digest is that of the intact content and the actual one that of the flipped content,
// just as the tests plant the object. The size is the same for both. A repairing pass differs only
// by the trailing "removed" member.
std::string mismatchLine(bool withRepair) {
  return R"({"cache_key":"flipped","object_path":"flipped.zip","problem":"mismatch","size_bytes":)" +
         std::to_string(kFlipped.size()) + R"(,"stored_sha256":")" + Sha256Hex(kFlipped) + R"(","actual_sha256":")" +
         Sha256Hex(rotted()) + "\"" + (withRepair ? R"(,"removed":true})" : "}");
}

// Three passes run over one directory, each starting from what the previous one left, so their
// order matters: report only, then remove, then find no damage.
TEST(VerifyCommandTest, ReportsRepairsAndThenFindsTheStoreClean) {
  TempDir dir;
  const std::string uploads = dir / "uploads";
  fs::create_directory(uploads);
  // The recorded digest is kept in an extended attribute of the object's file, so on a file system
  // without them there would be nothing to verify against.
  if (!SupportsUserXattrs(uploads)) GTEST_SKIP() << "no user extended attributes on " << uploads;
  PlantObject(uploads, "good", kGood, Sha256Hex(kGood));
  PlantObject(uploads, "flipped", rotted(), Sha256Hex(kFlipped));
  // An object without a recorded digest can be neither confirmed nor refuted. It is reported in
  // each pass, and the repair must leave it in place.
  PlantObject(uploads, "old", kGood, std::nullopt);
  // No admin credentials: a service would generate and save them, a verification must not.
  const std::string config =
      "auth:\n  api_key: " + std::string(kTestAPIKey) + "\nstorage:\n  upload_dir: " + uploads + "\n";
  const std::string configPath = dir.Write("config.yaml", config);

  struct Step {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::vector<std::string> wantLines;
    std::vector<std::string> wantObjects;
  };
  const std::string missing = R"({"cache_key":"old","object_path":"old.zip","problem":"missing_digest","size_bytes":)" +
                              std::to_string(kGood.size()) + "}";
  // In each summary the classes add up to the objects checked: 3 = 1 ok + 1 corrupt + 1 without
  // digest, then 2 = 1 + 1 once the damaged one is gone. Damage makes the status 1 even in the
  // pass that removes it, while a missing digest alone leaves it 0. The intact object gets no line
  // of its own. The last step also spells the flags differently, with "=" and a double dash.
  const Step steps[] = {
      {"verify",
       {"-config", configPath, "-verify"},
       1,
       {mismatchLine(false), missing,
        R"({"checked":3,"ok":1,"corrupt":1,"missing_digest":1,"invalid_digest":0,"unreadable":0,"removed":0})"},
       {"flipped.zip", "good.zip", "old.zip"}},
      {"verify and repair",
       {"-config", configPath, "-verify", "-repair"},
       1,
       {mismatchLine(true), missing,
        R"({"checked":3,"ok":1,"corrupt":1,"missing_digest":1,"invalid_digest":0,"unreadable":0,"removed":1})"},
       {"good.zip", "old.zip"}},
      {"verify after the repair",
       {"-verify=true", "--config=" + configPath},
       0,
       {missing,
        R"({"checked":2,"ok":1,"corrupt":0,"missing_digest":1,"invalid_digest":0,"unreadable":0,"removed":0})"},
       {"good.zip", "old.zip"}},
  };
  // Each step is copied because its wantObjects is extended below, while the table itself is
  // const.
  for (auto step : steps) {
    SCOPED_TRACE(step.name);
    Finished run = runBinary(step.args);
    EXPECT_EQ(run.status, step.wantStatus);
    EXPECT_EQ(linesOf(run.out), step.wantLines);
    EXPECT_EQ(run.err, "");  // no log records
    std::vector<std::string> objects;
    for (const auto& entry : fs::directory_iterator(uploads)) objects.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(objects.begin(), objects.end());
    // '.' sorts before the letters, so putting the report's name in front keeps the expected list
    // in sorted order. The comparison is exact, so a leftover temporary file would fail it.
    step.wantObjects.insert(step.wantObjects.begin(), ".parcelry-verify.json");  // the report, and no temporary
    EXPECT_EQ(objects, step.wantObjects);
  }
  // The config file must still be byte for byte what was written, which shows that no generated
  // credentials were saved into it.
  std::ifstream in(configPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config);
}

// The two kinds of failure have different statuses: 1 when the verification cannot be carried out,
// 2 when the command line itself is wrong, in which case the usage follows the message. In both,
// standard output stays empty, so a reader of the JSON lines never meets an error text there.
TEST(VerifyCommandTest, CommandLineAndDirectoryFailures) {
  TempDir dir;
  const std::string configPath = dir.Write("config.yaml", "auth:\n  api_key: " + std::string(kTestAPIKey) +
                                                              "\nstorage:\n  upload_dir: " + (dir / "absent") + "\n");
  // A bucket is never examined: nothing is asked of the endpoint (none listens there).
  const std::string bucketConfig = dir.Write(
      "bucket.yaml", "auth:\n  api_key: " + std::string(kTestAPIKey) + "\nstorage:\n  upload_dir: " + (dir / "absent") +
                         "\n  backend: s3\n  s3:\n    endpoint: http://127.0.0.1:1\n    bucket: b\n"
                         "    access_key: k\n    secret_key: s\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErrPrefix;
  };
  const Case cases[] = {
      {"a bucket",
       {"-config", bucketConfig, "-verify", "-repair"},
       1,
       "verification failed: -verify checks the upload directory of storage.backend \"local\"; an S3 store checks "
       "its objects itself\n"},
      {"repair alone", {"-config", configPath, "-repair"}, 2, "flag -repair needs -verify\nUsage of "},
      {"repair with verify off",
       {"-config", configPath, "-verify=false", "-repair"},
       2,
       "flag -repair needs -verify\nUsage of "},
      {"not a boolean", {"-verify=yes"}, 2, "invalid boolean value \"yes\" for -verify: parse error\nUsage of "},
      {"upload directory missing",
       {"-config", configPath, "-verify"},
       1,
       "verification failed: storage: failed to list upload directory \"" + (dir / "absent") + "\": open " +
           (dir / "absent") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = runBinary(c.args);
    EXPECT_EQ(run.status, c.wantStatus);
    // Only the beginning is compared, because the usage text that follows a command line error is
    // not spelled out here.
    EXPECT_TRUE(run.err.starts_with(c.wantErrPrefix)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Both configs name this directory, so this covers the whole table: a verification must report a
  // missing upload directory, not create it.
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(VerifyCommandTest, UsageNamesTheSwitches) {
  Finished run = runBinary({"-h"});
  EXPECT_EQ(run.status, 0);
  // The leading newline ties the match to a flag's own entry at the start of a line, so a mention
  // of -verify inside another flag's description does not count.
  EXPECT_NE(run.err.find("\n  -repair\n    \twith -verify: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n  -verify\n    \tcheck every stored object"), std::string::npos) << run.err;
}

// Run by a user who owns none of the objects: one it may not read is reported and
// does not count as damage; the ones it may read are checked all the same.
TEST(VerifyCommandTest, AnotherUserReportsWhatItCannotRead) {
  // Only root can start the binary under another uid. The check for an unreadable file also needs
  // that change of user, since root would be able to open the file anyway.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  TempDir store;
  // These are the bits of mode 0755: the other user can enter and list the directory but not write
  // to it.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(store.path(), open);
  const std::string uploads = store / "uploads";
  fs::create_directory(uploads);
  if (!SupportsUserXattrs(uploads)) GTEST_SKIP() << "no user extended attributes on " << uploads;
  PlantObject(uploads, "readable", kGood, Sha256Hex(kGood));
  PlantObject(uploads, "secret", kGood, Sha256Hex(kGood));
  // Mode 0600 keeps the other user from opening the file, but its size can still be read through
  // the directory. That is why the expected record carries size_bytes beside the error.
  fs::permissions(uploads + "/secret.zip", fs::perms::owner_read | fs::perms::owner_write);
  // The binary where that user can reach it.
  const std::string binary = store / "parcelry";
  fs::copy_file(PARCELRY_BINARY, binary);

  ServiceProcess::Options options;
  options.configText = "auth:\n  api_key: " + std::string(kTestAPIKey) + "\nstorage:\n  upload_dir: " + uploads + "\n";
  options.binary = binary;
  options.runAsUid = 65534;
  options.waitUntilServing = false;
  options.args = std::vector<std::string>{"-config", "config.yaml", "-verify"};  // run in its own directory
  ServiceProcess proc(options);
  // The name of the report's temporary file ends in the process ID, so the ID is kept for the
  // message expected below.
  const pid_t pid = proc.pid();
  EXPECT_EQ(proc.Wait(std::chrono::seconds(30)), 0);
  // It may not write the report into the directory either: said, and the status stands.
  EXPECT_EQ(proc.Stderr(), "verification report not written: open " + uploads + "/.parcelry-verify.json.tmp-" +
                               std::to_string(pid) + ": permission denied\n");
  // The readable object appears only in the summary, where 2 checked = 1 ok + 1 unreadable.
  EXPECT_EQ(
      linesOf(proc.Stdout()),
      (std::vector<std::string>{
          R"({"cache_key":"secret","object_path":"secret.zip","problem":"unreadable","size_bytes":)" +
              std::to_string(kGood.size()) + R"(,"error":"open )" + uploads + R"(/secret.zip: permission denied"})",
          R"({"checked":2,"ok":1,"corrupt":0,"missing_digest":0,"invalid_digest":0,"unreadable":1,"removed":0})"}));
}

TEST(VerifyCommandTest, RunsBesideAServiceOnTheSameDirectory) {
  ServiceProcess service;
  if (!SupportsUserXattrs(service.uploads())) GTEST_SKIP() << "no user extended attributes on " << service.uploads();
  PlantObject(service.uploads(), "good", kGood, Sha256Hex(kGood));
  PlantObject(service.uploads(), "flipped", rotted(), Sha256Hex(kFlipped));
  // The service hands out the damaged object before the repair, so the 404 further down can only
  // come from its removal.
  auto before = service.Request(GetRequest("/download/flipped"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);

  // Using the service's own config file makes the command work on the directory that is being
  // served.
  Finished repaired = runBinary({"-config", service.configPath(), "-verify", "-repair"});
  EXPECT_EQ(repaired.status, 1);
  EXPECT_EQ(repaired.err, "");
  const auto lines = linesOf(repaired.out);
  // This must stop the test on a wrong count, since the next checks index into the list.
  ASSERT_EQ(lines.size(), 2u) << repaired.out;
  EXPECT_EQ(lines[0], mismatchLine(true));
  EXPECT_EQ(lines[1],
            R"({"checked":2,"ok":1,"corrupt":1,"missing_digest":0,"invalid_digest":0,"unreadable":0,"removed":1})");

  // The service was not restarted, so it has to notice a file removed by another process.
  auto gone = service.Request(GetRequest("/download/flipped"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  auto kept = service.Request(GetRequest("/download/good"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, kGood);

  Finished clean = runBinary({"-config", service.configPath(), "-verify"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(linesOf(clean.out).back(),
            R"({"checked":1,"ok":1,"corrupt":0,"missing_digest":0,"invalid_digest":0,"unreadable":0,"removed":0})");
  EXPECT_FALSE(service.Exited());
}

// The whole road: an upload stores its digest, a bit of the stored file flips, and
// verification names the object.
TEST(VerifyCommandTest, CatchesABitFlipInAnUploadedObject) {
  ServiceProcess::Options options;
  options.env = {{"DOWNLOAD_RESUMABLE", "true"}};
  ServiceProcess service(options);
  auto up = service.Request(UploadRequest("uploaded", kFlipped));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);
  char probe[65] = {};
  // A SHA-256 digest in hex is 64 characters. A missing attribute gives -1, and so does a value
  // too long for the 64 bytes offered, so either case skips the test.
  if (::getxattr((service.uploads() + "/uploaded.zip").c_str(), kStoredDigestAttribute, probe, 64) != 64) {
    GTEST_SKIP() << "the test directory keeps no user extended attributes";
  }
  // This first pass shows that the digest stored by the upload matches the file, so the mismatch
  // found later is due to the flipped bit alone.
  Finished clean = runBinary({"-config", service.configPath(), "-verify"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;

  {
    // Opening for both reading and writing keeps the existing content, where out alone would
    // truncate it. The byte is overwritten in place, so the file keeps its attribute with the old
    // digest. The enclosing block closes the stream, and so flushes the byte, before the binary
    // reads the file.
    std::fstream file(service.uploads() + "/uploaded.zip", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(7);
    file.put(static_cast<char>(kFlipped[7] ^ 0x10));
  }
  Finished found = runBinary({"-config", service.configPath(), "-verify"});
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.out.find(R"({"cache_key":"uploaded","object_path":"uploaded.zip","problem":"mismatch")"),
            std::string::npos)
      << found.out;
}

// The console's archives view learns from the last pass which objects are damaged: the
// objects call marks such an object while it is still the version that was hashed, and
// an upload of its key clears the mark. Before any pass the answer has no trace of it.
TEST(VerifyCommandTest, ConsoleMarksTheDamagedObjectUntilItIsReplaced) {
  ServiceProcess::Options options;
  options.env = {{"DOWNLOAD_RESUMABLE", "true"}};
  ServiceProcess service(options);
  // std::pair deduces const char* for both keys although the literals differ in length, so the two
  // entries have one type and can form a list.
  for (const auto& [key, content] : {std::pair{"rotting", kFlipped}, std::pair{"good", kGood}}) {
    auto up = service.Request(UploadRequest(key, content));
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200);
  }
  const std::string object = service.uploads() + "/rotting.zip";
  // With a size of 0, getxattr copies nothing and returns the length of the value, so no buffer is
  // needed.
  if (::getxattr(object.c_str(), kStoredDigestAttribute, nullptr, 0) != 64) {
    GTEST_SKIP() << "the test directory keeps no user extended attributes";
  }
  const std::string report = service.uploads() + "/.parcelry-verify.json";
  // The checks are EXPECT, not ASSERT, because ASSERT returns without a value and this lambda has
  // to return a string. Without an answer it returns an empty one.
  auto objects = [&] {
    auto got = service.Request(GetRequest("/admin/api/objects"));
    EXPECT_TRUE(got);
    EXPECT_EQ(got ? got->status : 0, 200);
    return got ? got->body : std::string();
  };
  const std::string before = objects();
  EXPECT_EQ(before.find("verified_at"), std::string::npos) << before;
  EXPECT_EQ(before.find("corrupt"), std::string::npos) << before;

  // Rot as the disk brings it: one bit, and the file's times as they were.
  struct stat st;
  // The times are read before the write below, which would change the modification time.
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  {
    std::fstream file(object, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(7);
    file.put(static_cast<char>(kFlipped[7] ^ 0x10));
  }
  // utimensat takes the access time first and the modification time second, both to the
  // nanosecond.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, object.c_str(), times, 0), 0);
  // The cast comes before the multiplication so that it is done in 64 bits: 1,700,000,000 s and 5
  // ns give 1700000000000000005. The value was taken before the flip, so finding it in the report
  // also shows that the time was restored exactly.
  const int64_t modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;

  Finished found = runBinary({"-config", service.configPath(), "-verify"});
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.err, "");
  std::ifstream in(report);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  // regex_match has to cover the whole file, so the report holds exactly one entry and the intact
  // object is not listed. The time of the pass is not known in advance, so only its form is
  // checked.
  EXPECT_TRUE(std::regex_match(
      written,
      std::regex(R"(\{"format":1,"verified_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","corrupt":\[)"
                 R"(\{"cache_key":"rotting","problem":"mismatch","size_bytes":)" +
                 std::to_string(kFlipped.size()) + R"(,"modified_ns":)" + std::to_string(modifiedNs) + R"(\}\]\}\n)")))
      << written;
  // The 36 characters are the quoted name (13), the colon (1) and the quoted 20-character time
  // (22), without the comma that follows.
  const std::string verifiedAt = written.substr(written.find("\"verified_at\""), 36);

  struct Step {
    const char* name;
    std::string upload;  // a key uploaded again first, if any
    bool marked;
  };
  // The second step uploads the same content again, so the size still equals the one in the report
  // and cannot be what clears the mark.
  const Step steps[] = {{"after the pass", "", true}, {"after the key is uploaded again", "rotting", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.upload.empty()) ASSERT_EQ(service.Request(UploadRequest(step.upload, kFlipped))->status, 200);
    const std::string body = objects();
    // The time is expected unchanged in both steps: an upload clears an object's mark but does not
    // alter when the last pass took place.
    EXPECT_NE(body.find(R"(,"max_size_bytes":0,)" + verifiedAt + R"(,"objects":[)"), std::string::npos) << body;
    // One object's member list, "{...}" (the objects hold no nested braces).
    auto row = [&](const std::string& key) {
      // The closing quote makes the whole key match, not just its beginning. The row runs up to
      // and including the next brace: with at = 100 and the brace at 180, 81 characters are taken.
      // A key that is not listed gives an empty string instead of an out-of-range substr.
      const size_t at = body.find(R"({"cache_key":")" + key + "\"");
      return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) + 1 - at);
    };
    // The mark is expected as the last member of the row. An intact object must not carry the
    // member at all, not even as false.
    EXPECT_EQ(row("rotting").ends_with(R"(,"corrupt":true})"), step.marked) << body;
    EXPECT_EQ(row("good").find("corrupt"), std::string::npos) << body;
  }
  EXPECT_EQ(fs::file_size(report), written.size());  // the service only reads it
}

}  // namespace
}  // namespace parcelry::testing
