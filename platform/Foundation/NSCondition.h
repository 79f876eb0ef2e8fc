#pragma once
// NSCondition: a mutex with a condition. lock/unlock bracket every use; wait and
// waitUntilDate release the mutex while asleep and take it again on waking.
// NSAssertLockHeld tells whether the calling thread holds it (checked builds).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSLock.h"

namespace platform {

class NSCondition {
 public:
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  bool try_lock() { return lock_.try_lock(); }

  // Callers hold the lock. Spurious wake-ups are possible, as on the platform:
  // callers that need to know whether a broadcast happened keep their own count.
  void wait() {
    NSAssertLockHeld(*this);
    std::unique_lock<std::mutex> held(lock_.mutex_, std::adopt_lock);
    lock_.owner_.released();
    condition_.wait(held);
    lock_.owner_.acquired();
    held.release();
  }
  // false when the deadline passed.
  bool waitUntilDate(std::chrono::steady_clock::time_point deadline) {
    NSAssertLockHeld(*this);
    std::unique_lock<std::mutex> held(lock_.mutex_, std::adopt_lock);
    lock_.owner_.released();
    bool woken = condition_.wait_until(held, deadline) == std::cv_status::no_timeout;
    lock_.owner_.acquired();
    held.release();
    return woken;
  }
  void broadcast() { condition_.notify_all(); }
  void signal() { condition_.notify_one(); }

  const LockOwner& lockOwner() const { return lock_.lockOwner(); }

 private:
  NSLock lock_;
  std::condition_variable condition_;
};

}  // namespace platform
