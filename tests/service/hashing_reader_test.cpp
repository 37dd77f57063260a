#include "service/hashing_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sha256.h"

namespace parcelry::service {
namespace {

using parcelry::testing::Sha256Hex;

std::string pseudoRandom(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

const Error errSource = Error::New("source failed");

// Hands out `data` in reads whose sizes cycle through `chunks`, as a socket does, then
// fails with errSource instead of ending when `fail` is set.
class ChunkedSource final : public Reader {
 public:
  ChunkedSource(const std::string& data, std::vector<size_t> chunks, bool fail)
      : data_(data), chunks_(std::move(chunks)), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(errSource);
      return 0;
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, chunks_[next_++ % chunks_.size()]});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::vector<size_t> chunks_;
  bool fail_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Every size around the point where hashing moves to its own thread, read through
// lent blocks, plain reads, or both in turn: what comes out is the input, and the digest
// and count are those of the input.
TEST(HashingReaderTest, PassesBytesThroughAndDigestsThemInOrder) {
  constexpr size_t kInline = HashingReader::kInlineBytes;
  constexpr size_t kSlot = HashingReader::kSlotSize;
  enum class Via { kBlocks, kReads, kAlternating };
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> chunks;
    Via via;
  };
  const Case cases[] = {
      {"empty", 0, {kSlot}, Via::kBlocks},
      {"one byte", 1, {kSlot}, Via::kBlocks},
      {"exactly the in-line part", kInline, {kSlot}, Via::kBlocks},
      {"one byte past the in-line part", kInline + 1, {kSlot}, Via::kBlocks},
      {"many blocks of odd sizes", 9 * kSlot + 7, {kSlot, 1, 65537, 4096, kSlot - 1}, Via::kBlocks},
      {"small reads keep every slot busy", 3 * kInline, {1000, 3, 70000}, Via::kBlocks},
      {"plain reads", 5 * kSlot + 3, {kSlot, 12345}, Via::kReads},
      {"blocks and reads in turn", 7 * kSlot + 11, {kSlot, 777}, Via::kAlternating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = pseudoRandom(c.size);
    ChunkedSource source(input, c.chunks, false);
    auto reader = HashingReader::New(source);
    ASSERT_TRUE(reader.has_value());
    std::string out;
    std::string buf(kSlot / 2, '\0');
    for (int i = 0;; ++i) {
      const bool blocks = c.via == Via::kBlocks || (c.via == Via::kAlternating && i % 2 == 0);
      if (blocks) {
        auto block = (*reader)->NextBlock();
        ASSERT_TRUE(block.has_value()) << block.error().Message();
        if (block->empty()) break;
        out.append(block->data(), block->size());
      } else {
        auto n = (*reader)->Read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().Message();
        if (*n == 0) break;
        out.append(buf.data(), *n);
      }
    }
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    EXPECT_EQ((*reader)->Bytes(), static_cast<int64_t>(input.size()));
    auto sum = (*reader)->Finish();
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, Sha256Hex(input));
  }
}

// A source that fails, before or after hashing has moved to its thread, hands its own
// error on; a reader dropped without Finish (the upload failed) stops its thread.
TEST(HashingReaderTest, HandsOnSourceErrorsAndStopsWhenDropped) {
  for (size_t size : {size_t{10}, size_t{HashingReader::kInlineBytes} * 3}) {
    SCOPED_TRACE(size);
    const std::string input = pseudoRandom(size);
    ChunkedSource source(input, {HashingReader::kSlotSize / 3}, true);
    auto reader = HashingReader::New(source);
    ASSERT_TRUE(reader.has_value());
    Result<std::span<const char>> block;
    size_t seen = 0;
    while ((block = (*reader)->NextBlock())) seen += block->size();
    EXPECT_EQ(seen, size);
    EXPECT_TRUE(Is(block.error(), errSource));
  }
  // Dropped mid-stream, with blocks still waiting for the digest.
  const std::string input = pseudoRandom(size_t{HashingReader::kInlineBytes} * 4);
  ChunkedSource source(input, {HashingReader::kSlotSize}, false);
  auto reader = HashingReader::New(source);
  ASSERT_TRUE(reader.has_value());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*reader)->NextBlock().has_value());
  reader->reset();
}

}  // namespace
}  // namespace parcelry::service
