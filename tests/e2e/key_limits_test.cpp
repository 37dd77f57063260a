// Cache keys at the store's name limit, through the real binary on a local upload
// directory: the longest key the file system can name (with room for "<key>.zip.tmp")
// uploads and downloads; one byte more is the client's invalid key, answered and logged
// exactly as any other invalid key, never as a failure of the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>

#include "support/file_api_requests.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

constexpr const char* kInvalidKeyBody = "invalid cache_key: use a filename-safe key without path separators";

// The name limit of the file system under `dir`, less ".zip.tmp".
size_t longestLocalKey(const std::string& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  return static_cast<size_t>(limit) - std::string(".zip.tmp").size();
}

TEST(KeyLimitsTest, LocalKeysUpToTheNameLimitWorkAndLongerOnesAreInvalid) {
  ServiceProcess proc;
  const size_t longest = longestLocalKey(proc.uploads());
  ASSERT_GT(longest, 0u);
  // The same length in multi-byte characters: the limit counts bytes. "é" is two.
  const std::string accented = std::string(longest % 2, 'e') + [&] {
    std::string s;
    for (size_t i = 0; i < longest / 2; ++i) s += "\xC3\xA9";
    return s;
  }();
  ASSERT_EQ(accented.size(), longest);

  struct Case {
    const char* name;
    std::string key;
    int wantStatus;
  } cases[] = {
      {"longest key", std::string(longest, 'k'), 200},
      {"longest key in two-byte characters", accented, 200},
      {"one byte more", std::string(longest + 1, 'k'), 400},
      {"object name past the limit too", std::string(longest + 5, 'k'), 400},
      {"far too long", std::string(4000, 'k'), 400},
  };
  // Bytes outside ASCII travel percent-encoded, in the query and in the path alike.
  auto encoded = [](const std::string& key) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : key) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = "PK\x03\x04 key of " + std::to_string(c.key.size()) + " bytes";
    auto up = proc.Request(UploadRequest(encoded(c.key), archive));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->status, c.wantStatus) << up->body;
    auto down = proc.Request(GetRequest("/download/" + encoded(c.key)));
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, c.wantStatus) << down->body;
    if (c.wantStatus == 200) {
      EXPECT_EQ(nlohmann::json::parse(up->body)["object_path"], c.key + ".zip");
      EXPECT_EQ(down->body, archive);
      continue;
    }
    for (const auto* answer : {&*up, &*down}) {
      EXPECT_EQ(answer->body, "{\"error\":\"" + std::string(kInvalidKeyBody) + "\",\"request_id\":\"" +
                                  answer->Get("X-Request-ID").value_or("?") + "\"}\n");
    }
  }

  // Refused as invalid keys are: at info level, the key error as the record's error,
  // no stack trace, and nothing counted as an error record of the service.
  auto uploadFailures = RecordsOf(proc, "upload failed");
  auto downloadFailures = RecordsOf(proc, "download failed");
  ASSERT_EQ(uploadFailures.size(), 3u);
  ASSERT_EQ(downloadFailures.size(), 3u);
  for (const auto& records : {uploadFailures, downloadFailures}) {
    for (const auto& record : records) {
      SCOPED_TRACE(record.dump());
      EXPECT_EQ(record["level"], "info");
      EXPECT_EQ(record["error"], kInvalidKeyBody);
      EXPECT_FALSE(record.contains("stacktrace"));
    }
  }
  for (const auto& line : proc.StderrLines()) EXPECT_EQ(line.find("\"level\":\"error\""), std::string::npos) << line;
}

}  // namespace
}  // namespace parcelry::testing
