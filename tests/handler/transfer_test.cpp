// A large archive through the whole public API: uploaded as a multipart body that the
// client generates while sending (never held whole in memory on either side), checked
// by size and SHA-256, then downloaded and hashed while it arrives.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "file_api_fixture.h"

namespace parcelry::handler {
namespace {

using namespace testing;

// 200 << 20 is 209,715,200 bytes, exactly 200 blocks of kBlock.
constexpr int64_t kArchiveBytes = 200LL << 20;
constexpr size_t kBlock = 1 << 20;

// Deterministic bytes, block by block (xorshift64).
class Generator {
 public:
  // Each step yields eight bytes. The min keeps the copy inside the buffer when n is not a
  // multiple of 8; the unused bytes of that last word are dropped, so the stream then depends on
  // how it is cut into calls.
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out + i, &state_, std::min<size_t>(8, n - i));
    }
  }

 private:
  // The seed must not be zero: shifts and xors of zero give zero, and the stream would be all zero
  // bytes.
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Reads one chunked answer from `fd`, hashing the body as it arrives.
struct StreamedAnswer {
  std::string head;
  int64_t bodyBytes = 0;
  std::string sha256;
  // Set only after the final chunk. An early return leaves it false and sha256 empty, while head
  // and bodyBytes show how far the answer got.
  bool complete = false;
};

StreamedAnswer readChunkedAnswer(int fd) {
  StreamedAnswer answer;
  std::string buf;
  // Appends whatever one recv delivers. False means that the peer closed or the read failed, and
  // the callers then give up.
  auto fill = [&] {
    char tmp[256 * 1024];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return answer;
  }
  // The head keeps its blank line. Bytes of the first chunk may already follow it in buf, so only
  // the head is erased.
  answer.head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  Sha256 hash;
  for (;;) {
    size_t line;
    while ((line = buf.find("\r\n")) == std::string::npos) {
      if (!fill()) return answer;
    }
    // Chunk sizes are hexadecimal: a line of 1000 announces 4096 bytes.
    size_t size = std::stoul(buf.substr(0, line), nullptr, 16);
    buf.erase(0, line + 2);
    // The two extra bytes are the CR LF after the chunk data. They are awaited and erased too, but
    // not hashed.
    while (buf.size() < size + 2) {
      if (!fill()) return answer;
    }
    hash.Update(buf.data(), size);
    answer.bodyBytes += static_cast<int64_t>(size);
    buf.erase(0, size + 2);
    // The check comes after the erase, so the blank line behind the zero chunk is consumed as
    // well.
    if (size == 0) break;
  }
  answer.sha256 = hash.Hex();
  answer.complete = true;
  return answer;
}

TEST(TransferTest, LargeArchiveRoundTrip) {
  FileAPIServer api;
  const std::string prefix = PartHead(File("", "big.zip"));
  const std::string suffix = ClosingDelimiter();
  // The body is generated while it is sent, so its length has to be worked out beforehand from the
  // three pieces.
  const int64_t length = static_cast<int64_t>(prefix.size()) + kArchiveBytes + static_cast<int64_t>(suffix.size());

  RawClient client(api.port());
  ASSERT_TRUE(client.Send("POST /upload?cache_key=big HTTP/1.1\r\nHost: t\r\nX-API-Key: " + std::string(kAPIKey) +
                          "\r\nContent-Type: " + FormDataType() + "\r\nContent-Length: " + std::to_string(length) +
                          "\r\n\r\n" + prefix));
  Generator generator;
  Sha256 sent;
  auto block = std::make_unique<char[]>(kBlock);
  for (int64_t left = kArchiveBytes; left > 0; left -= static_cast<int64_t>(kBlock)) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    generator.Fill(block.get(), n);
    // Hashed block by block on the way out, so the test holds one block at a time.
    sent.Update(block.get(), n);
    ASSERT_TRUE(client.Send(std::string_view(block.get(), n)));
  }
  ASSERT_TRUE(client.Send(suffix));
  const std::string wantSha = sent.Hex();

  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->status, 200) << response->body;
  auto body = nlohmann::json::parse(response->body);
  EXPECT_EQ(body["size_bytes"], kArchiveBytes);
  EXPECT_EQ(body["sha256"], wantSha);
  EXPECT_EQ(std::filesystem::file_size(api.uploadDir() + "/big.zip"), static_cast<uintmax_t>(kArchiveBytes));
  EXPECT_TRUE(api.BufferFiles().empty());

  // The same connection carries the download.
  ASSERT_TRUE(client.Send("GET /download/big HTTP/1.1\r\nHost: t\r\nX-API-Key: " + std::string(kAPIKey) + "\r\n\r\n"));
  StreamedAnswer answer = readChunkedAnswer(client.fd());
  ASSERT_TRUE(answer.complete) << answer.head;
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 200 OK\r\n")) << answer.head;
  EXPECT_NE(answer.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.head.find("Content-Length"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.bodyBytes, kArchiveBytes);
  EXPECT_EQ(answer.sha256, wantSha);
}

}  // namespace
}  // namespace parcelry::handler
