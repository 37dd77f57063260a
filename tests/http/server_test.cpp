// Wire-level tests of http::Server and its ResponseWriter: a real server on
// 127.0.0.1:0 and a raw-socket client that sees the exact bytes.
#include "http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "support/raw_client.h"
#include "support/test_server.h"
#include "util/context.h"
#include "util/io.h"
#include "util/unique_fd.h"

namespace parcelry::http {
namespace {

using ::testing::ElementsAre;
using testing::RawClient;
using testing::RawResponse;
using testing::TestServer;

// Upper bound for waits on something that should happen. A wait ends as soon as the event arrives,
// so a large value costs a passing run nothing and makes a stuck one fail instead of hanging.
constexpr auto kSafety = std::chrono::seconds(20);

// The blank line that ends the head is appended right after `extra`, so `extra` must consist of
// complete header lines, each with its own CRLF.
std::string get(std::string_view path = "/", std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Uses one connection for one request and drops it on return. Tests about reuse or closing need
// their own RawClient. A missing response is recorded as a failure and comes back as an empty
// RawResponse.
RawResponse exchange(uint16_t port, const std::string& request, bool head = false) {
  RawClient client(port);
  EXPECT_TRUE(client.Send(request));
  auto response = client.ReadResponse(head);
  EXPECT_TRUE(response.has_value());
  return response.value_or(RawResponse{});
}

// The head with the Date value blanked, for byte comparisons.
std::string withoutDate(std::string head) {
  return std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// A temporary file with `size` bytes of a repeating pattern; removed at scope end.
struct TempFile {
  explicit TempFile(size_t size) {
    char name[] = "/tmp/parcelry-http-XXXXXX";
    // mkstemp replaces the X characters in `name` in place, so the path can be copied only after
    // this call.
    fd = UniqueFd(::mkstemp(name));
    path = name;
    content.resize(size);
    // The pattern repeats after 26 bytes, so lost, repeated or shifted data shows up in a
    // comparison unless the shift is a multiple of 26.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(::write(fd.get(), content.data(), size), static_cast<ssize_t>(size));
  }
  // The destructor body runs before the members are destroyed, so the name goes first and the
  // descriptor closes after it. POSIX allows unlinking a file that is still open.
  ~TempFile() { ::unlink(path.c_str()); }
  UniqueFd fd;
  std::string path;
  std::string content;
};

TEST(ServerTest, SmallWholeBodiesGetContentLengthLongerOnesAreChunked) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    bool wantChunked;
  };
  // The limit of 2048 bytes applies to the body as a whole, not to a single write: 1000 + 1048
  // still gets a Content-Length, while 1000 + 1049 makes 2049 and is chunked.
  const Case cases[] = {
      {"one write of 2048 bytes", {2048}, false},
      {"one write of 2049 bytes", {2049}, true},
      {"two writes adding up to 2048", {1000, 1048}, false},
      {"two writes adding up to 2049", {1000, 1049}, true},
      {"a large write", {1 << 20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    // The handler refers to the loop's case by reference, which works because the server is
    // destroyed at the end of the same iteration. An ASSERT in here returns from the handler, not
    // from the test.
    TestServer server([&](ResponseWriter& w, Request&) {
      for (size_t n : c.writes) ASSERT_TRUE(w.write(std::string(n, 'x')));
    });
    for (size_t n : c.writes) want += std::string(n, 'x');
    RawResponse r = exchange(server.port(), get());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chunked, c.wantChunked);
    EXPECT_EQ(r.Get("Content-Length").has_value(), !c.wantChunked);
    if (!c.wantChunked) {
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(want.size()));
    }
    EXPECT_EQ(r.body, want);
  }
}

TEST(ServerTest, HeadIsInGoOrderWithDateAndSniffedType) {
  // The handler's own headers come first, sorted by canonical name, so the lower-case name set
  // second is sent first. Repeated values keep the order in which they were added. The headers the
  // server supplies follow: Date, Content-Length and the sniffed Content-Type.
  TestServer server([](ResponseWriter& w, Request&) {
    w.header().Set("X-Zeta", "1");
    w.header().Set("access-control-allow-origin", "*");
    w.header().Add("X-Multi", "a");
    w.header().Add("X-Multi", "b");
    (void)w.write("hello");
  });
  RawResponse r = exchange(server.port(), get());
  EXPECT_EQ(withoutDate(r.head), "HTTP/1.1 200 OK\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "X-Multi: a\r\n"
                                 "X-Multi: b\r\n"
                                 "X-Zeta: 1\r\n"
                                 "Date: *\r\n"
                                 "Content-Length: 5\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "\r\n");
  // The value was blanked in the comparison above, so its format is checked separately: a
  // two-digit day, English names and a GMT time.
  EXPECT_TRUE(std::regex_match(*r.Get("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                                          "Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")));
}

TEST(ServerTest, SniffsContentTypeOnlyWhenTheHandlerSetNone) {
  struct Case {
    std::string name;
    std::string contentType;  // set by the handler, "" for none
    std::string body;
    std::string want;
  };
  // The binary bodies are built with explicit lengths because a literal would end at its first
  // NUL, leaving the "binary" case empty. HTML is recognised after leading spaces, and JSON has no
  // signature of its own, so it counts as text unless the handler says otherwise.
  const Case cases[] = {
      {"text", "", "hello", "text/plain; charset=utf-8"},
      {"html", "", "  <html><body>x</body></html>", "text/html; charset=utf-8"},
      {"zip", "", std::string("PK\x03\x04rest", 8), "application/zip"},
      {"binary", "", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"json is text", "", "{\"a\":1}", "text/plain; charset=utf-8"},
      {"handler's type wins", "application/json", "{\"a\":1}", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ResponseWriter& w, Request&) {
      if (!c.contentType.empty()) w.header().Set("Content-Type", c.contentType);
      (void)w.write(c.body);
    });
    RawResponse r = exchange(server.port(), get());
    EXPECT_EQ(r.Get("Content-Type"), c.want);
    EXPECT_EQ(r.body, c.body);
  }
}

// With no body there is nothing to sniff, so Content-Type is absent. The explicit length of 0
// tells a keep-alive client that the answer is complete.
TEST(ServerTest, HandlerThatWritesNothingAnswers200WithEmptyBody) {
  TestServer server([](ResponseWriter&, Request&) {});
  RawResponse r = exchange(server.port(), get());
  EXPECT_EQ(withoutDate(r.head), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST(ServerTest, NoContentCarriesNoLengthAndRefusesABody) {
  // The client cannot see what write returned, so the handler stores it here. The outer optional
  // tells a handler that never ran from one whose write was refused.
  std::optional<Result<>> writeResult;
  TestServer server([&](ResponseWriter& w, Request&) {
    w.writeHeader(204);
    writeResult = w.write("x");
  });
  RawResponse r = exchange(server.port(), get());
  // A 204 ends at its blank line by definition, so neither Content-Length nor Content-Type may
  // appear, even though the handler tried to write a byte.
  EXPECT_EQ(withoutDate(r.head), "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n");
  ASSERT_TRUE(writeResult.has_value());
  ASSERT_FALSE(writeResult->has_value());
  EXPECT_TRUE(Is(writeResult->error(), ErrBodyNotAllowed));
}

TEST(ServerTest, HeaderValueLineBreaksAreSentAsSpaces) {
  TestServer server([](ResponseWriter& w, Request&) {
    // CR and LF are replaced one for one, so "\r\n" becomes two spaces. The text after it stays
    // inside the same value and does not start a header line of its own.
    w.header().Set("Content-Disposition", "attachment; filename=\"a\r\nX-Injected: 1.zip\"");
  });
  RawResponse r = exchange(server.port(), get());
  EXPECT_EQ(r.Get("Content-Disposition"), "attachment; filename=\"a  X-Injected: 1.zip\"");
  EXPECT_FALSE(r.Get("X-Injected").has_value());
}

TEST(ServerTest, WriteFileHoldsBackFilesUnder512Bytes) {
  struct Case {
    std::string name;
    size_t fileSize;
    int64_t count;
    bool wantChunked;
    size_t wantBody;
  };
  // What counts is the number of bytes to be sent, the smaller of file size and count. A
  // 10000-byte file with count 300 gets a Content-Length, and with count 5000 it is chunked. The
  // threshold is 512 here, not the 2048 that applies to write.
  const Case cases[] = {
      {"empty file", 0, 1 << 30, false, 0},
      {"511 bytes", 511, 1 << 30, false, 511},
      {"512 bytes", 512, 1 << 30, true, 512},
      {"three chunks worth", 20 << 20, 1 << 30, true, 20 << 20},
      {"count below the file size", 10000, 300, false, 300},
      {"count above 512 below the size", 10000, 5000, true, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.fileSize);
    // Filling the file left its offset at the end, and the body is expected to start at byte 0.
    ASSERT_EQ(::lseek(file.fd.get(), 0, SEEK_SET), 0);
    std::optional<Result<int64_t>> sent;
    TestServer server([&](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/octet-stream");
      sent = w.writeFile(file.fd.get(), c.count);
    });
    RawResponse r = exchange(server.port(), get());
    EXPECT_EQ(r.chunked, c.wantChunked);
    EXPECT_EQ(r.Get("Content-Length").has_value(), !c.wantChunked);
    EXPECT_EQ(r.body.size(), c.wantBody);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can be 20
    // MiB long.
    EXPECT_TRUE(r.body == file.content.substr(0, c.wantBody));
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    // The first dereference opens the optional and the second the Result. The assertion above must
    // hold for both, or this line would be undefined.
    EXPECT_EQ(**sent, static_cast<int64_t>(c.wantBody));
  }
}

TEST(ServerTest, HeadAnswersCarryNoBody) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  RawClient client(server.port());
  // Both requests go out together on one connection, so the second answer has to be found right
  // behind the first head.
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get()));
  // The length of 5 describes the body a GET would receive. Without this flag the reader would
  // take the start of the next answer for that body.
  auto head = client.ReadResponse(/*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), "5");
  // The next answer starts right after the head: no body bytes came in between.
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "hello");
}

TEST(ServerTest, KeepAliveServesSequentialAndPipelinedRequests) {
  // Handlers run on the server's threads while the test reads the count, hence the atomic.
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.write(r.path);
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(get("/one")));
  auto first = client.ReadResponse();
  // Two requests in one send test pipelining: the server must keep the bytes it has read past the
  // first request and answer in the order received.
  ASSERT_TRUE(client.Send(get("/two") + get("/three")));
  auto second = client.ReadResponse();
  auto third = client.ReadResponse();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "/one");
  EXPECT_EQ(second->body, "/two");
  EXPECT_EQ(third->body, "/three");
  // HTTP/1.1 connections persist by default, so staying open is not announced.
  EXPECT_FALSE(first->Get("Connection").has_value());
  EXPECT_EQ(calls.load(), 3);
}

TEST(ServerTest, ConnectionCloseRequestIsAnsweredAndClosed) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("x"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(get("/", "Connection: close\r\n")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, Http10) {
  struct Case {
    std::string name;
    std::string connection;
    size_t bodySize;
    std::string wantConnection;  // "" for no header
    bool wantLength;
    bool wantClosed;
  };
  // HTTP/1.0 has no chunked coding. A body of 5000 bytes is past the 2048 limit and gets no length
  // either, so only closing the connection can mark its end, and the keep-alive request cannot be
  // honoured. A 10-byte body has a length, so there the connection may stay open.
  const Case cases[] = {
      {"plain 1.0 closes", "", 10, "", true, true},
      {"keep-alive with a length stays open", "Connection: keep-alive\r\n", 10, "keep-alive", true, false},
      {"long body ends with the connection", "Connection: keep-alive\r\n", 5000, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ResponseWriter& w, Request& r) {
      EXPECT_EQ(r.proto, "HTTP/1.0");
      (void)w.write(std::string(c.bodySize, 'z'));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n" + c.connection + "\r\n"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->Get("Connection").value_or(""), c.wantConnection);
    EXPECT_EQ(r->Get("Content-Length").has_value(), c.wantLength);
    EXPECT_FALSE(r->Get("Transfer-Encoding").has_value());
    EXPECT_EQ(r->body, std::string(c.bodySize, 'z'));
    if (c.wantClosed) {
      EXPECT_TRUE(client.ServerClosed());
    } else {
      // A second answer on the same connection proves that it was really kept open, beyond what
      // the header says.
      ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n" + c.connection + "\r\n"));
      EXPECT_TRUE(client.ReadResponse());
    }
  }
}

// Reads the whole body and answers "<contentLength> <bytes read> <first byte><last byte>".
void echoBodySummary(ResponseWriter& w, Request& r) {
  // The buffer is reused for each Read, and a count of 0 marks the end of the body. `first` is
  // taken only while nothing has been counted, and `last` is overwritten on each round. For an
  // empty body both stay NUL and are still written, which is why the "no body" case expects two
  // NUL bytes.
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  char first = 0, last = 0;
  for (;;) {
    auto n = r.body().Read(buf);
    if (!n) {
      (void)w.write("error: " + n.error().Message());
      return;
    }
    if (*n == 0) break;
    if (total == 0) first = buf[0];
    last = buf[*n - 1];
    total += static_cast<int64_t>(*n);
  }
  (void)w.write(std::to_string(r.contentLength) + " " + std::to_string(total) + " " + first + last);
}

TEST(ServerTest, StreamsRequestBodies) {
  TestServer server(echoBodySummary);
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // At 8 MiB the body is eight times the handler's buffer, so it takes several reads. The marked
  // ends show whether a byte was lost at either side.
  std::string big(8 << 20, 'm');
  big.front() = 'A';
  big.back() = 'Z';
  // Chunk sizes are hexadecimal: 3 + 1a (26) + 1 gives 30 bytes. The total is not known in advance
  // for a chunked body, so contentLength is -1, while a request without a body reports 0.
  const Case cases[] = {
      {"content length",
       "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       std::to_string(big.size()) + " " + std::to_string(big.size()) + " AZ"},
      {"chunked",
       "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1a\r\n" + std::string(26, 'q') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       "-1 30 az"},
      {"no body", "POST /u HTTP/1.1\r\nHost: t\r\n\r\n", "0 0 " + std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // Sending runs on its own thread so that this one can read at the same time; a large body can
    // fill the socket buffers and block the sender. The appended GET is the request that checks
    // reuse.
    std::thread writer([&] { client.Send(c.request + get()); });
    auto r = client.ReadResponse();
    auto next = client.ReadResponse();  // the connection stays usable
    // The join comes before the ASSERT, which returns from the test on failure. Destroying a
    // thread that is still joinable would terminate the process.
    writer.join();
    ASSERT_TRUE(r && next);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(next->status, 200);
  }
}

TEST(ServerTest, TruncatedBodyIsAnErrorForTheHandler) {
  // Declared before the server so that it outlives the handler that sets it. The message crosses
  // from the server's thread to the test through this promise.
  std::promise<std::string> got;
  TestServer server([&](ResponseWriter&, Request& r) {
    auto all = ReadAll(r.body(), 1 << 20);
    got.set_value(all ? "no error" : all.error().Message());
  });
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this"));
    // Just 9 of the declared 100 bytes were sent. Ending the write side lets the server see the
    // end of input now instead of waiting for the rest.
    client.ShutdownWrite();
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(future.get(), "unexpected EOF");
  }
}

TEST(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  struct Case {
    std::string name;
    bool handlerReads;
  };
  for (const auto& c : {Case{"handler reads", true}, Case{"handler does not read", false}}) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ResponseWriter& w, Request& r) {
      if (c.handlerReads) {
        auto body = ReadAll(r.body(), 1024);
        (void)w.write(body ? *body : body.error().Message());
      } else {
        (void)w.write("refused");
      }
    });
    RawClient client(server.port());
    // The client sends the head alone and holds back the 5 body bytes, as Expect: 100-continue
    // allows. A server that waited for them without answering would stall here.
    ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto first = client.ReadResponse();
    ASSERT_TRUE(first);
    if (c.handlerReads) {
      // The interim response is a bare status line with no headers. The real answer follows on the
      // same connection after the body, and reuse is still possible.
      EXPECT_EQ(first->head, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(client.Send("hello"));
      auto final = client.ReadResponse();
      ASSERT_TRUE(final);
      EXPECT_EQ(final->body, "hello");
      EXPECT_FALSE(final->Get("Connection").has_value());
    } else {
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(first->body, "refused");
      // With no 100 sent, the server cannot tell whether the client will still send its 5 bytes.
      // Closing avoids reading them as the start of another request.
      EXPECT_EQ(first->Get("Connection"), "close");
      EXPECT_TRUE(client.ServerClosed());
    }
  }
}

TEST(ServerTest, ProtocolErrorsAreAnsweredBeforeAnyHandler) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // The value alone is 1,126,400 bytes. The next test passes with 1,024,000, so the limit lies
  // between the two.
  const std::string huge = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n";
  // These answers carry no Date and no Content-Length, so the body ends where the connection ends.
  // The status line says HTTP/1.1 even for the case that was sent as HTTP/1.0.
  const Case cases[] = {
      {"header over the limit", huge,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"garbage", "this is not http\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      // Two Host headers leave the request's authority ambiguous (a proxy in front may
      // have routed by the other one): refused, whatever the case of the second name.
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"Host twice in different case, same value", "GET / HTTP/1.0\r\nHost: a\r\nhOST: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"bad escape in the path", get("/a%zz"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      // A body length the server cannot count in 64 signed bits: never a negative (or
      // chunked, for 2^64 - 1) length that a handler would take at its word.
      {"declared length of 2^63", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"declared length of 2^64 - 1", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
  };
  // One counter and one server serve the whole table, so the single check after the loop covers
  // every case.
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter&, Request&) { ++calls; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // The server may answer and stop reading before the oversized header has been sent in full, so
    // sending must not hold up reading. The result of Send is ignored because it may fail for that
    // reason.
    std::thread writer([&] { client.Send(c.request); });
    bool closed = false;
    std::string got = client.ReadToEnd(&closed);
    writer.join();
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, HeaderJustUnderTheLimitIsServed) {
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.write(std::to_string(r.header.Get("X-Big").size())); });
  // Together with the 431 case this brackets the limit. The handler reports the size it received,
  // so a value cut short would be noticed too.
  std::string value(1000 * 1024, 'h');
  RawResponse r = exchange(server.port(), get("/", "X-Big: " + value + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(value.size()));
}

TEST(ServerTest, UnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenLarge) {
  struct Case {
    std::string name;
    size_t bodySize;
    bool chunked;
    bool wantReuse;
  };
  // The drain limit lies between 100 KiB and 1 MiB and is tested for both framings, since a
  // chunked body does not announce its size up front.
  const Case cases[] = {
      {"small length body", 100 * 1024, false, true},
      {"small chunked body", 100 * 1024, true, true},
      {"large length body", 1 << 20, false, false},
      {"large chunked body", 1 << 20, true, false},
  };
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ignored your body"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.bodySize, 'b');
    std::string request = "POST / HTTP/1.1\r\nHost: t\r\n";
    if (c.chunked) {
      char size[32];
      // The chunk size line is hexadecimal: 100 KiB is 102400 bytes, written as 19000. The whole
      // body travels as one chunk, followed by the terminating zero chunk.
      std::snprintf(size, sizeof size, "%zx", body.size());
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    RawClient client(server.port());
    std::thread writer([&] { client.Send(request); });
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored your body");
    // The Connection header appears only when the server is going to close, so a client knows
    // before its next request whether it can reuse the connection.
    EXPECT_EQ(r->Get("Connection").has_value(), !c.wantReuse);
    writer.join();
    if (c.wantReuse) {
      // Body bytes left unread would be parsed as the next request line, so a proper answer here
      // shows that the small body was consumed to its end.
      ASSERT_TRUE(client.Send(get()));
      EXPECT_TRUE(client.ReadResponse());
    } else {
      EXPECT_TRUE(client.ServerClosed());
    }
  }
}

TEST(ServerTest, ContextIsCancelledWhenTheClientLeaves) {
  std::promise<std::string> seen;
  std::promise<void> started;
  TestServer server([&](ResponseWriter&, Request& r) {
    std::string first = r.ctx().err() ? "cancelled at start" : "live at start";
    started.set_value();
    auto until = std::chrono::steady_clock::now() + kSafety;
    // The handler neither reads nor writes, so no failing call can reveal that the client has
    // gone; the server must notice while the handler is running. The time bound ends the loop with
    // "never cancelled" instead of leaving the worker stuck.
    while (!r.ctx().err() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto err = r.ctx().err();
    seen.set_value(first + ", then " + (err ? err->Message() : "never cancelled"));
  });
  auto client = std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(client->Send(get()));
  // The handler signals after its first look at the context. Dropping the client earlier could
  // cancel the context before that look and spoil "live at start".
  ASSERT_EQ(started.get_future().wait_for(kSafety), std::future_status::ready);
  client.reset();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(future.get(), "live at start, then context canceled");
}

TEST(ServerTest, IdleAndReadTimeoutsCloseConnections) {
  auto options = TestServer::Options([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  // The idle limit covers the gap after an answer and the read limit a request that has begun.
  // They differ so that each block below exercises its own.
  options.idleTimeout = std::chrono::milliseconds(50);
  options.readTimeout = std::chrono::milliseconds(200);
  TestServer server(std::move(options));
  {
    SCOPED_TRACE("idle after an answer");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(get()));
    ASSERT_TRUE(client.ReadResponse());
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    SCOPED_TRACE("header never finished");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost"));
    std::string extra;
    EXPECT_TRUE(client.ServerClosed(&extra));
    // An unfinished header is dropped in silence: the connection closes with no error response.
    EXPECT_EQ(extra, "");
  }
  {
    // A client that trickles its header a byte at a time keeps the connection busy, but
    // the read deadline counts from the first byte: it is cut all the same, and other
    // clients are served meanwhile.
    SCOPED_TRACE("header trickled in");
    RawClient slow(server.port());
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    RawClient other(server.port());
    ASSERT_TRUE(other.Send(get()));
    auto answered = other.ReadResponse();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    const auto until = std::chrono::steady_clock::now() + kSafety;
    // A send can still succeed locally just after the peer has closed, so the loop goes on until
    // one fails. At 20 ms a byte, about ten bytes fit into the 200 ms read limit, and a deadline
    // restarted by each byte would keep this going until kSafety.
    while (slow.Send("X") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(slow.ServerClosed());
  }
}

// With the general pool busy, a request on a reserved path is served from the reserve;
// any other waits for a worker: it gets one when it comes free, or 503 with
// Retry-After once it has waited past the bound.
TEST(ServerTest, ReservedPathsAnswerWhileThePoolIsBusyAndOthersWaitOrGet503) {
  std::promise<void> release;
  // A shared future lets the handler wait through a reference without consuming it, as a plain
  // future could only be read once.
  auto released = release.get_future().share();
  std::atomic<int> holding{0};
  auto options = TestServer::Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      ++holding;
      released.wait();
    }
    (void)w.write("ok " + r.path);
  });
  options.maxWorkers = 1;
  // "/health" names one path, while "/admin/" covers what lies below it, as the request for
  // "/admin/api/x" shows.
  options.reservePaths = {"/health", "/admin/"};
  // The bound must be well above the 50 ms pause in the last block, whose request should still get
  // the worker, and short enough that the 503 comes soon.
  options.maxWorkerWait = std::chrono::milliseconds(300);
  TestServer server(std::move(options));

  RawClient holder(server.port());
  ASSERT_TRUE(holder.Send(get("/hold")));
  // A finished send does not mean that the request has reached its handler. Without this wait a
  // later request could take the only worker and the pool would not be busy.
  auto until = std::chrono::steady_clock::now() + kSafety;
  while (holding.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(holding.load(), 1);

  for (const char* path : {"/health", "/admin/api/x"}) {
    SCOPED_TRACE(path);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(get(path)));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok " + std::string(path));
  }
  {
    SCOPED_TRACE("a request waiting past the bound");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(get("/other")));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->Get("Retry-After"), "1");
    // The connection is closed after the 503, so a client that retries has to connect again.
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    SCOPED_TRACE("a request that gets the worker when it comes free");
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(get("/other")));
    // Gives the request time to arrive and start waiting while the worker is still held. If it
    // came after the release it would be served at once and the wait would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok /other");
    // The held request was under way the whole time, and its answer completes normally once
    // released; the waiting bound applies to getting a worker, not to running.
    auto held = holder.ReadResponse();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "ok /hold");
  }
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      releaseFuture.wait();
    }
    (void)w.write("done");
  });
  // This connection has finished one request and stays open, which makes it idle, while the next
  // one is held inside its handler. Shutdown must treat the two differently.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.Send(get()));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient active(server.port());
  ASSERT_TRUE(active.Send(get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(kSafety), std::future_status::ready);

  // Shutdown blocks until the active request ends, and the test has to release that request, so
  // the call needs its own thread.
  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(kSafety); });
  // Seeing this connection close also proves that Shutdown has begun, which gives the check on the
  // next line its meaning: Shutdown is running but has not returned.
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  auto answer = active.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  // The client did not ask for a close. The header is there because the answer was finished while
  // the server was shutting down.
  EXPECT_EQ(answer->Get("Connection"), "close");
  EXPECT_TRUE(active.ServerClosed());
  ASSERT_EQ(shutdown.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
  // ErrServerClosed is how the serving loop reports an orderly stop, as opposed to a failure. The
  // last check shows that the port no longer accepts connections.
  EXPECT_TRUE(Is(server.WaitServe(), ErrServerClosed));
  EXPECT_FALSE(RawClient(server.port()).connected());
}

TEST(ServerTest, ShutdownPastItsDeadlineReportsContextDeadlineExceeded) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) {
    entered.set_value();
    releaseFuture.wait();
    (void)w.write("late");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(get()));
  ASSERT_EQ(entered.get_future().wait_for(kSafety), std::future_status::ready);
  // The handler is still held, so the 50 ms must run out. Passing the deadline ends the wait, not
  // the handler: after the release the client still receives its full answer.
  auto result = server.Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  // The text and the identity are checked separately, because callers may log the message or
  // branch on the error with Is.
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
  release.set_value();
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "late");
}

TEST(ServerTest, ListenErrorsUseTheSocketLayersText) {
  // Port 0 lets the system choose a free port. The server keeps listening until the end of the
  // test, which is what makes the "port in use" case fail to bind.
  Server first(TestServer::Options([](ResponseWriter&, Request&) {}));
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string name;
    std::string addr;
    std::string want;
  };
  // For the two malformed addresses the text names the offending part, so ":99999" is reported as
  // 99999. For a bind failure it gives the full address and then the system's reason.
  const Case cases[] = {
      {"port above 65535", ":99999", "listen tcp: address 99999: invalid port"},
      {"no port", "8080", "listen tcp: address 8080: missing port in address"},
      {"port in use", taken, "listen tcp " + taken + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(TestServer::Options([](ResponseWriter&, Request&) {}));
    auto result = server.Listen(c.addr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.want);
  }
}

TEST(ServerTest, RequestCarriesWhatTheClientSent) {
  std::promise<std::string> seen;
  TestServer server([&](ResponseWriter&, Request& r) {
    // Header lookup ignores case: the client sends X-API-KEY and the handler asks for x-api-key.
    // Host is moved out of the header map into r.host. The client's port differs between runs, so
    // only the start of remoteAddr is checked.
    seen.set_value(r.method + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" + r.host + "|" +
                   r.header.Get("x-api-key") + "|" + (r.header.Has("Host") ? "host kept" : "host moved") + "|" +
                   (r.remoteAddr.starts_with("127.0.0.1:") ? "remote ok" : r.remoteAddr));
  });
  // The method keeps its lower case. Only `path` is decoded, giving "/download/a b", while
  // `target` and `rawQuery` stay as sent, including the '+', so decoding the query is left to
  // ParseQuery.
  exchange(server.port(), "patch /download/a%20b?cache_key=x+y HTTP/1.1\r\nHost: example:8080\r\nX-API-KEY: k\r\n\r\n");
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(future.get(),
            "patch|/download/a%20b?cache_key=x+y|/download/a b|cache_key=x+y|example:8080|k|host moved|remote ok");
}

}  // namespace
}  // namespace parcelry::http
