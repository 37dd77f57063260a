// The service's upload path from memory to disk (key check, SHA-256 tee, byte count,
// temp file, rename) next to raw SHA-256 over the same bytes, and the cost of flushing
// a written file to stable storage. See README.md, "Service upload path".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "log/logger.h"
#include "service/hashing_reader.h"
#include "service/parcelry.h"
#include "storage/local.h"
#include "util/unique_fd.h"

namespace {

using namespace parcelry;

constexpr size_t kBlock = 1 << 20;
constexpr int64_t kUploadBytes = int64_t{256} << 20;

const std::string& block() {
  static const std::string data = [] {
    std::string b(kBlock, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return data;
}

// Hands out the same 1 MiB block again and again, `total` bytes in all, copying into
// the caller's buffer as a socket read would.
class RepeatReader final : public Reader {
 public:
  explicit RepeatReader(int64_t total) : left_(total) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return 0;
    size_t n = std::min<size_t>({buf.size(), kBlock - offset_, static_cast<size_t>(left_)});
    std::memcpy(buf.data(), block().data() + offset_, n);
    offset_ = (offset_ + n) % kBlock;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  size_t offset_ = 0;
};

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upload-bench-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ServiceUpload(benchmark::State& state) {
  TempDir dir;
  auto devNull = UniqueFd::Open("/dev/null", O_WRONLY);
  log::Logger logger(log::Level::kInfo, devNull->get());
  auto svc =
      service::NewParcelryService(dir.path() + "/uploads", logger, storage::NewLocalStore(dir.path() + "/uploads"));
  BackgroundContext ctx;
  for (auto _ : state) {
    RepeatReader reader(kUploadBytes);
    auto result = svc->Upload(ctx, reader, "bench.zip", service::StorageRequest{"bench"});
    if (!result) state.SkipWithError(result.error().Message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}
BENCHMARK(BM_ServiceUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The backend alone (no digest, no counter): what the service adds is the difference.
void BM_BackendUpload(benchmark::State& state) {
  TempDir dir;
  auto backend = storage::NewLocalBackend(dir.path() + "/uploads");
  BackgroundContext ctx;
  for (auto _ : state) {
    RepeatReader reader(kUploadBytes);
    auto stored = (*backend)->Upload(ctx, "bench", reader);
    if (!stored) state.SkipWithError(stored.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}
BENCHMARK(BM_BackendUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The backend fed through the service's HashingReader, either as the service feeds it
// (arg 1: the backend writes the reader's own blocks while a second thread hashes them)
// or through plain reads (arg 0: every block hashed in line before it is written, the
// way an upload was hashed before the hasher thread). The difference is what the second
// thread buys on a machine with a core to spare.
class PlainReads final : public Reader {
 public:
  explicit PlainReads(Reader& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

 private:
  Reader& inner_;
};

void BM_HashedUpload(benchmark::State& state) {
  const bool threaded = state.range(0) != 0;
  TempDir dir;
  auto backend = storage::NewLocalBackend(dir.path() + "/uploads");
  BackgroundContext ctx;
  for (auto _ : state) {
    RepeatReader source(kUploadBytes);
    auto hashing = service::HashingReader::New(source);
    PlainReads plain(**hashing);
    Reader& feed = threaded ? static_cast<Reader&>(**hashing) : plain;
    auto stored = (*backend)->Upload(ctx, "bench", feed);
    auto sum = (*hashing)->Finish();
    if (!stored || !sum) state.SkipWithError("upload failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}
BENCHMARK(BM_HashedUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw SHA-256 (EVP) over the same 256 MiB in 1 MiB blocks.
void BM_Sha256(benchmark::State& state) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size;
  for (auto _ : state) {
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    for (int64_t done = 0; done < kUploadBytes; done += kBlock) EVP_DigestUpdate(md.get(), block().data(), kBlock);
    EVP_DigestFinal_ex(md.get(), sum, &size);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing 1 GiB to a temp file and renaming it into place, as an upload does, with
// (arg 1) or without (arg 0) fdatasync before the close: the price of durability
// against power loss on top of the crash safety the rename already gives.
void BM_WriteRename1GiB(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  constexpr int64_t kBytes = int64_t{1} << 30;
  TempDir dir;
  const std::string tmp = dir.path() + "/k.zip.tmp";
  const std::string final = dir.path() + "/k.zip";
  for (auto _ : state) {
    auto fd = UniqueFd::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    for (int64_t done = 0; done < kBytes; done += kBlock) {
      if (::write(fd->get(), block().data(), kBlock) != static_cast<ssize_t>(kBlock)) state.SkipWithError("write");
    }
    if (sync && ::fdatasync(fd->get()) != 0) state.SkipWithError("fdatasync");
    if (!fd->Close()) state.SkipWithError("close");
    if (::rename(tmp.c_str(), final.c_str()) != 0) state.SkipWithError("rename");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_WriteRename1GiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
