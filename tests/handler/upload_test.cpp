// HandleUpload over the wire: a real server, the real middleware chain and a raw
// client, so statuses, bodies, files on disk and log records are what a client and an
// operator see.
#include "handler/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "file_api_fixture.h"
#include "support/cancel_context.h"
#include "support/local_service.h"
#include "support/recorder.h"

namespace parcelry::handler {
namespace {

using namespace testing;

// The refusal texts are compared exactly, both in answers and in log records.
const std::string kMissingKey = "missing required parameter: cache_key";
const std::string kInvalidKey = "invalid cache_key: use a filename-safe key without path separators";
const std::string kInvalidType = "invalid file type: only .zip files are accepted";

// The message is inserted without escaping, so it must hold no character that JSON would escape.
// Taking the ID from the response header makes the comparison also prove that the header and the
// body name the same request.
std::string errorJSON(const std::string& message, const RawResponse& response) {
  return "{\"error\":\"" + message + "\",\"request_id\":\"" + response.Get("X-Request-ID").value_or("") + "\"}\n";
}

// Waits (bounded) until `done` holds; for states another thread reaches.
template <class F>
bool eventually(F done) {
  // At most 2000 sleeps of 5 ms, about ten seconds besides the time spent in done. The extra call
  // after the loop catches a state reached during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The key starts as the trimmed query value, or the header if that is blank. The %C2%A0 row shows
// that a no-break space is trimmed too. Form fields replace the key as the parts are walked, and a
// blank field clears it. An archive that arrives while a key is known is streamed and ends the
// walk, so a later field counts only when the archive had to be buffered.
TEST(UploadTest, KeyPrecedence) {
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    std::vector<FormPart> parts;
    std::string wantKey;    // stored under this key; "" when refused
    std::string wantError;  // 400 text when refused
  } cases[] = {
      {"query", "/upload?cache_key=q", "", {File("A")}, "q", ""},
      {"header", "/upload", "X-Cache-Key: h\r\n", {File("A")}, "h", ""},
      {"query wins over header", "/upload?cache_key=q", "X-Cache-Key: h\r\n", {File("A")}, "q", ""},
      {"first query value", "/upload?cache_key=q1&cache_key=q2", "", {File("A")}, "q1", ""},
      {"query trimmed", "/upload?cache_key=%20%09q%C2%A0", "", {File("A")}, "q", ""},
      {"blank query falls back to header", "/upload?cache_key=%20%20", "X-Cache-Key: h\r\n", {File("A")}, "h", ""},
      {"field before archive replaces query and header",
       "/upload?cache_key=q",
       "X-Cache-Key: h\r\n",
       {Field("cache_key", " f "), File("A")},
       "f",
       ""},
      {"later field replaces earlier one",
       "/upload",
       "",
       {Field("cache_key", "f1"), Field("cache_key", "f2"), File("A")},
       "f2",
       ""},
      {"field after streamed archive is never read",
       "/upload?cache_key=q",
       "",
       {File("A"), Field("cache_key", "f")},
       "q",
       ""},
      {"field after buffered archive names it", "/upload", "", {File("A"), Field("cache_key", "f")}, "f", ""},
      {"other fields are dropped",
       "/upload",
       "",
       {Field("note", "x"), Field("", "y"), File("A"), Field("cache_key", "f")},
       "f",
       ""},
      {"blank field clears the query key",
       "/upload?cache_key=q",
       "",
       {Field("cache_key", " \t"), File("A")},
       "",
       kMissingKey},
      {"no key anywhere", "/upload", "", {File("A")}, "", kMissingKey},
      {"Cache_Key field is not the key", "/upload", "", {Field("Cache_Key", "f"), File("A")}, "", kMissingKey},
      {"unsafe key", "/upload?cache_key=a%2Fb", "", {File("A")}, "", kInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the directory listings below hold only what this request
    // left behind.
    FileAPIServer api;
    RawResponse response = api.Upload(c.target, c.parts, c.headers);
    if (c.wantKey.empty()) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, errorJSON(c.wantError, response));
      EXPECT_TRUE(api.UploadDirEntries().empty());
    } else {
      EXPECT_EQ(response.status, 200) << response.body;
      // Comparing the full listing also shows that no temporary file stayed next to the object.
      EXPECT_EQ(api.UploadDirEntries(), std::vector<std::string>{c.wantKey + ".zip"});
      EXPECT_EQ(ReadFileText(api.uploadDir() + "/" + c.wantKey + ".zip"), "A");
    }
    EXPECT_TRUE(api.BufferFiles().empty());
  }
}

TEST(UploadTest, SuccessBodyAndRecords) {
  FileAPIServer api;
  // The space after \x04 matters: a letter a directly behind it would be read as another hex digit
  // of the escape.
  const std::string content = "PK\x03\x04 archive bytes";
  RawResponse response = api.Upload("/upload?cache_key=k1", {File(content, "build.zip")});
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.Get("Content-Type"), "application/json");
  const std::string id = response.Get("X-Request-ID").value_or("");
  EXPECT_TRUE(std::regex_match(id, std::regex("req-[0-9a-f]{16}")));
  // The time is the one member that cannot be known in advance, so only its form is matched: UTC,
  // whole seconds, ending in Z. Size and digest are computed from the content that was sent.
  EXPECT_TRUE(std::regex_match(response.body,
                               std::regex("\\{\"cache_key\":\"k1\",\"object_path\":\"k1.zip\",\"size_bytes\":" +
                                          std::to_string(content.size()) + ",\"sha256\":\"" + Sha256Hex(content) +
                                          "\",\"updated_at\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\\}\n")))
      << response.body;
  // N stands where the elapsed milliseconds would be, since they differ from run to run. The wait
  // is compared as a literal 0. Comparing the whole vector also proves that the upload left
  // exactly one record.
  EXPECT_EQ(api.HandlerRecords(),
            std::vector<std::string>{"info {\"msg\":\"upload completed\",\"request_id\":\"" + id +
                                     "\",\"cache_key\":\"k1\",\"object_path\":\"k1.zip\",\"duration_ms\":N,"
                                     "\"wait_ms\":0}"});
}

// The level follows the kind of failure: refusals caused by the request are logged at info, a
// failure in storage at error. The storage row ends the body inside the archive, and the client
// sees only a general message while the record carries the full cause. Refusals found while
// walking the parts leave no record.
TEST(UploadTest, FailureRecords) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int wantStatus;
    std::string wantError;
    std::string wantRecord;  // with <id> for the request ID; "" for none
  } cases[] = {
      {"file type refused at info", "/upload?cache_key=k", MultipartBody({File("A", "a.tar")}), 400, kInvalidType,
       "info {\"msg\":\"upload failed\",\"request_id\":\"<id>\",\"cache_key\":\"k\",\"duration_ms\":N,\"wait_ms\":0,"
       "\"error\":\"" +
           kInvalidType + "\"}"},
      {"missing key at info", "/upload", MultipartBody({File("A")}), 400, kMissingKey,
       "info {\"msg\":\"upload failed\",\"request_id\":\"<id>\",\"cache_key\":\"\",\"duration_ms\":N,\"wait_ms\":0,"
       "\"error\":\"" +
           kMissingKey + "\"}"},
      {"storage failure at error", "/upload?cache_key=k", PartHead(File("")) + "zzz", 500, "internal server error",
       "error {\"msg\":\"upload failed\",\"request_id\":\"<id>\",\"cache_key\":\"k\",\"duration_ms\":N,\"wait_ms\":0,"
       "\"error\":\"storage: failed to write data for cache_key \\\"k\\\": unexpected EOF\"}"},
      {"multipart refusal is not logged", "/upload", "garbage", 400, "malformed multipart body", ""},
      {"missing file is not logged", "/upload?cache_key=k", MultipartBody({Field("a", "b")}), 400, "missing file field",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAPIServer api;
    RawResponse response =
        api.Exchange(RawRequest("POST", c.target, "Content-Type: " + FormDataType() + "\r\n", c.body));
    EXPECT_EQ(response.status, c.wantStatus);
    EXPECT_EQ(response.body, errorJSON(c.wantError, response));
    std::vector<std::string> want;
    if (!c.wantRecord.empty()) {
      // The ID is known only after the exchange, so the placeholder is filled in here. The record
      // must carry the same ID as the answer.
      want.push_back(std::regex_replace(c.wantRecord, std::regex("<id>"), response.Get("X-Request-ID").value_or("")));
    }
    // For rows without a record, want stays empty and the comparison demands that nothing was
    // logged.
    EXPECT_EQ(api.HandlerRecords(), want);
  }
}

// The status tells where the body broke. Bad framing or an unreadable field is answered with 400,
// but an archive cut short gives 500, whether it was being buffered or streamed. The unnamed field
// leaves two spaces in its message, because the empty name is still put between them.
TEST(UploadTest, MalformedBodies) {
  // One byte more than the limit, the smallest field that must be refused.
  const std::string big(kMaxFieldBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string target;
    std::string contentType;  // "" for no Content-Type header
    std::string body;
    int wantStatus;
    std::string wantError;
  } cases[] = {
      {"no Content-Type", "/upload?cache_key=k", "", MultipartBody({File("A")}), 400,
       "request must be multipart/form-data"},
      {"not multipart", "/upload?cache_key=k", "application/zip", "PK", 400, "request must be multipart/form-data"},
      {"form encoded", "/upload?cache_key=k", "application/x-www-form-urlencoded", "file=A", 400,
       "request must be multipart/form-data"},
      {"no boundary", "/upload?cache_key=k", "multipart/form-data", MultipartBody({File("A")}), 400,
       "request must be multipart/form-data"},
      {"unparsable type", "/upload?cache_key=k", "multipart/form-data; boundary", MultipartBody({File("A")}), 400,
       "request must be multipart/form-data"},
      {"empty body", "/upload?cache_key=k", FormDataType(), "", 400, "malformed multipart body"},
      {"no delimiter", "/upload?cache_key=k", FormDataType(), "just some bytes\r\n", 400, "malformed multipart body"},
      {"body ends after a field", "/upload?cache_key=k", FormDataType(),
       MultipartBody({Field("a", "b")}, false) + "\r\n--" + kBoundary + "\r\n", 400, "malformed multipart body"},
      {"header line without colon", "/upload?cache_key=k", FormDataType(),
       "--" + std::string(kBoundary) + "\r\nnot a header\r\n\r\nA" + ClosingDelimiter(), 400,
       "malformed multipart body"},
      {"field cut short", "/upload", FormDataType(), PartHead(Field("cache_key", "")) + "abc", 400,
       "field cache_key too large or unreadable"},
      {"field over the limit", "/upload?cache_key=k", FormDataType(), MultipartBody({Field("note", big), File("A")}),
       400, "field note too large or unreadable"},
      {"unnamed field over the limit", "/upload?cache_key=k", FormDataType(),
       MultipartBody({Field("", big), File("A")}), 400, "field  too large or unreadable"},
      {"buffered archive cut short", "/upload", FormDataType(), PartHead(File("")) + std::string(300000, 'z'), 500,
       "failed to buffer upload"},
      {"streamed archive cut short", "/upload?cache_key=k", FormDataType(), PartHead(File("")) + "zzz", 500,
       "internal server error"},
      {"no archive, key given", "/upload?cache_key=k", FormDataType(), MultipartBody({Field("a", "b")}), 400,
       "missing file field"},
      {"no parts at all", "/upload", FormDataType(), MultipartBody({}), 400, "missing file field"},
      {"FILE is not the archive", "/upload?cache_key=k", FormDataType(), MultipartBody({{"FILE", "a.zip", "A"}}), 400,
       "missing file field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAPIServer api;
    // An empty contentType leaves the header line out altogether, which differs from sending the
    // header with an empty value.
    std::string headers = c.contentType.empty() ? "" : "Content-Type: " + c.contentType + "\r\n";
    // The body goes out as the row wrote it, so cases can leave out the closing delimiter or send
    // no delimiter at all.
    RawResponse response = api.Exchange(RawRequest("POST", c.target, headers, c.body));
    EXPECT_EQ(response.status, c.wantStatus);
    EXPECT_EQ(response.Get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, errorJSON(c.wantError, response));
    // Covers the row whose archive was already being buffered when the body ended: its partial
    // file must be removed too.
    EXPECT_TRUE(api.BufferFiles().empty());
    EXPECT_TRUE(api.UploadDirEntries().empty());
  }
}

// A field of exactly kMaxFieldBytes passes. MalformedBodies refuses the same field with one byte
// more, so the two tests together fix the limit.
TEST(UploadTest, FieldLimitIsInclusive) {
  FileAPIServer api;
  RawResponse response =
      api.Upload("/upload", {Field("note", std::string(kMaxFieldBytes, 'n')), Field("cache_key", "k"), File("A")});
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(ReadFileText(api.uploadDir() + "/k.zip"), "A");
}

// The type check looks at the last path element only: dir/sub/a.zip is accepted, while
// dir.zip/a.txt is refused although a directory in it ends in .zip. In the quoted-printable row,
// P=4B=03=04 decodes to P, K and the bytes 3 and 4, and the decoded form is what must reach the
// disk.
TEST(UploadTest, MethodsTypesAndNames) {
  struct Case {
    const char* name;
    std::string method;
    std::string contentType;
    std::vector<FormPart> parts;
    std::string wantStored;  // content of k.zip; "" when refused with kInvalidType
  } cases[] = {
      {"GET uploads like POST", "GET", FormDataType(), {File("A")}, "A"},
      {"multipart/mixed", "POST", "multipart/mixed; boundary=" + std::string(kBoundary), {File("A")}, "A"},
      {"media type in upper case", "POST", "Multipart/Form-Data; boundary=" + std::string(kBoundary), {File("A")}, "A"},
      {"no filename is upload.zip", "POST", FormDataType(), {{"file", std::nullopt, "A"}}, "A"},
      {"empty filename is upload.zip", "POST", FormDataType(), {File("A", "")}, "A"},
      {"last path element of filename", "POST", FormDataType(), {File("A", "dir/sub/a.zip")}, "A"},
      {"extension in upper case", "POST", FormDataType(), {File("A", "A.ZIP")}, "A"},
      {"other extension refused", "POST", FormDataType(), {File("A", "dir.zip/a.txt")}, ""},
      {"quoted-printable archive decoded",
       "POST",
       FormDataType(),
       {{"file", "a.zip", "P=4B=03=04", "Content-Transfer-Encoding: Quoted-Printable\r\n"}},
       "PK\x03\x04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAPIServer api;
    RawResponse response = api.Exchange(
        RawRequest(c.method, "/upload?cache_key=k", "Content-Type: " + c.contentType + "\r\n", MultipartBody(c.parts)));
    // An empty wantStored selects the refusal branch, so a row cannot use it to expect a stored
    // archive of no bytes.
    if (c.wantStored.empty()) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, errorJSON(kInvalidType, response));
    } else {
      EXPECT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(ReadFileText(api.uploadDir() + "/k.zip"), c.wantStored);
    }
  }
}

// Several "file" parts: the last one seen is stored, with its own name, and every
// buffered copy is gone after the answer.
TEST(UploadTest, SeveralArchiveParts) {
  // While the key is unknown, each archive part is buffered and a later one takes the place of the
  // earlier. Once the key is known, the next archive part is streamed and the walk stops there.
  // The stored content and the name used for the type check must come from the same part, so an
  // a.zip followed by b.txt is refused.
  struct Case {
    const char* name;
    std::string target;
    std::vector<FormPart> parts;
    std::string wantStored;  // "" when refused with kInvalidType
  } cases[] = {
      {"two buffered, key last", "/upload", {File("first"), File("second"), Field("cache_key", "k")}, "second"},
      {"buffered then streamed", "/upload", {File("first"), Field("cache_key", "k"), File("second")}, "second"},
      {"streamed first ends the walk", "/upload?cache_key=k", {File("first"), File("second")}, "first"},
      {"streamed part's name is used",
       "/upload",
       {File("first", "a.zip"), Field("cache_key", "k"), File("x", "b.txt")},
       ""},
      {"later buffered part's name is used",
       "/upload",
       {File("first", "a.zip"), File("x", "b.txt"), Field("cache_key", "k")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAPIServer api;
    RawResponse response = api.Upload(c.target, c.parts);
    if (c.wantStored.empty()) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, errorJSON(kInvalidType, response));
      EXPECT_TRUE(api.UploadDirEntries().empty());
    } else {
      EXPECT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(ReadFileText(api.uploadDir() + "/k.zip"), c.wantStored);
    }
    // Checked after refusals as well, since those rows have buffered at least one part by the time
    // the type is rejected.
    EXPECT_TRUE(api.BufferFiles().empty());
  }
}

// The archive is held in a buffer file only while the key is unknown; the file is
// private to the service and gone once the answer is out. A streamed archive never
// touches the buffer directory.
TEST(UploadTest, BufferedAndStreamedPaths) {
  // The request is sent in two pieces with a pause between them, so that the test can look at the
  // disk while the handler is still in the middle of the upload.
  struct Case {
    const char* name;
    std::string target;
    std::vector<FormPart> before;  // sent first; the archive is the last part
    std::vector<FormPart> after;   // sent once the handler holds the archive
    bool wantBuffered;
  } cases[] = {
      {"key after the archive", "/upload", {File(std::string(100000, 'a'))}, {Field("cache_key", "k")}, true},
      {"key in the query", "/upload?cache_key=k", {File(std::string(100000, 'a'))}, {}, false},
      {"key field first", "/upload", {Field("cache_key", "k"), File(std::string(100000, 'a'))}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAPIServer api;
    // The false argument leaves the body open, without its closing delimiter, so the archive is
    // not yet finished when the first piece ends.
    std::string first = MultipartBody(c.before, false);
    std::string rest;
    // The CR LF ends the content of the part before and belongs to the delimiter that follows, not
    // to the archive.
    for (const auto& part : c.after) rest += "\r\n" + PartHead(part) + part.content;
    rest += ClosingDelimiter();
    // The request is built whole, so its head describes the full body, and only then cut. Building
    // it from the first piece alone would announce too short a length.
    const std::string full = RawRequest("POST", c.target, "Content-Type: " + FormDataType() + "\r\n", first + rest);
    RawClient client(api.port());
    ASSERT_TRUE(client.Send(std::string_view(full).substr(0, full.size() - rest.size())));
    if (c.wantBuffered) {
      // Waits for the full size, not just for the file to appear. The archive consists of the
      // letter a, which cannot begin a delimiter, so the handler has no reason to hold back the
      // last bytes until more arrives.
      ASSERT_TRUE(eventually([&] {
        auto files = api.BufferFiles();
        return files.size() == 1 && std::filesystem::file_size(api.bufferDir() + "/" + files[0]) == 100000;
      }));
      std::string name = api.BufferFiles()[0];
      EXPECT_TRUE(std::regex_match(name, std::regex("upload-[0-9]+")));
      struct stat st {};
      ASSERT_EQ(::stat((api.bufferDir() + "/" + name).c_str(), &st), 0);
      // Only the owner may read or write the buffered part, whatever the umask of the process
      // allows.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(api.bufferDir().c_str(), &st), 0);
      // The expected mode is 0755 less the umask: 022 leaves 0755, 077 leaves 0700. The umask can
      // be read only by setting it, so the lambda sets 0 and at once puts the old value back. It
      // belongs to the whole process, so a file created by another thread in between would get the
      // mask 0.
      EXPECT_EQ(
          st.st_mode & 0777, 0755u & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
          }());
    } else {
      // The temporary file beside the final name shows that storage is already receiving the
      // archive, before the body has ended.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(api.uploadDir() + "/k.zip.tmp"); }));
      // The directory is created on first need, so a streamed upload must not leave even an empty
      // one.
      EXPECT_FALSE(std::filesystem::exists(api.bufferDir()));
    }
    ASSERT_TRUE(client.Send(rest));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(ReadFileText(api.uploadDir() + "/k.zip"), std::string(100000, 'a'));
    EXPECT_TRUE(api.BufferFiles().empty());
    // The buffer file is removed after the answer, but the directory stays for later uploads.
    EXPECT_EQ(std::filesystem::exists(api.bufferDir()), c.wantBuffered);
  }
}

TEST(UploadTest, BufferDirectoryFailure) {
  // A regular file takes the name of the buffer directory, so the directory cannot be created. The
  // stream is a temporary, so the file is written and closed before the upload starts.
  FileAPIServer api;
  { std::ofstream(api.bufferDir()) << "not a directory"; }
  RawResponse response = api.Upload("/upload", {File("A"), Field("cache_key", "k")});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, errorJSON("failed to buffer upload", response));
  // Every 500 leaves its error record, with the cause.
  auto records = api.HandlerRecords();
  ASSERT_EQ(records.size(), 1u);
  // Only the start of the record is compared, because the cause that follows depends on the
  // system. The key is still empty, as the failure comes before the cache_key field is read.
  EXPECT_TRUE(records[0].starts_with("error {\"msg\":\"upload failed\",\"request_id\":\"" +
                                     response.Get("X-Request-ID").value_or("") +
                                     "\",\"cache_key\":\"\",\"duration_ms\":N,\"wait_ms\":0,\"error\":\""))
      << records[0];
  // The logged cause must name the path, so that an operator can find what is in the way.
  EXPECT_NE(records[0].find(api.bufferDir()), std::string::npos) << records[0];
  // The streamed path does not need the directory.
  EXPECT_EQ(api.Upload("/upload?cache_key=k", {File("A")}).status, 200);
}

// A link planted under the buffer directory's name never receives a buffered part: the
// upload fails as a buffer failure and the link's target stays empty.
TEST(UploadTest, PlantedBufferDirectoryLinkIsRefused) {
  FileAPIServer api;
  TempDir outside;
  // The link leads to a real, writable directory, so buffering there would succeed if the link
  // were followed.
  std::filesystem::create_symlink(outside.path(), api.bufferDir());
  RawResponse response = api.Upload("/upload", {File("A"), Field("cache_key", "k")});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, errorJSON("failed to buffer upload", response));
  // Looks at the target itself, since an error answer alone would not show that nothing was
  // written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(api.UploadDirEntries(), std::vector<std::string>{});
}

// The interim answer is sent when the handler first reads the body, so a refused
// request never invites the body.
TEST(UploadTest, ContinueOnlyAfterTheTypeCheck) {
  FileAPIServer api;
  const std::string body = MultipartBody({File("A")});
  {
    // The client announces a body but does not send it. The inner scope closes this connection
    // before the second exchange begins.
    RawClient client(api.port());
    ASSERT_TRUE(client.Send("POST /upload?cache_key=k HTTP/1.1\r\nHost: t\r\nX-API-Key: " + std::string(kAPIKey) +
                            "\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    // The first answer on the connection must already be the final 400. An interim 100 here would
    // mean that the body was asked for before the type was checked.
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, errorJSON("request must be multipart/form-data", *response));
  }
  RawClient client(api.port());
  ASSERT_TRUE(client.Send("POST /upload?cache_key=k HTTP/1.1\r\nHost: t\r\nX-API-Key: " + std::string(kAPIKey) +
                          "\r\nContent-Type: " + FormDataType() +
                          "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until this arrives. A handler that did not trigger the interim answer
  // would fail here and not pass by accident.
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send(body));
  // The interim answer and the final one arrive on the same connection as two separate responses.
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
}

// With a bounded limiter the service call waits for a slot, reports the wait, and
// every way out of the handler gives the slot back.
TEST(UploadTest, LimiterSlotAroundTheServiceCall) {
  // Declared before the server, which gets only a raw pointer to it, so that the limiter is
  // destroyed last.
  auto limiter = NewIOLimiter(1);
  FileAPIServer api(limiter.get());
  {
    auto held = limiter->Acquire();
    // Needs std::launch::async. A deferred call would not start before get, and the wait for a
    // queued upload below would time out.
    auto pending = std::async(std::launch::async, [&] { return api.Upload("/upload?cache_key=k", {File("A")}); });
    ASSERT_TRUE(eventually([&] { return limiter->Waiting() == 1; }));
    // The sleep starts only after the upload is seen waiting, so the reported wait cannot be
    // shorter than these 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held.Release();
    EXPECT_EQ(pending.get().status, 200);
  }
  auto records = api.HandlerRecords();
  ASSERT_EQ(records.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(records[0], m, std::regex("\"wait_ms\":(\\d+)")));
  // Only a lower bound is checked, since scheduling can lengthen the wait but not shorten it.
  EXPECT_GE(std::stoi(m[1].str()), 30);

  // Refusals before and after the service call, and downloads of every outcome.
  EXPECT_EQ(api.Upload("/upload?cache_key=k", {File("A", "a.txt")}).status, 400);
  EXPECT_EQ(api.Upload("/upload", {Field("a", "b")}).status, 400);
  EXPECT_EQ(api.Download("/download/k").status, 200);
  EXPECT_EQ(api.Download("/download/none").status, 404);
  EXPECT_EQ(api.Download("/download/").status, 400);
  // With one slot in total, this Acquire can succeed only if the calls above have all given theirs
  // back.
  auto slot = std::async(std::launch::async, [&] { return limiter->Acquire(); });
  ASSERT_EQ(slot.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a slot was never given back";
}

// An upload whose client leaves while every transfer slot is taken ends as one whose
// client left before storage took the key's lock: the same record and answer, with the
// limiter's error as the cause. The slot count is unchanged afterwards.
TEST(UploadTest, CancelledWaitForASlotEndsLikeACancelledUpload) {
  struct Case {
    const char* name;
    // With 0 the request does not stop at the limiter and storage reports the cancellation. With 1
    // the wait for a slot reports it.
    int64_t maxTransfers;
    std::string wantError;
  } cases[] = {
      {"cancelled in storage", 0, "storage: upload cancelled: context canceled"},
      {"cancelled waiting for a slot", 1, "iolimit: wait for a transfer slot cancelled: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoneClientRig rig(c.maxTransfers);
    StringReader body(MultipartBody({File("A")}));
    // The handler is called directly with a context that is already cancelled, so no real
    // connection has to be broken at the right moment.
    http::Request request(rig.gone, body);
    request.method = "POST";
    request.target = "/upload?cache_key=k";
    request.path = "/upload";
    // No server parses the target here, so the path and the raw query have to be filled in by hand
    // to agree with it.
    request.rawQuery = "cache_key=k";
    request.header.Set("Content-Type", FormDataType());
    parcelry::testing::ResponseRecorder w;
    rig.handler->HandleUpload(w, request);

    EXPECT_EQ(w.status(), 500);
    // The request did not pass through the middleware, so there is no request ID, and the member
    // is empty here and in the record.
    EXPECT_EQ(w.body(), "{\"error\":\"internal server error\",\"request_id\":\"\"}\n");
    // Both times are replaced by N, so the two rows may differ only in the text of the error.
    EXPECT_EQ(rig.HandlerRecords(), std::vector<std::string>{"error {\"msg\":\"upload failed\",\"request_id\":\"\","
                                                             "\"cache_key\":\"k\",\"duration_ms\":N,\"wait_ms\":N,"
                                                             "\"error\":\"" +
                                                             c.wantError + "\"}"});
    // A cancelled upload must not leave an object under its key.
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() + "/k.zip"));
    rig.ExpectSlotsIntact();
  }
}

TEST(BufferUploadPartTest, BaseDirectory) {
  struct Case {
    const char* name;
    // Unset and empty are separate rows because getenv tells them apart, a null pointer against an
    // empty string. Both must lead to /tmp.
    const char* tmpdir;  // nullptr: unset
    bool useUploadDir;
    // The temporary directories get their names at run time, so rows refer to them by placeholder.
    // The first row points TMPDIR to a path that should not exist, to show that it is not
    // consulted when an upload directory is given.
    std::string wantBase;  // "<upload>", "<tmpdir>" or a fixed path
  } cases[] = {
      {"upload directory", "/nonexistent-tmp", true, "<upload>"},
      {"TMPDIR without upload directory", "<tmpdir>", false, "<tmpdir>"},
      {"empty TMPDIR", "", false, "/tmp"},
      {"unset TMPDIR", nullptr, false, "/tmp"},
  };
  const char* saved = std::getenv("TMPDIR");
  // The value is copied, since the pointer from getenv may no longer be valid after setenv or
  // unsetenv changes the variable.
  std::optional<std::string> savedValue = saved ? std::optional<std::string>(saved) : std::nullopt;
  TempDir upload, tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", std::string(c.tmpdir) == "<tmpdir>" ? tmp.path().c_str() : c.tmpdir, 1);
    }
    std::string base = c.wantBase == "<upload>" ? upload.path() : c.wantBase == "<tmpdir>" ? tmp.path() : c.wantBase;
    StringReader part("archive");
    auto file = bufferUploadPart(part, c.useUploadDir ? upload.path() : "");
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    // The base path becomes part of a pattern, so its special characters are escaped first: a dot
    // in a directory name must match a dot and not just any character.
    EXPECT_TRUE(std::regex_match(file->path(),
                                 std::regex(std::regex_replace(base, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                            "/\\.multipart-buffer/upload-[0-9]+")))
        << file->path();
    // Writing the 7 bytes of the word archive leaves the offset at their end. Without the Rewind
    // below, a read would start there and find nothing.
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 7);
    ASSERT_TRUE(file->Rewind().has_value());
    EXPECT_EQ(ReadAll(*file, 100).value_or(""), "archive");
    // Copied before the next line, which destroys the object that holds the path.
    std::string path = file->path();
    // Assigning an error destroys the buffer file held by the result, and that must remove it from
    // the disk.
    file = Fail(Error::New("dropped"));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The environment is shared by the whole process, so the old value is put back, or the variable
  // removed if there was none.
  if (savedValue) {
    ::setenv("TMPDIR", savedValue->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A reader that hands out `good` bytes, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string good) : good_(std::move(good)) {}
  // Hands out at most one buffer per call and erases what it gave. It does not report a normal end
  // of input: once good_ is empty, or if it was empty from the start, the read fails.
  Result<size_t> Read(std::span<char> buf) override {
    if (good_.empty()) return Fail(Error::New("connection reset"));
    size_t n = std::min(buf.size(), good_.size());
    good_.copy(buf.data(), n);
    good_.erase(0, n);
    return n;
  }

 private:
  std::string good_;
};

TEST(BufferUploadPartTest, CopyFailureLeavesNoFile) {
  TempDir upload;
  // 3 << 20 is 3,145,728 bytes, so a good deal has been copied by the time the reader fails.
  FailingReader part(std::string(3 << 20, 'x'));
  auto file = bufferUploadPart(part, upload.path());
  ASSERT_FALSE(file.has_value());
  // The reader's own error comes through unchanged, without a prefix from the copy.
  EXPECT_EQ(file.error().Message(), "connection reset");
  // is_empty throws if the path does not exist, so this also shows that the directory was created
  // and only the partial file removed.
  EXPECT_TRUE(std::filesystem::is_empty(upload.path() + "/.multipart-buffer"));
}

TEST(ReadPartStringTest, Limits) {
  struct Case {
    const char* name;
    std::string content;
    // Selects the FailingReader, which gives an error where the StringReader would report the end.
    bool fails;  // before the end
    size_t max;
    std::string want;
    // Empty means success. The read error row holds only two of four allowed bytes, and the error
    // must win over returning those two as a complete value.
    std::string wantError;
  } cases[] = {
      {"empty", "", false, 4, "", ""},
      {"under", "abc", false, 4, "abc", ""},
      {"exactly the limit", "abcd", false, 4, "abcd", ""},
      {"one over", "abcde", false, 4, "", "field too large"},
      {"read error", "ab", true, 4, "", "connection reset"},
      {"large exact", std::string(kMaxFieldBytes, 'v'), false, kMaxFieldBytes, std::string(kMaxFieldBytes, 'v'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Reader> reader;
    if (c.fails) {
      reader = std::make_unique<FailingReader>(c.content);
    } else {
      reader = std::make_unique<StringReader>(c.content);
    }
    auto got = readPartString(*reader, c.max);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
  // At most max + 1 bytes are taken from the part.
  StringReader long_("abcdefgh");
  // With a limit of 4, a fifth byte is enough to know that the part is too large. Reading abcde
  // leaves fgh, which the next line finds.
  ASSERT_FALSE(readPartString(long_, 4).has_value());
  EXPECT_EQ(ReadAll(long_, 100).value_or(""), "fgh");
}

// Sets the modification time of `path` (not following a link) to `age` before now.
void ageFile(const std::string& path, std::chrono::seconds age) {
  // utimensat takes the access time first and the modification time second. Both are set to the
  // same moment.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // The flag changes the link itself; without it the target would be aged instead. A failed ASSERT
  // returns only from this helper, which is why it has to return void.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Buffered parts older than any request are leftovers; younger ones may belong to a
// request still reading its body. Links in the buffer directory are left as they are.
TEST(RemoveStaleBuffersTest, RemovesOnlyOldRegularFiles) {
  TempDir dir, outside;
  const std::string buffers = multipartBufferDir(dir.path());
  const std::string target = outside.Write("host.txt", "host file");
  // The rows enclose the age limit: a part two hours old stays, one three hours old goes. The link
  // is three hours old as well, so its age cannot be what saves it.
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool link;
    bool wantPresent;
  } cases[] = {
      {"upload-1", std::chrono::hours(3), false, false},
      {"upload-2", std::chrono::seconds(0), false, true},
      {"upload-3", std::chrono::hours(2), false, true},
      {"upload-4", std::chrono::hours(3), true, true},
  };
  for (const auto& c : cases) {
    const std::string path = buffers + "/" + c.name;
    if (c.link) {
      std::filesystem::create_directories(buffers);
      std::filesystem::create_symlink(target, path);
    } else {
      dir.Write(std::string(kMultipartBufferDir) + "/" + c.name, "part");
    }
    // Set last, because writing the file would give it a fresh modification time.
    ageFile(path, c.age);
  }

  // Of the four entries only upload-1 is both a regular file and old enough, so the count is 1.
  EXPECT_EQ(removeStaleBuffers(dir.path(), std::chrono::system_clock::now()), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status describes the link itself. Following it would report on the target and miss a
    // removed link only by chance of the path.
    const auto status = std::filesystem::symlink_status(buffers + "/" + c.name);
    EXPECT_EQ(status.type() != std::filesystem::file_type::not_found, c.wantPresent);
  }
  // The target's content is read too, in case the link survived but the file behind it was
  // changed.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host file");
}

// A buffer directory that is a link is not entered.
TEST(RemoveStaleBuffersTest, BufferDirectoryLinkIsNotEntered) {
  TempDir dir, outside;
  const std::string old = outside.Write("upload-1", "part");
  // Old enough to be removed from a real buffer directory, so only the link can be the reason that
  // it stays.
  ageFile(old, std::chrono::hours(3));
  std::filesystem::create_directory_symlink(outside.path(), multipartBufferDir(dir.path()));
  EXPECT_EQ(removeStaleBuffers(dir.path(), std::chrono::system_clock::now()), 0u);
  EXPECT_TRUE(std::filesystem::exists(old));
}

// The start-up call removes both kinds of leftovers, leaves a locked temporary file to
// its upload, and reports the number once.
TEST(RemoveStaleTemporariesTest, RemovesLeftoversAndLogsTheirCount) {
  TempDir dir;
  dir.Write("a.zip.tmp", "left by a crash");
  const std::string locked = dir.Write("b.zip.tmp", "being written");
  dir.Write("k.zip", "object");
  const std::string old = dir.Write(std::string(kMultipartBufferDir) + "/upload-1", "part");
  ageFile(old, std::chrono::hours(3));
  // flock locks belong to the open file description, so this one conflicts with a lock attempt on
  // a separate open of the file, even within one process. It is held by holder until the test
  // ends.
  UniqueFd holder(::open(locked.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  LogCapture logs;
  auto service = parcelry::testing::NewLocalService(dir.path(), logs.logger());
  auto handler = NewHandler(*service, logs.logger());
  handler->RemoveStaleTemporaries();

  EXPECT_FALSE(std::filesystem::exists(dir / "a.zip.tmp"));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(locked));
  EXPECT_TRUE(std::filesystem::exists(dir / "k.zip"));
  std::vector<std::string> records;
  // Other log lines may be present, so only those that mention stale are kept.
  for (const auto& line : logs.Lines()) {
    if (line.find("stale") != std::string::npos) records.push_back(Normalize(line));
  }
  // The two removed files are a.zip.tmp, which nobody had locked, and the old upload-1. The locked
  // file is not counted.
  EXPECT_EQ(records, std::vector<std::string>{"info {\"msg\":\"removed stale temporary files\",\"count\":2}"});

  // Nothing left to remove: no record.
  handler->RemoveStaleTemporaries();
  // Kept in a variable so that begin and end refer to the same vector.
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("stale") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace parcelry::handler
