// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with the
// annotations of util/thread_annotations.h, so that clang's -Wthread-safety can check
// every member declared GUARDED_BY a Mutex (libstdc++'s own types carry none). They
// add no state and no work: a Mutex is a std::mutex, a CondVar a std::condition_variable.
//
//   MutexLock lock(mu_);            // released at the end of the scope
//   while (inUse_ >= max_) freed_.Wait(mu_);
//
// Ownership and thread-safety: a Mutex is neither copied nor moved and must outlive
// every MutexLock and wait on it. A MutexLock belongs to the thread that made it. A
// CondVar may be waited on and signalled from any number of threads; every wait on one
// CondVar uses the same Mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

namespace parcelry {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the lock, where it cannot see that
  // for itself; checks nothing at run time.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope, like std::unique_lock:
// Unlock lets it go early (around a system call, a wait for something else) and Lock
// takes it again; the destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable whose waits take the Mutex they release and retake. As with
// std::condition_variable a wait may return without a signal: callers wait in a loop
// on their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a signal, and holds `mu` again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds it
  }
  // Wait, giving up after `timeout`: std::cv_status::timeout then.
  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  // Wait, giving up at `deadline`: std::cv_status::timeout then.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status;
  }

  // Wakes one waiter / every waiter; the signalling thread need not hold the Mutex.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace parcelry
