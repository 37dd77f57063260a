/*
 * Checks the exact bytes, status and Content-Type that WriteError and WriteJSON produce. The first
 * two tests send answers into a ResponseRecorder and compare what it captured, so a change in
 * escaping, member order or the final newline shows up as a failure. WriteJSON is driven once with
 * a record that has an Encode method and once with a callback, and both must give the same body.
 * The last test replaces the recorder with a writer whose writes fail, to show that the status and
 * header are still set.
 */
#include "handler/response.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace parcelry::handler {
namespace {

using testing::ResponseRecorder;

TEST(ResponseTest, WriteErrorBytes) {
  struct Case {
    const char* name;
    int status;
    std::string presetContentType;  // "" for none
    std::string message;
    std::string requestID;
    std::string wantBody;
  } cases[] = {
      {"request without identifier", 400, "", "missing cache_key", "",
       "{\"error\":\"missing cache_key\",\"request_id\":\"\"}\n"},
      {"with identifier", 404, "", "file not found", "req-0123456789abcdef",
       "{\"error\":\"file not found\",\"request_id\":\"req-0123456789abcdef\"}\n"},
      {"html characters escaped", 400, "", "a&b <x>", "<",
       "{\"error\":\"a\\u0026b \\u003cx\\u003e\",\"request_id\":\"\\u003c\"}\n"},
      {"quotes, controls, invalid UTF-8 and separators", 500, "", "\"k\\\"\n\t\x01\xff\xe2\x80\xa8", "",
       "{\"error\":\"\\\"k\\\\\\\"\\n\\t\\u0001\\ufffd\\u2028\",\"request_id\":\"\"}\n"},
      {"non-ASCII kept", 400, "", "文件 ü", "", "{\"error\":\"文件 ü\",\"request_id\":\"\"}\n"},
      {"earlier Content-Type replaced", 500, "text/plain; charset=utf-8", "boom", "",
       "{\"error\":\"boom\",\"request_id\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    if (!c.presetContentType.empty()) rec.header().Set("Content-Type", c.presetContentType);
    WriteError(rec, c.status, c.message, c.requestID);
    EXPECT_EQ(rec.status(), c.status);
    // Comparing the whole list of values, not just the first, shows that a preset type was
    // replaced and not joined by a second one.
    EXPECT_EQ(rec.sentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(rec.body(), c.wantBody);
  }
}

// A record of the kind the handlers define: members in declared order, none left out.
struct sampleRecord {
  std::string name;
  int64_t size;
  uint64_t total;
  void Encode(json::Writer& w) const {
    w.BeginObject().Key("name").String(name).Key("size").Int(size).Key("total").Uint(total).EndObject();
  }
};

TEST(ResponseTest, WriteJSONEncodesRecordsAndCallbacksAlike) {
  // The total is 2^64 - 1, which does not fit an int64_t, so it comes out right only if Uint keeps
  // the full unsigned range.
  const sampleRecord record{"a&b", -1, 18446744073709551615u};
  const std::string want = "{\"name\":\"a\\u0026b\",\"size\":-1,\"total\":18446744073709551615}\n";

  ResponseRecorder fromRecord;
  WriteJSON(fromRecord, 200, record);
  EXPECT_EQ(fromRecord.body(), want);
  EXPECT_EQ(fromRecord.status(), 200);

  ResponseRecorder fromCallback;
  WriteJSON(fromCallback, 201, [&](json::Writer& w) { record.Encode(w); });
  EXPECT_EQ(fromCallback.body(), want);
  EXPECT_EQ(fromCallback.status(), 201);
  EXPECT_EQ(fromCallback.sentHeader().Get("Content-Type"), "application/json");
}

// A client that has gone away: every write fails.
class GoneWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    // Zero means that no status was sent. The first one sticks, so a later attempt to send another
    // cannot hide it from the test.
    if (status_ == 0) status_ = status;
  }
  Result<> write(std::string_view) override { return Fail(Error::New("broken pipe")); }
  Result<int64_t> writeFile(int, int64_t) override { return Fail(Error::New("broken pipe")); }
  bool wroteHeader() const override { return status_ != 0; }
  void abandon() override {}
  int status_ = 0;

 private:
  http::Header header_;
};

// WriteError must return normally although the body cannot be delivered.
TEST(ResponseTest, WriteFailuresAreIgnored) {
  GoneWriter w;
  WriteError(w, 500, "boom", "req-0000000000000000");
  EXPECT_EQ(w.status_, 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace parcelry::handler
