// Streams. A Reader hands out bytes in order until it reports the end with a read of 0
// bytes; an error ends the stream too. Readers are used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace parcelry {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (buf is never empty). Returns the count read, 0 at the
  // end of the stream, or the error that stopped it.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A source that lends out its own memory instead of copying into the caller's: each
// block stays valid, unchanged, until the next call. A copy loop that is handed a
// Reader which is also a BlockReader reads through NextBlock and needs no buffer.
class BlockReader {
 public:
  virtual ~BlockReader() = default;
  // Returns the next block (never empty), an empty block at the end of the stream, or
  // the error that stopped it.
  [[nodiscard]] virtual Result<std::span<const char>> NextBlock() = 0;
};

// A Reader over bytes held in memory (tests, small bodies).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// What ReadAll reports, by identity, for a stream longer than its limit.
inline const Error ErrStreamTooLong = Error::New("stream too long");

// Reads `reader` to its end, at most `limit` bytes; more than that is "stream longer
// than <limit> bytes" (ErrStreamTooLong by identity), returned as soon as the limit
// is passed. For small bodies only: archives are always streamed.
[[nodiscard]] Result<std::string> ReadAll(Reader& reader, size_t limit);

}  // namespace parcelry
