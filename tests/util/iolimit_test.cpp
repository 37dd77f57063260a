#include "util/iolimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/cancel_context.h"

namespace parcelry {
namespace {

using parcelry::testing::CancelContext;

// Spins until `limiter` reports `n` callers blocked in Acquire. No time limit: the
// test runner's own timeout catches a limiter that never gets there.
void waitForWaiting(const IOLimiter& limiter, int64_t n) {
  while (limiter.Waiting() != n) std::this_thread::yield();
}

TEST(IOLimiterTest, WithoutBoundNobodyWaits) {
  for (int64_t max : {0, -3}) {
    SCOPED_TRACE(max);
    auto limiter = NewIOLimiter(max);
    EXPECT_FALSE(limiter->bounded());
    std::vector<IOLimiter::Slot> slots;
    for (int i = 0; i < 1000; ++i) slots.push_back(limiter->Acquire());
    EXPECT_EQ(limiter->Waiting(), 0);
    // More Releases than Acquires change nothing.
    slots.clear();
    for (int i = 0; i < 10; ++i) limiter->Release();
    auto again = limiter->Acquire();
    EXPECT_TRUE(again.held());
    auto tried = limiter->TryAcquire();
    ASSERT_TRUE(tried);
    EXPECT_TRUE(tried->held());
    EXPECT_EQ(limiter->Waiting(), 0);
    // A context that has ended is never asked.
    CancelContext cancelled(true);
    auto slot = limiter->Acquire(cancelled);
    ASSERT_TRUE(slot);
    EXPECT_TRUE(slot->held());
  }
}

TEST(IOLimiterTest, BoundedBlocksUntilASlotIsGivenBack) {
  auto limiter = NewIOLimiter(2);
  ASSERT_TRUE(limiter->bounded());
  auto first = limiter->Acquire();
  auto second = limiter->Acquire();
  EXPECT_EQ(limiter->Waiting(), 0);

  std::atomic<bool> acquired{false};
  std::thread third([&] {
    auto slot = limiter->Acquire();
    acquired = true;
  });
  waitForWaiting(*limiter, 1);
  EXPECT_FALSE(acquired) << "a third transfer ran while both slots were held";

  EXPECT_FALSE(limiter->TryAcquire()) << "a slot taken past the bound without waiting";

  first.Release();
  EXPECT_FALSE(first.held());
  third.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(limiter->Waiting(), 0);

  // The third's slot went back when it ended: one is free to be tried for, once.
  auto tried = limiter->TryAcquire();
  ASSERT_TRUE(tried);
  EXPECT_TRUE(tried->held());
  EXPECT_FALSE(limiter->TryAcquire());
}

TEST(IOLimiterTest, SlotGivesBackExactlyOnce) {
  auto limiter = NewIOLimiter(1);
  {
    auto slot = limiter->Acquire();
    IOLimiter::Slot moved = std::move(slot);
    EXPECT_FALSE(slot.held());
    EXPECT_TRUE(moved.held());
    slot.Release();  // moved from: nothing to give back
    moved.Release();
    moved.Release();
  }
  // Unmatched Releases must not raise the bound above one slot.
  limiter->Release();
  limiter->Release();
  auto held = limiter->Acquire();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    auto slot = limiter->Acquire();
    acquired = true;
  });
  waitForWaiting(*limiter, 1);
  EXPECT_FALSE(acquired);
  held = IOLimiter::Slot();  // move-assigning releases the slot held before
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(IOLimiterTest, ConcurrentTransfersNeverExceedTheBound) {
  constexpr int kMax = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  auto limiter = NewIOLimiter(kMax);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto slot = limiter->Acquire();
          int now = ++running;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --running;
        }
      });
    }
  }
  EXPECT_LE(peak.load(), kMax);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(limiter->Waiting(), 0);
  // Every slot came back: all of them can be taken at once again.
  std::vector<IOLimiter::Slot> all;
  for (int i = 0; i < kMax; ++i) all.push_back(limiter->Acquire());
  EXPECT_EQ(limiter->Waiting(), 0);
}

// A transfer waiting for a slot gives up when its context ends, and leaves the count of
// slots as it found it.
TEST(IOLimiterTest, CancellableWaitGivesUpWhenItsContextEnds) {
  struct Case {
    const char* name;
    Error cause;
    const char* want;
  } cases[] = {
      {"client gone", ErrCanceled, "iolimit: wait for a transfer slot cancelled: context canceled"},
      {"time ran out", ErrDeadlineExceeded, "iolimit: wait for a transfer slot cancelled: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = NewIOLimiter(1);
    CancelContext waiting(false, c.cause);
    auto first = limiter->Acquire(waiting);  // free: taken without a wait
    ASSERT_TRUE(first);

    Result<IOLimiter::Slot> second;
    std::thread waiter([&] { second = limiter->Acquire(waiting); });
    waitForWaiting(*limiter, 1);
    waiting.Cancel();
    waiter.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), c.want);
    EXPECT_TRUE(Is(second.error(), c.cause));
    EXPECT_EQ(limiter->Waiting(), 0);

    // Still one slot: taken again once the first is back, and then busy again.
    first->Release();
    BackgroundContext background;
    auto third = limiter->Acquire(background);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->held());
    CancelContext ended(true, c.cause);
    EXPECT_FALSE(limiter->Acquire(ended));
    EXPECT_EQ(limiter->Waiting(), 0);
  }
}

}  // namespace
}  // namespace parcelry
