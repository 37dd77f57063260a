// Throughput of the multipart reader on one 64 MiB file part held in memory, next to a
// plain memcpy of the same bytes in the same block size (the ceiling for any reader
// that hands out copies). Run: build-bench/bench/multipart_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace {

constexpr size_t kFileSize = 64 << 20;

// A stream over bytes in memory that hands out at most `chunk` bytes per read, like a
// socket would.
class MemoryReader final : public parcelry::Reader {
 public:
  MemoryReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  parcelry::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t chunk_;
};

const std::string& fileBytes() {
  static const std::string bytes = [] {
    std::string s(kFileSize, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return bytes;
}

const std::string& body() {
  static const std::string b =
      "--XyZzY0123456789\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      fileBytes() + "\r\n--XyZzY0123456789--\r\n";
  return b;
}

// Arguments: read size of the consumer, chunk size of the stream.
void BM_MultipartFilePart(benchmark::State& state) {
  const size_t readSize = static_cast<size_t>(state.range(0));
  const size_t chunk = static_cast<size_t>(state.range(1));
  std::vector<char> buf(readSize);
  for (auto _ : state) {
    MemoryReader source(body(), chunk);
    parcelry::http::MultipartReader reader(source, "XyZzY0123456789");
    auto part = reader.NextPart();
    if (!part || *part == nullptr) {
      state.SkipWithError("no part");
      return;
    }
    size_t total = 0;
    for (;;) {
      auto n = (*part)->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      if (*n == 0) break;
      total += *n;
      benchmark::DoNotOptimize(buf.data());
    }
    if (total != kFileSize) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_MultipartFilePart)
    ->ArgNames({"read", "chunk"})
    ->Args({1 << 20, 1 << 20})
    ->Args({1 << 20, 64 << 10})
    ->Args({64 << 10, 64 << 10})
    ->Args({4 << 10, 1 << 20})
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<char> buf(block);
  const std::string& src = fileBytes();
  for (auto _ : state) {
    for (size_t pos = 0; pos < src.size(); pos += block) {
      size_t n = std::min(block, src.size() - pos);
      std::memcpy(buf.data(), src.data() + pos, n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Memcpy)->ArgNames({"block"})->Arg(1 << 20)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
