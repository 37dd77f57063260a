// What capacity management costs with many archives: the start-up scan of a directory
// of N objects, the object index's memory per object, one page of the archives
// listing, and eviction throughput. Usage: capacity_bench [N] [DIR] (default 100000
// objects in a fresh directory under /tmp, removed at the end). Each object is a sparse
// 1 KiB file, so the figures are those of the file system's metadata, warm in cache.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/logger.h"
#include "service/capacity.h"
#include "service/object_index.h"
#include "storage/local.h"
#include "util/unique_fd.h"

using namespace parcelry;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string root = argc > 2 ? argv[2] : "";
  const bool ownRoot = root.empty();
  if (ownRoot) {
    char pattern[] = "/tmp/capacity-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    root = pattern;
  }
  const std::string dir = root + "/uploads";
  std::filesystem::create_directories(dir);
  constexpr int64_t kObjectSize = 1024;
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/k%07d.zip", dir.c_str(), i);  // keys short enough to live in the string
    int fd = ::open(name, O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::ftruncate(fd, kObjectSize) != 0) return 1;
    ::close(fd);
  }

  auto devNull = UniqueFd::Open("/dev/null", O_WRONLY);
  if (!devNull) return 1;
  log::Logger logger(log::Level::kInfo, devNull->get());
  auto backend = storage::NewLocalBackend(dir);
  if (!backend) return 1;
  auto source = [&]() -> Result<storage::LocalBackend*> { return backend->get(); };

  // The scan alone, then the index built from it, with the heap it keeps.
  auto start = Clock::now();
  auto listed = (*backend)->ListObjects();
  const double listSec = secondsSince(start);
  if (!listed || static_cast<int>(listed->size()) != n) return 1;
  listed->clear();
  listed->shrink_to_fit();

  malloc_trim(0);
  const size_t heapBefore = heapInUse();
  auto index = std::make_unique<service::ObjectIndex>();
  start = Clock::now();
  index->BeginScan();
  index->FinishScan(*(*backend)->ListObjects());
  const double indexSec = secondsSince(start);
  malloc_trim(0);
  const size_t heapAfter = heapInUse();
  const double perObject = static_cast<double>(heapAfter - heapBefore) / n;

  start = Clock::now();
  service::ObjectQuery query{.limit = 100, .sort = service::ObjectSort::kLastAccess, .descending = true};
  auto page = index->Query(query);
  const double pageSec = secondsSince(start);
  query.filter = "K00123";
  start = Clock::now();
  auto filtered = index->Query(query);
  const double filterSec = secondsSince(start);
  index.reset();

  // A keeper with no limit scans; with a cap at half the total it also evicts down to
  // 90 % of the cap, 55 % of the objects.
  service::Capacity plain({}, dir, logger, source);
  start = Clock::now();
  plain.Rescan();
  const double rescanSec = secondsSince(start);
  service::Capacity capped({.maxSizeBytes = n * kObjectSize / 2}, dir, logger, source);
  start = Clock::now();
  capped.Rescan();
  const double evictingSec = secondsSince(start);
  const int64_t left = capped.index().totals().objects;
  const int64_t evicted = n - left;

  std::printf("objects                     %d (keys of 8 characters)\n", n);
  std::printf("directory listing           %.3f s\n", listSec);
  std::printf("index built from a scan     %.3f s (listing included)\n", indexSec);
  std::printf("index heap per object       %.1f bytes\n", perObject);
  std::printf("first page, by last use     %.2f ms (%zu objects)\n", pageSec * 1e3, page.objects.size());
  std::printf("filtered page               %.2f ms (%lld matched)\n", filterSec * 1e3,
              static_cast<long long>(filtered.matched));
  std::printf("rescan, no limit            %.3f s\n", rescanSec);
  std::printf("rescan evicting %lld        %.3f s: %.0f evictions/s (beyond the scan)\n",
              static_cast<long long>(evicted), evictingSec, evicted / (evictingSec - rescanSec));

  if (ownRoot) std::filesystem::remove_all(root);
  return evicted > 0 ? 0 : 1;
}
