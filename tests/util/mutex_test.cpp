// Mutex, MutexLock and CondVar (util/mutex.h): the locks that every member declared
// GUARDED_BY relies on. Built into concurrency_test too, where ThreadSanitizer sees any
// access the locks fail to order.
#include "util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace parcelry {
namespace {

struct Shared {
  Mutex mu;
  CondVar changed;
  int64_t value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, LockSerialisesWriters) {
  Shared shared;
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < kEach; ++i) {
        MutexLock lock(shared.mu);
        ++shared.value;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(shared.mu);
  EXPECT_EQ(shared.value, kThreads * kEach);
}

TEST(MutexTest, UnlockLetsOthersInUntilLock) {
  Shared shared;
  auto write = [&shared](int64_t value) {
    std::thread([&shared, value] {
      MutexLock lock(shared.mu);
      shared.value = value;
    }).join();  // never returns if the lock is still held
  };
  {
    MutexLock lock(shared.mu);
    lock.Unlock();
    write(1);
    lock.Lock();
    EXPECT_EQ(shared.value, 1);
  }
  // Released at the end of its scope, whether it was held then or not.
  write(2);
  {
    MutexLock lock(shared.mu);
    EXPECT_EQ(shared.value, 2);
    lock.Unlock();
  }
  write(3);
}

// Every kind of wait lets the signalling thread take the lock, and returns holding it.
TEST(CondVarTest, WaitReleasesTheLockUntilSignalled) {
  enum class How { kWait, kWaitFor, kWaitUntil };
  const struct {
    const char* name;
    How how;
    bool all;
  } cases[] = {
      {"Wait, Signal", How::kWait, false},
      {"WaitFor, Signal", How::kWaitFor, false},
      {"WaitUntil, SignalAll", How::kWaitUntil, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared shared;
    MutexLock lock(shared.mu);
    std::thread signaller([&shared, all = c.all] {
      MutexLock lock(shared.mu);
      shared.value = 1;
      all ? shared.changed.SignalAll() : shared.changed.Signal();
    });
    while (shared.value == 0) {
      switch (c.how) {
        case How::kWait: shared.changed.Wait(shared.mu); break;
        case How::kWaitFor: (void)shared.changed.WaitFor(shared.mu, std::chrono::hours(1)); break;
        case How::kWaitUntil:
          (void)shared.changed.WaitUntil(shared.mu, std::chrono::steady_clock::now() + std::chrono::hours(1));
          break;
      }
    }
    shared.value = 2;  // held again
    lock.Unlock();
    signaller.join();
  }
}

TEST(CondVarTest, WaitsThatRunOutReportTimeout) {
  Shared shared;
  MutexLock lock(shared.mu);
  EXPECT_EQ(shared.changed.WaitFor(shared.mu, std::chrono::milliseconds(0)), std::cv_status::timeout);
  EXPECT_EQ(shared.changed.WaitUntil(shared.mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
            std::cv_status::timeout);
  shared.value = 1;  // held again
}

}  // namespace
}  // namespace parcelry
