#pragma once
// NSCondition: a mutex with a condition. lock/unlock bracket every use; wait and
// waitUntilDate release the mutex while asleep and take it again on waking.
// NSAssertLockHeld tells whether the calling thread holds it (checked builds).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Foundation/NSAssert.h"

namespace platform {

class NSCondition {
 public:
  void lock() {
    mutex_.lock();
    owner_.acquired();
  }
  void unlock() {
    owner_.released();
    mutex_.unlock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.acquired();
    return true;
  }

  // Callers hold the lock. Spurious wake-ups are possible, as on the platform:
  // callers that need to know whether a broadcast happened keep their own count.
  void wait() {
    NSAssertLockHeld(*this);
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    owner_.released();
    condition_.wait(held);
    owner_.acquired();
    held.release();
  }
  // false when the deadline passed.
  bool waitUntilDate(std::chrono::steady_clock::time_point deadline) {
    NSAssertLockHeld(*this);
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    owner_.released();
    bool woken = condition_.wait_until(held, deadline) == std::cv_status::no_timeout;
    owner_.acquired();
    held.release();
    return woken;
  }
  void broadcast() { condition_.notify_all(); }
  void signal() { condition_.notify_one(); }

  const LockOwner& lockOwner() const { return owner_; }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  [[no_unique_address]] LockOwner owner_;
};

}  // namespace platform
