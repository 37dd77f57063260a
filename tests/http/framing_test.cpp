// The framing decision on its own: which answers get a length, which are chunked, which
// end the connection, and what happens to an unread request body.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace parcelry::http {
namespace {

// The expected Framing, field by field. An empty string means that the decision supplies no such
// field, not that the answer lacks one: with a declared length of 10, contentLength is 10 but
// contentLengthField stays empty, because the handler's own field is still in the header. A
// contentLength of -1 means that no length is given.
struct Want {
  bool chunked;
  bool close;
  int64_t contentLength;
  std::string contentLengthField, connection, transferEncoding;
};

TEST(FramingTest, DecidesLengthChunkingAndClose) {
  struct Case {
    const char* name;
    FramingInput in;
    std::vector<std::pair<std::string, std::string>> header;  // the handler's fields
    Want want;
    // DecideFraming edits the header it is handed, so what remains is part of the result. A 304
    // with Content-Type and Etag is left with Etag alone.
    std::vector<std::string> headerAfter;  // names left, in order
  };
  // Starts from a default FramingInput, so that a row states just the settings that differ from
  // it.
  auto input = [](auto edit) {
    FramingInput in;
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"whole small body gets its length",
       input([](FramingInput& in) { in.handlerDone = true, in.first = "hello"; }),
       {},
       {false, false, 5, "5", "", ""},
       {}},
      {"streamed body is chunked",
       input([](FramingInput& in) { in.first = "part"; }),
       {},
       {true, false, -1, "", "", "chunked"},
       {}},
      {"declared length is kept, no chunking",
       input([](FramingInput& in) { in.first = "part", in.declaredLength = 10; }),
       {{"Content-Length", "10"}},
       {false, false, 10, "", "", ""},
       {"Content-Length"}},
      {"client asks to close",
       input([](FramingInput& in) { in.wantsClose = true, in.handlerDone = true; }),
       {},
       {false, true, 0, "0", "close", ""},
       {}},
      {"server shutting down",
       input([](FramingInput& in) { in.keepAlives = false, in.handlerDone = true; }),
       {{"Connection", "close"}},
       {false, true, 0, "0", "close", ""},
       {}},
      {"HTTP/1.0 without keep-alive ends with the connection",
       input([](FramingInput& in) { in.protoMinor = 0, in.wantsClose = true, in.first = "x"; }),
       {},
       {false, true, -1, "", "", ""},
       {}},
      {"HTTP/1.0 keep-alive with a known length",
       input([](FramingInput& in) { in.protoMinor = 0, in.wants10KeepAlive = true, in.handlerDone = true; }),
       {},
       {false, false, 0, "0", "keep-alive", ""},
       {}},
      {"204 drops length and encoding",
       input([](FramingInput& in) { in.status = 204, in.handlerDone = true; }),
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       {false, false, -1, "", "", ""},
       {}},
      {"304 drops the content type too",
       input([](FramingInput& in) { in.status = 304, in.handlerDone = true; }),
       {{"Content-Type", "text/plain"}, {"Etag", "x"}},
       {false, false, -1, "", "", ""},
       {"Etag"}},
      {"HEAD without body bytes gets no computed length",
       input([](FramingInput& in) { in.isHead = true, in.handlerDone = true; }),
       {},
       {false, false, -1, "", "", ""},
       {}},
      {"identity encoding ends with the connection",
       input([](FramingInput& in) { in.first = "x"; }),
       {{"Transfer-Encoding", "identity"}},
       {false, true, -1, "", "close", ""},
       {}},
      {"handler's chunked encoding is the server's",
       input([](FramingInput& in) { in.first = "x"; }),
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}},
       {true, false, -1, "", "", "chunked"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header header;
    for (const auto& [k, v] : c.header) header.Add(k, v);
    // A copy, because the rows are const and the declared length may still be filled in below.
    FramingInput in = c.in;
    // Derives the declared length from the handler's field unless the row has set one. A
    // Transfer-Encoding rules that out: the row with chunked and Content-Length 9 keeps -1 and is
    // expected to come out chunked, with both fields removed.
    if (in.declaredLength == -1 && header.Has("Content-Length") && !header.Has("Transfer-Encoding")) {
      in.declaredLength = std::stoll(header.Get("Content-Length"));
    }
    Framing got = DecideFraming(in, header);
    EXPECT_EQ(got.chunked, c.want.chunked);
    EXPECT_EQ(got.close, c.want.close);
    EXPECT_EQ(got.contentLength, c.want.contentLength);
    EXPECT_EQ(got.contentLengthField, c.want.contentLengthField);
    EXPECT_EQ(got.connection, c.want.connection);
    EXPECT_EQ(got.transferEncoding, c.want.transferEncoding);
    std::vector<std::string> left;
    // Compares names only; the values of surviving fields are not checked.
    for (const auto& [k, v] : header.entries()) left.push_back(k);
    EXPECT_EQ(left, c.headerAfter);
  }
}

// Counts the calls to settleBody as well as checking the decision, since settling a body that
// nobody needs would make a closing connection wait for nothing.
TEST(FramingTest, UnreadRequestBodyIsSettledOnlyWhenTheConnectionWouldStay) {
  struct Case {
    const char* name;
    int64_t requestLength;
    bool wantsClose;
    bool continueUnanswered;
    std::optional<BodySettled> outcome;  // nullopt: must not be asked
    bool wantClose, wantLimitHit;
    std::string wantConnection;
  };
  const Case cases[] = {
      {"no body: nothing to settle", 0, false, false, std::nullopt, false, false, ""},
      {"drained", 100, false, false, BodySettled::kConsumed, false, false, ""},
      {"too big to drain", 1 << 20, false, false, BodySettled::kTooBig, true, true, "close"},
      {"unreadable", -1, false, false, BodySettled::kFailed, true, false, "close"},
      {"closing anyway: left alone", 100, true, false, std::nullopt, true, false, "close"},
      {"continue never sent: left alone", 100, false, true, std::nullopt, true, false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    FramingInput in;
    // With the handler done and no answer bytes, the answer has a known length of 0. It gives no
    // reason to close by itself, so a close in these rows comes from the request side.
    in.handlerDone = true;
    in.requestLength = c.requestLength;
    in.wantsClose = c.wantsClose;
    in.continueUnanswered = c.continueUnanswered;
    in.settleBody = [&] {
      ++asked;
      // Rows that expect no call still need a return value here. It cannot hide a mistake, because
      // the count of calls is checked too.
      return c.outcome.value_or(BodySettled::kConsumed);
    };
    Header header;
    // The handler asks for keep-alive in all rows. That request must not win over a close, and
    // where the connection stays open the decision still supplies no Connection value.
    header.Add("Connection", "keep-alive");
    Framing got = DecideFraming(in, header);
    // Exactly one call when an outcome is given: a second would try to drain a body that has
    // already been dealt with.
    EXPECT_EQ(asked, c.outcome ? 1 : 0);
    EXPECT_EQ(got.close, c.wantClose);
    EXPECT_EQ(got.bodyLimitHit, c.wantLimitHit);
    EXPECT_EQ(got.connection, c.wantConnection);
  }
}

TEST(FramingTest, SniffsTheTypeOfAnUntypedBody) {
  FramingInput in;
  in.handlerDone = true;
  in.first = "<!DOCTYPE html><p>hi";
  Header header;
  EXPECT_EQ(DecideFraming(in, header).contentType, "text/html; charset=utf-8");
  // The same untyped body again, now with a type set by the handler. The empty result means that
  // sniffing must not override it.
  header.Set("Content-Type", "application/zip");
  EXPECT_EQ(DecideFraming(in, header).contentType, "");
}

}  // namespace
}  // namespace parcelry::http
