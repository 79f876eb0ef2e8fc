#pragma once
// NSLock: a plain mutex (lock, unlock, tryLock), usable with std::lock_guard and
// std::unique_lock. NSAssertLockHeld tells whether the calling thread holds it
// (checked builds); otherwise it costs what a std::mutex costs.
#include <mutex>

#include "platform/Foundation/NSAssert.h"

namespace platform {

class NSCondition;

class NSLock {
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
  bool tryLock() { return try_lock(); }

  const LockOwner& lockOwner() const { return owner_; }

 private:
  friend class NSCondition;  // waits on the mutex itself
  std::mutex mutex_;
  [[no_unique_address]] LockOwner owner_;
};

}  // namespace platform
