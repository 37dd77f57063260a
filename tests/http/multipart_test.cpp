/*
 * Exercises the streaming multipart reader and the two helpers that take a Content-Type apart. Two
 * small stream classes play the connection: one hands out a body in pieces of a chosen size, the
 * other breaks off with an error. readAll drives a MultipartReader as a consumer would, calling
 * NextPart and then reading that part to its end, and gathers the parts and the first error in a
 * ReadOutcome. The two large body tables run each row under every entry of kFeeds, so a result may
 * not depend on where the bytes happen to be split.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace parcelry::http {
namespace {

// Feeds `data` in pieces: every Read returns at most `chunk` bytes, or a random size
// in [1, chunk] when `randomSizes`.
class ChunkReader final : public Reader {
 public:
  // The seed has a fixed default, so the random piece sizes repeat from run to run and a failure
  // can be reproduced.
  ChunkReader(std::string data, size_t chunk, bool randomSizes, uint32_t seed = 1)
      : data_(std::move(data)), chunk_(chunk), random_(randomSizes), rng_(seed) {}
  // Hands out the smallest of the caller's space, the piece limit and the bytes left. Once the
  // data is used up the last of these is 0, and a return of 0 is how a Reader reports the end of
  // the stream.
  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    size_t limit = chunk_;
    // The range starts at 1, because a draw of 0 would look like the end of the stream in the
    // middle of the data.
    if (random_) limit = std::uniform_int_distribution<size_t>(1, chunk_)(rng_);
    size_t n = std::min({buf.size(), limit, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  bool random_;
  std::mt19937 rng_;
  size_t reads_ = 0;
};

// Hands out `data`, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Fails where ChunkReader would return 0, so the consumer meets an error after the last byte
    // instead of an orderly end. Further calls fail in the same way.
    if (pos_ == data_.size()) return Fail(Error::New("connection reset"));
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct GotPart {
  std::string formName;
  std::string fileName;
  std::string body;
};

struct ReadOutcome {
  std::vector<GotPart> parts;
  std::string error;  // "" when the body ended with the close delimiter
};

// Reads every part fully with reads of `readSize` bytes.
ReadOutcome readAll(MultipartReader& mr, size_t readSize) {
  ReadOutcome out;
  std::vector<char> buf(readSize);
  // The bound turns a reader that never reports the end into a failed test with "too many parts"
  // instead of an endless loop.
  for (int guard = 0; guard < 10000; ++guard) {
    auto part = mr.NextPart();
    if (!part) {
      out.error = part.error().Message();
      return out;
    }
    // A null part is the orderly end after the close delimiter. It is a success value, distinct
    // from the error handled above.
    if (*part == nullptr) return out;
    GotPart got{(*part)->FormName(), (*part)->FileName(), ""};
    for (;;) {
      auto n = (*part)->Read(buf);
      if (!n) {
        // Keeps what was read of the broken part, so the outcome shows the partial body together
        // with the error.
        out.parts.push_back(got);
        out.error = n.error().Message();
        return out;
      }
      // Zero ends this part, not the whole body; the outer loop goes on to ask for the next one.
      if (*n == 0) break;
      got.body.append(buf.data(), *n);
    }
    out.parts.push_back(std::move(got));
  }
  out.error = "too many parts";
  return out;
}

// One way to feed a body to the reader: chunking of the stream, read size, and the
// reader's buffer size.
struct Feed {
  const char* name;
  size_t chunk;
  bool random;
  size_t readSize;
  size_t bufferSize;
};

// The combinations aim at different split points. Single bytes cut each delimiter at every
// position. A 16-byte buffer is shorter than some delimiters: the 15-character boundary in the
// table below needs 19 bytes with its line break and two dashes. The last entry reads 32 KiB at a
// time through a 4096-byte buffer, so the caller's space is larger than the reader's.
const Feed kFeeds[] = {
    {"whole stream, big reads", 1 << 20, false, 64 * 1024, MultipartReader::kDefaultBufferSize},
    {"one byte at a time", 1, false, 64 * 1024, MultipartReader::kDefaultBufferSize},
    {"one byte at a time, small reads", 1, false, 3, MultipartReader::kDefaultBufferSize},
    {"random chunks, small buffer", 97, true, 13, 16},
    {"random chunks, direct reads", 40000, true, 32 * 1024, 4096},
};

// Lets rows be written with plain \n. The input must not already contain \r\n, which would come
// out as \r\r\n.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(MultipartReaderTest, WellFormedBodies) {
  // 300,000 bytes from a fixed seed, so the content is the same on each run. That is more than the
  // largest read size of 64 KiB, which means the part has to be put together from several reads.
  const std::string binary = [] {
    std::string s;
    std::mt19937 rng(7);
    for (int i = 0; i < 300000; ++i) s += static_cast<char>(rng());
    // Delimiter look-alikes that must stay body.
    s += "\r\n--boundar\r\n--boundaryX\n--boundary\r\n-boundary\r\r\n--boundar";
    // The text ends in an unfinished delimiter, and the row that uses it appends the real one
    // directly: \r\n--boundar\r\n--boundary--. A reader that gives up on the partial match must
    // look again from the second \r, or it would miss the end of the part.
    return s;
  }();
  struct Case {
    const char* name;
    std::string boundary;
    std::string body;
    // A file name is cut after its last slash, so dir/sub/a.zip becomes a.zip, while C:\dir\a.zip
    // keeps its backslashes and a lone / stays. The form name is empty unless the disposition is
    // form-data, as in the attachment row. In the quoted-printable row =C3=A9 turns into two
    // bytes, the soft break joins "soft" and "break", blanks before a line break vanish, and the
    // invalid escape in a=b passes through unchanged.
    std::vector<GotPart> want;
  } cases[] = {
      {"fields and a file",
       "boundary",
       crlf("--boundary\n"
            "Content-Disposition: form-data; name=\"cache_key\"\n\n"
            "k1\n"
            "--boundary\n"
            "Content-Disposition: form-data; name=\"note\"\n\n"
            "line one\nline two\n"
            "--boundary\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"dir/sub/a.zip\"\n"
            "Content-Type: application/zip\n\n"
            "PK\x03\x04zip\n"
            "--boundary--\n"),
       {{"cache_key", "", "k1"}, {"note", "", crlf("line one\nline two")}, {"file", "a.zip", "PK\x03\x04zip"}}},
      {"bare LF line endings",
       "b",
       "--b\nContent-Disposition: form-data; name=\"a\"\n\nx\n--b\nContent-Disposition: form-data; name=\"c\"\n\ny\n"
       "--b--\n",
       {{"a", "", "x"}, {"c", "", "y"}}},
      {"padding after delimiters, preamble and epilogue",
       "b",
       "This is a preamble.\r\n--b not a delimiter\r\n--b \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
       "x\r\n--b\t\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\ny\r\n--b-- \t\r\nepilogue\r\n--b\r\nignored",
       {{"a", "", "x"}, {"c", "", "y"}}},
      {"empty parts, with and without the line break",
       "b",
       "--b\r\nContent-Disposition: form-data; name=\"e1\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"e2\"\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--",
       {{"e1", "", ""}, {"e2", "", ""}, {"x", "", "v"}}},
      {"part without headers", "b", "--b\r\n\r\nbody\r\n--b--\r\n", {{"", "", "body"}}},
      {"no parts at all", "b", "preamble\r\n--b--\r\n", {}},
      {"delimiter look-alikes in a large binary file",
       "boundary",
       "--boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.zip\"\r\n\r\n" + binary +
           "\r\n--boundary--\r\n",
       {{"file", "x.zip", binary}}},
      {"body starting with a delimiter look-alike",
       "b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--bX\r\n--b-\r\n--b--",
       {{"a", "", "--bX\r\n--b-"}}},
      {"quoted-printable",
       "b",
       "--b\r\nContent-Disposition: form-data; name=\"q\"\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
       "caf=C3=A9 =3D soft=\r\nbreak  \r\n=e2=82=ac a=b =\r\n--b--\r\n",
       {{"q", "", "caf\xc3\xa9 = softbreak\r\n\xe2\x82\xac a=b "}}},
      {"filename* and continuations",
       "b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC%20rates.zip\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data; name*0=\"fi\"; name*1=\"le\"; filename=\"C:\\dir\\a.zip\"\r\n\r\n2\r\n"
       "--b\r\nContent-Disposition: attachment; name=\"x\"; filename=\"/\"\r\n\r\n3\r\n--b--",
       {{"f", "\xe2\x82\xac rates.zip", "1"}, {"file", "C:\\dir\\a.zip", "2"}, {"", "/", "3"}}},
      {"boundary with spaces and quotes-worthy characters",
       "a b'()+_,-./:=?",
       "--a b'()+_,-./:=?\r\n\r\nv\r\n--a b'()+_,-./:=?--",
       {{"", "", "v"}}},
  };
  for (const auto& c : cases) {
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(std::string(c.name) + " / " + feed.name);
      ChunkReader source(c.body, feed.chunk, feed.random);
      MultipartReader mr(source, c.boundary, feed.bufferSize);
      ReadOutcome got = readAll(mr, feed.readSize);
      EXPECT_EQ(got.error, "");
      // Must stop the test on a mismatch, because the loop below indexes both lists by the
      // expected size.
      ASSERT_EQ(got.parts.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(got.parts[i].formName, c.want[i].formName) << i;
        EXPECT_EQ(got.parts[i].fileName, c.want[i].fileName) << i;
        // Compares inside EXPECT_TRUE so that a failure reports the two sizes; EXPECT_EQ would
        // print the binary bodies themselves.
        EXPECT_TRUE(got.parts[i].body == c.want[i].body)
            << i << ": body of " << got.parts[i].body.size() << " bytes, want " << c.want[i].body.size();
      }
      // The end is sticky.
      auto again = mr.NextPart();
      // Asking again after the end must give null once more, not an error about reading past it.
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, nullptr);
    }
  }
}

TEST(MultipartReaderTest, MalformedBodies) {
  // One complete header line with its line break. Rows add a further \r\n to close the header
  // block, or leave it out to cut the body off inside the headers.
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* name;
    std::string body;
    // The text also tells which call failed. A body that stops inside a part gives a bare
    // "unexpected EOF" from Read, while the same in the headers carries the NextPart prefix. A
    // body that stops right after --b lets the part finish normally, and the following NextPart
    // then reports a plain EOF. An empty string marks a row that turns out to be well-formed.
    std::string wantError;
  } cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"garbage", "this is not multipart at all\r\n\x01\x02\xff", "multipart: NextPart: EOF"},
      {"missing close delimiter", "--b\r\n" + cd + "\r\nvalue\r\n", "unexpected EOF"},
      {"truncated in body", "--b\r\n" + cd + "\r\nval", "unexpected EOF"},
      {"truncated after a part", "--b\r\n" + cd + "\r\nv\r\n--b\r\n", "multipart: NextPart: unexpected EOF"},
      {"truncated in headers", "--b\r\nContent-Disposition: form-da", "multipart: NextPart: unexpected EOF"},
      {"truncated after a header line", "--b\r\n" + cd, "multipart: NextPart: unexpected EOF"},
      {"truncated delimiter", "--b\r\n" + cd + "\r\nv\r\n--b", "multipart: NextPart: EOF"},
      {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--",
       "malformed MIME header: missing colon: \"Content-Disposition form-data\""},
      {"header starting with space", "--b\r\n Folded: x\r\n\r\nv\r\n--b--",
       "malformed MIME header initial line: \" Folded: x\""},
      {"empty header key", "--b\r\n: v\r\n\r\nv\r\n--b--", "malformed MIME header line: \": v\""},
      {"control character in header", "--b\r\nX: a\x01z\r\n\r\nv\r\n--b--",
       "malformed MIME header line: \"X: a\\x01z\""},
      {"garbage after a part", "--b\r\n" + cd + "\r\nv\r\n--b junk\r\n",
       "multipart: expecting a new Part; got line \"--b junk\\r\\n\""},
      {"line after the part's line break", "--b\r\n" + cd + "\r\nv\r\n--b\r\n" + cd + "\r\nw\r\n\r\n--b--",
       ""},  // "\r\n" before the delimiter is body: well-formed
      {"bad delimiter line after a part", "--b\r\n" + cd + "\r\nv\r\n--b\rX\n",
       "multipart: expecting a new Part; got line \"--b\\rX\\n\""},
      {"close delimiter with trailing junk", "--b\r\n" + cd + "\r\nv\r\n--b--x\r\n",
       "multipart: expecting a new Part; got line \"--b--x\\r\\n\""},
      {"bad quoted-printable", "--b\r\n" + cd + "Content-Transfer-Encoding: quoted-printable\r\n\r\nab\x01\r\n--b--",
       "quotedprintable: invalid unescaped byte 0x01 in body"},
      {"white space after a soft break",
       "--b\r\n" + cd + "Content-Transfer-Encoding: quoted-printable\r\n\r\na= \r\nb\r\n--b--",
       "quotedprintable: invalid bytes after =: \" \\r\\n\""},
  };
  for (const auto& c : cases) {
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(std::string(c.name) + " / " + feed.name);
      ChunkReader source(c.body, feed.chunk, feed.random);
      MultipartReader mr(source, "b", feed.bufferSize);
      // Several rows fail only after a good part, so the error has to come from reading on to the
      // end, not from the first NextPart.
      ReadOutcome got = readAll(mr, feed.readSize);
      EXPECT_EQ(got.error, c.wantError);
    }
  }
}

TEST(MultipartReaderTest, ErrorsAreSticky) {
  // After the bad header line comes a valid close delimiter. A reader that simply carried on would
  // find it and report an orderly end on the second call, hiding the failure.
  ChunkReader source("--b\r\nno colon\r\n\r\n--b--", 1 << 20, false);
  MultipartReader mr(source, "b");
  auto first = mr.NextPart();
  ASSERT_FALSE(first.has_value());
  auto second = mr.NextPart();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), first.error()));
}

TEST(MultipartReaderTest, EmptyBoundaryIsAnError) {
  // These bytes would be a well-formed body if an empty boundary were allowed, with -- as the
  // delimiter and ---- as the close. The error therefore has to come from rejecting the boundary,
  // not from failing to find a delimiter.
  ChunkReader source("--\r\n\r\nv\r\n----", 1 << 20, false);
  MultipartReader mr(source, "");
  auto part = mr.NextPart();
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().Message(), "multipart: boundary is empty");
}

TEST(MultipartReaderTest, StreamErrorsArePassedOn) {
  {
    // The stream breaks inside a part, so the error surfaces from that part's Read and arrives
    // with its message unchanged.
    FailingReader source("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nsome bytes");
    MultipartReader mr(source, "b");
    ReadOutcome got = readAll(mr, 4096);
    EXPECT_EQ(got.error, "connection reset");
  }
  {
    // Here it breaks before the first delimiter, so NextPart meets the error and puts its own
    // prefix in front.
    FailingReader source("preamble");
    MultipartReader mr(source, "b");
    ReadOutcome got = readAll(mr, 4096);
    EXPECT_EQ(got.error, "multipart: NextPart: connection reset");
  }
}

TEST(MultipartReaderTest, HeaderLimits) {
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  // The two 19s are the lengths of "Content-Disposition" and of its value, and 5 is the length of
  // "X-Big". This leaves 10,485,760 - 400 - 238 - 205 = 10,484,917 bytes. Changing cd or the name
  // X-Big shifts the limit, and the two rows on either side of it would fail.
  const size_t kLargestValue = (10 << 20) - 400 - (19 + 200 + 19) - (5 + 200);
  // Each field takes 8 bytes, so 10,000 of them are 80,000 bytes, far below the size limit. The
  // rows built from this can only run into the limit on the number of fields.
  auto fields = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-F: v\r\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string header;
    std::string wantError;
  } cases[] = {
      // Content-Disposition is one of the 10,000.
      {"10,000 fields", fields(9999), ""},
      {"10,001 fields", fields(10000), "multipart: message too large"},
      // 10 MiB less the overheads counted per block (400) and per key (200 + key),
      // and less Content-Disposition.
      {"largest value", "X-Big: " + std::string(kLargestValue, 'v') + "\r\n", ""},
      {"value one byte too large", "X-Big: " + std::string(kLargestValue + 1, 'v') + "\r\n",
       "multipart: message too large"},
      {"endless header line", "X-Big: " + std::string(11 << 20, 'v'), "multipart: message too large"},
      {"endless folded line", "X-Big: v\r\n " + std::string(11 << 20, 'v') + "\r\n", "multipart: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of at most 64 KiB spread the large headers over many stream reads, so the limits must
    // hold across reads and not just within one.
    ChunkReader source("--b\r\n" + cd + c.header + "\r\nv\r\n--b--", 1 << 16, true);
    MultipartReader mr(source, "b");
    ReadOutcome got = readAll(mr, 64 * 1024);
    EXPECT_EQ(got.error, c.wantError);
  }
}

TEST(MultipartReaderTest, PartHeaders) {
  ChunkReader source("--b\r\n"
                     "content-disposition: form-data; name=\"q\"\r\n"
                     "x-multi:  one \r\n"
                     "X-MULTI: two\r\n"
                     "x-folded: first\r\n"
                     "   second\r\n"
                     "\tthird\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n"
                     "\r\n"
                     "=41\r\n--b--",
                     1 << 20, false);
  MultipartReader mr(source, "b");
  auto part = mr.NextPart();
  ASSERT_TRUE(part.has_value());
  ASSERT_NE(*part, nullptr);
  // Names come out in canonical case and in order of arrival, a repeated name stays as two
  // entries, and folded lines are joined with one space each. Content-Transfer-Encoding is absent
  // because the reader decodes the body itself; leaving the field in would invite a second
  // decoding.
  std::vector<Header::Entry> want = {
      {"Content-Disposition", "form-data; name=\"q\""},
      {"X-Multi", "one"},
      {"X-Multi", "two"},
      {"X-Folded", "first second third"},
  };
  EXPECT_EQ((*part)->header().entries(), want);
  EXPECT_EQ((*part)->FormName(), "q");
  auto body = ReadAll(**part, 100);
  ASSERT_TRUE(body.has_value());
  // The body =41 has been decoded: hexadecimal 41 is the letter A.
  EXPECT_EQ(*body, "A");
}

TEST(MultipartReaderTest, NextPartSkipsTheRestOfAPart) {
  std::string big(1 << 20, 'z');
  ChunkReader source(
      "--b\r\n\r\n" + big + "\r\n--b\r\nContent-Disposition: form-data; name=\"second\"\r\n\r\n2\r\n--b--", 1000, true);
  // The 4096-byte buffer is far smaller than the first part of 1 MiB, so the unread rest cannot be
  // skipped within the buffer and has to be pulled from the stream.
  MultipartReader mr(source, "b", 4096);
  auto first = mr.NextPart();
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  // Takes at most 10 bytes, which leaves the first part unfinished when NextPart is called again.
  char buf[10];
  ASSERT_TRUE((*first)->Read(buf).has_value());
  auto second = mr.NextPart();
  ASSERT_TRUE(second.has_value() && *second != nullptr);
  EXPECT_EQ((*second)->FormName(), "second");
  auto body = ReadAll(**second, 100);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "2");
}

TEST(MultipartReaderTest, LargeReadsTakeFewStreamReads) {
  // A big part read with big reads is not chopped into buffer-sized pieces.
  const size_t size = 8 << 20;
  std::string body = "--b\r\n\r\n" + std::string(size, 'x') + "\r\n--b--";
  // The source can give up to 1 MiB per call, as much as the caller asks for below, so pieces
  // smaller than that come from the reader and not from the stream.
  ChunkReader source(body, 1 << 20, false);
  MultipartReader mr(source, "b");
  auto part = mr.NextPart();
  ASSERT_TRUE(part.has_value() && *part != nullptr);
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  size_t reads = 0;
  for (;;) {
    auto n = (*part)->Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    total += *n;
    ++reads;
  }
  // Checks that no byte was lost or added before the number of reads is judged.
  EXPECT_EQ(total, size);
  // Full buffer-sized pieces would take size / kDefaultBufferSize reads. The factor 2 allows for
  // uneven ones: on average a read must bring at least half a buffer.
  EXPECT_LE(reads, 2 * size / MultipartReader::kDefaultBufferSize);
}

TEST(ParseMediaTypeTest, Table) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string input;
    std::string wantType;
    Params wantParams;
    std::string wantError;
  } cases[] = {
      {"plain", "form-data", "form-data", {}, ""},
      {"type and params",
       "Form-Data; Name=\"file\"; filename=a.zip",
       "form-data",
       {{"name", "file"}, {"filename", "a.zip"}},
       ""},
      {"spaces", "  multipart/Mixed ;  boundary = \"x y\"  ", "multipart/mixed", {{"boundary", "x y"}}, ""},
      {"quoted escapes",
       R"(form-data; name="a\"b"; filename="C:\dir\a.zip")",
       "form-data",
       {{"name", "a\"b"}, {"filename", "C:\\dir\\a.zip"}},
       ""},
      {"trailing semicolon", "form-data; name=a;", "form-data", {{"name", "a"}}, ""},
      {"rfc 2231 extended",
       "attachment; filename*=UTF-8''%E2%82%AC%20rates",
       "attachment",
       {{"filename", "\xe2\x82\xac rates"}},
       ""},
      {"extended wins over plain",
       "attachment; filename=\"plain.zip\"; filename*=utf-8'en'real.zip",
       "attachment",
       {{"filename", "real.zip"}},
       ""},
      {"unsupported charset keeps plain",
       "attachment; filename=plain.zip; filename*=iso-8859-1''x.zip",
       "attachment",
       {{"filename", "plain.zip"}},
       ""},
      {"continuations",
       "message/external-body; url*0=\"ftp://\"; url*1*=%2Fcu; url*2=\"rr/x\"",
       "message/external-body",
       {{"url", "ftp:///curr/x"}},
       ""},
      {"equal duplicates allowed", "form-data; name=a; name=a", "form-data", {{"name", "a"}}, ""},
      {"duplicate parameter", "form-data; name=a; name=b", "", {}, "mime: duplicate parameter name"},
      {"empty", "", "", {}, "mime: no media type"},
      {"no slash", "multipart form-data", "", {}, "mime: expected slash after first token"},
      {"no subtype", "multipart/", "", {}, "mime: expected token after slash"},
      {"junk after subtype", "multipart/form-data/x", "", {}, "mime: unexpected content after media subtype"},
      {"bad parameter", "form-data; name", "", {}, "mime: invalid media parameter"},
      {"unterminated quote", "form-data; name=\"abc", "", {}, "mime: invalid media parameter"},
      {"line break in quotes", "form-data; name=\"a\nb\"", "", {}, "mime: invalid media parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMediaType(c.input);
    // A row with an error text expects no result at all, so it must skip the checks below, which
    // read the type and parameters.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    // The message is evaluated only when the assertion fails, which is exactly when there is an
    // error to read.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->type, c.wantType);
    EXPECT_EQ(got->params, c.wantParams);
  }
}

TEST(BoundaryFromContentTypeTest, Table) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string want;
    // Points to the expected error value, or is null when the call should succeed. Parameters that
    // cannot be parsed count as "not multipart", while a missing boundary has its own error. An
    // empty boundary is accepted at this stage; MultipartReader is what rejects it.
    const Error* wantError;
  } cases[] = {
      {"form-data", "multipart/form-data; boundary=abc", "abc", nullptr},
      {"mixed", "multipart/mixed; boundary=\"a b\"", "a b", nullptr},
      {"letter case", "Multipart/Form-Data; BOUNDARY=AbC", "AbC", nullptr},
      {"extended boundary", "multipart/form-data; boundary*=utf-8''x%20y", "x y", nullptr},
      {"empty boundary value", "multipart/form-data; boundary=\"\"", "", nullptr},
      {"empty", "", "", &ErrNotMultipart},
      {"other type", "application/x-www-form-urlencoded", "", &ErrNotMultipart},
      {"other multipart", "multipart/related; boundary=x", "", &ErrNotMultipart},
      {"unparsable parameters", "multipart/form-data; boundary", "", &ErrNotMultipart},
      {"no boundary", "multipart/form-data; charset=utf-8", "", &ErrMissingBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BoundaryFromContentType(c.contentType);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.wantError)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The table calls the function without the second argument and accepts multipart/mixed. With
  // allowMixed off, the same kind of type must be refused even though its boundary is fine.
  auto mixed = BoundaryFromContentType("multipart/mixed; boundary=x", /*allowMixed=*/false);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(Is(mixed.error(), ErrNotMultipart));
}

}  // namespace
}  // namespace parcelry::http
