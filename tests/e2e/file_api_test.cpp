// The public file API of the real binary: uploads (streamed and buffered, fixed-length
// and chunked bodies, 100-continue), downloads and their records on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/file_api_requests.h"
#include "support/raw_client.h"
#include "support/service_process.h"

namespace parcelry::testing {
namespace {

// The declared length is taken from the body itself, so both always agree and the request is
// complete in one string.
std::string post(const std::string& target, const std::string& body) { return UploadHead(target, body.size()) + body; }

// The records of standard error whose message is `msg` and that carry a request ID (the
// handlers' own, not the service's).
std::vector<nlohmann::json> handlerRecords(const ServiceProcess& proc, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& line : proc.StderrLines()) {
    if (!line.starts_with("{")) continue;
    // Parsed with exceptions on: a line that starts with a brace but is not whole JSON throws, and
    // the calling test fails instead of losing the record.
    auto record = nlohmann::json::parse(line);
    // A record without "msg" gets a null there from the lookup, which equals no string, so it is
    // passed over.
    if (record["msg"] == msg && record.contains("request_id")) out.push_back(record);
  }
  return out;
}

TEST(FileAPITest, ConsoleHealthIsThePublicHealthReport) {
  ServiceProcess proc;
  // The uptime and the disk figures may move between two calls; the rest must match.
  auto withoutFigures = [](const std::string& body) {
    // Each number becomes a single 0, fraction included: 12.75 and 9 both end as 0. Without the
    // optional fraction group 12.75 would become 0.0 and differ from a whole number.
    return std::regex_replace(body, std::regex(R"(\d+(\.\d+)?)"), "0");
  };
  // Only names are collected, as values may differ from one answer to the next. The comparison of
  // the two lists is strict on order and on repeated names.
  auto headerNames = [](const RawResponse& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    return names;
  };
  auto want = proc.Request("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(want.has_value());
  // The console route must give the same report whatever the method, so each answer is held
  // against the one public GET above.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto got = proc.Request(std::string(method) + " /admin/api/health HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " +
                            kTestAPIKey + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, want->status);
    EXPECT_EQ(headerNames(*got), headerNames(*want));
    EXPECT_EQ(got->Get("Content-Type"), want->Get("Content-Type"));
    EXPECT_EQ(withoutFigures(got->body), withoutFigures(want->body));
  }
}

TEST(FileAPITest, UploadThenDownload) {
  ServiceProcess proc;
  // The space after \x04 matters: directly followed by the "e", the escape would take it in as a
  // further hex digit. The archive is 15 bytes long.
  const std::string archive = "PK\x03\x04 end to end";
  // The cases differ in where the key turns up: before the body, before the archive, or only after
  // it. Each has its own key, so no download can be satisfied by an earlier case's object.
  struct Case {
    const char* name;
    std::string request;
    std::string key;
  } cases[] = {
      {"streamed under the query key", post("/upload?cache_key=q1", UploadBody(archive)), "q1"},
      {"streamed under a field before the archive", post("/upload", UploadBody(archive, FieldPart("cache_key", "f1"))),
       "f1"},
      {"buffered until the key field after it", post("/upload", UploadBody(archive, "", FieldPart("cache_key", "b1"))),
       "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = proc.Request(c.request);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 200) << response->body;
    auto body = nlohmann::json::parse(response->body);
    EXPECT_EQ(body["cache_key"], c.key);
    EXPECT_EQ(body["object_path"], c.key + ".zip");
    EXPECT_EQ(body["size_bytes"], archive.size());

    auto download = proc.Request(GetRequest("/download/" + c.key));
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, archive);
    EXPECT_EQ(download->Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(download->Get("Content-Disposition"), "attachment; filename=\"" + c.key + ".zip\"");
    EXPECT_EQ(download->Get("Content-Length"), std::to_string(archive.size()));
  }
  // Throws if the directory does not exist, so the buffered case must have created it and then
  // left nothing in it.
  EXPECT_TRUE(std::filesystem::is_empty(proc.uploads() + "/.multipart-buffer"));

  // The requests ran one after the other, so records stand in the order of the cases and index 2
  // is the buffered upload.
  auto uploads = handlerRecords(proc, "upload completed");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2]["cache_key"], "b1");
  EXPECT_EQ(uploads[2]["object_path"], "b1.zip");
  EXPECT_EQ(uploads[2]["level"], "info");
  auto downloads = handlerRecords(proc, "download completed");
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads[0]["operation"], "download");
  EXPECT_EQ(downloads[0]["status"], "success");
}

// A client that streams a chunked body after waiting for 100 Continue, as curl does
// for large files; the answer carries the size and digest of what was sent.
TEST(FileAPITest, ChunkedUploadAfterContinue) {
  ServiceProcess proc;
  RawClient client(proc.port());
  // Only the head goes out here; the body is held back until the interim answer has been read.
  ASSERT_TRUE(client.Send(
      "POST /upload?cache_key=big HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
      "\r\nContent-Type: " + FormDataType() + "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);

  std::string body = UploadBody(std::string(3 << 20, 'z'));
  // Pieces are cut by size alone, without regard to the form's own delimiters. The last one is
  // shorter, as substr stops at the end of the body.
  for (size_t pos = 0; pos < body.size(); pos += 100000) {
    std::string piece = body.substr(pos, 100000);
    char size[32];
    // Chunk sizes are hexadecimal: a full piece of 100000 bytes is announced as 186a0.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ASSERT_TRUE(client.Send(size + piece + "\r\n"));
  }
  // The zero-length chunk ends the body, and the empty line after it ends the request.
  ASSERT_TRUE(client.Send("0\r\n\r\n"));
  // The second answer on this connection: the interim 100 was read on its own and is not the
  // result of the upload.
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->status, 200) << response->body;
  auto result = nlohmann::json::parse(response->body);
  EXPECT_EQ(result["size_bytes"], 3 << 20);
  EXPECT_EQ(std::filesystem::file_size(proc.uploads() + "/big.zip"), 3u << 20);

  // The rest of the body (the close delimiter) was never read, so the server does not
  // trust this connection for another request; the download takes a new one.
  auto download = proc.Request(GetRequest("/download/big"));
  ASSERT_TRUE(download.has_value());
  // The small archives above come with a Content-Length; this one must come in chunks, so its
  // length is checked on the received body.
  EXPECT_TRUE(download->chunked);
  EXPECT_EQ(download->body.size(), 3u << 20);
  // The key was in the query, so nothing had to be buffered and the directory was never even
  // created.
  EXPECT_FALSE(std::filesystem::exists(proc.uploads() + "/.multipart-buffer"));
}

TEST(FileAPITest, Refusals) {
  ServiceProcess proc;
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"not multipart",
       "POST /upload HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kTestAPIKey) +
           "\r\nContent-Type: application/zip\r\nContent-Length: 2\r\n\r\nPK",
       400, "request must be multipart/form-data"},
      {"no archive", post("/upload?cache_key=k", FieldPart("note", "x") + FormEnd()), 400, "missing file field"},
      {"no key", post("/upload", UploadBody("A")), 400, "missing required parameter: cache_key"},
      {"unknown archive", GetRequest("/download/none"), 404, "file not found"},
      {"download without key", GetRequest("/download"), 400, "missing cache_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = proc.Request(c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.wantStatus);
    // The whole body is compared, final newline included, and its ID must be the one in the
    // header. If the header is absent, the "?" makes the comparison fail with a readable
    // difference instead of throwing.
    EXPECT_EQ(response->body, "{\"error\":\"" + c.wantError + "\",\"request_id\":\"" +
                                  response->Get("X-Request-ID").value_or("?") + "\"}\n");
  }
  // Two cases lack a key, but only the download logs this exact message, hence one record.
  auto missing = handlerRecords(proc, "missing cache_key");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["level"], "warn");
  EXPECT_EQ(missing[0]["operation"], "download");
  // The upload without a key finds none even after its archive, so whatever was buffered for it
  // must be gone by now.
  EXPECT_TRUE(std::filesystem::is_empty(proc.uploads() + "/.multipart-buffer"));
}

}  // namespace
}  // namespace parcelry::testing
