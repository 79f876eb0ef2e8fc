#pragma once
// NSCondition: a mutex with a condition. lock/unlock bracket every use; wait and
// waitUntilDate release the mutex while asleep and take it again on waking.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class NSCondition {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // Callers hold the lock. Spurious wake-ups are possible, as on the platform:
  // callers that need to know whether a broadcast happened keep their own count.
  void wait() {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
  }
  // false when the deadline passed.
  bool waitUntilDate(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    bool woken = condition_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  void broadcast() { condition_.notify_all(); }
  void signal() { condition_.notify_one(); }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace platform
