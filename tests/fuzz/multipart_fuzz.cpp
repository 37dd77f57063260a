// libFuzzer target for the multipart reader. Input layout: byte 0 picks the boundary
// length (low 4 bits, 0-8) and how the body is fed (high 4 bits: stream chunk size,
// read size, internal buffer size); the next bytes are the boundary; the rest is the
// body. Every part is read to its end; the run must end without a crash, a hang, or a
// part yielding more bytes than the body holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace {

class ChunkReader final : public parcelry::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  parcelry::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t boundaryLen = std::min<size_t>((data[0] & 0x0F) % 9, size - 1);
  const unsigned mode = data[0] >> 4;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string boundary(input.substr(1, boundaryLen));
  std::string_view body = input.substr(1 + boundaryLen);

  const size_t chunk = (mode & 3) == 0 ? 1 : (mode & 3) == 1 ? 7 : (mode & 3) == 2 ? 4096 : body.size() + 1;
  const size_t readSize = (mode & 4) ? 16 * 1024 : 5;
  const size_t bufferSize = (mode & 8) ? parcelry::http::MultipartReader::kDefaultBufferSize : 16;

  ChunkReader source(body, chunk);
  parcelry::http::MultipartReader reader(source, boundary, bufferSize);
  std::vector<char> buf(readSize);
  size_t total = 0;
  for (size_t parts = 0;; ++parts) {
    if (parts > body.size()) __builtin_trap();  // every part takes input bytes
    auto part = reader.NextPart();
    if (!part || *part == nullptr) break;
    (void)(*part)->FormName();
    (void)(*part)->FileName();
    (void)(*part)->header().Get("Content-Type");
    for (;;) {
      auto n = (*part)->Read(buf);
      if (!n || *n == 0) break;
      if (*n > buf.size()) __builtin_trap();
      total += *n;
      if (total > body.size()) __builtin_trap();  // decoding never grows the data
    }
  }
  // Parsing the header values on their own as well.
  (void)parcelry::http::ParseMediaType(body.substr(0, std::min<size_t>(body.size(), 512)));
  (void)parcelry::http::BoundaryFromContentType(body.substr(0, std::min<size_t>(body.size(), 512)));
  return 0;
}
