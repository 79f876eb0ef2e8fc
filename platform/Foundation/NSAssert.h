#pragma once
// NSAssert and NSParameterAssert, and the thread and lock assertions that go with them
// (dispatch_assert_queue and os_unfair_lock_assert_owner on the platform): what a
// method takes for granted about its arguments, the thread it runs on and the locks
// its caller holds, checked where it would otherwise be a comment.
//
// They are on in checked builds (MIRVANE_ASSERTIONS: the Debug and sanitizer builds)
// and compile to nothing in a release build, where their arguments are not evaluated.
// A failed one writes what was expected and where (function, file, line) to standard
// error and aborts the process. Unlike the platform's NSAssert it does not raise:
// a remote call's handler would hand the exception to the peer as a failure, and the
// broken assumption would go unseen.
//
//   NSAssert(queue != nullptr, "a registered client has a queue");
//   NSParameterAssert(count >= 0);
//   NSAssertOnThread(serviceThread_);   // a ThreadRole member
//   NSAssertLockHeld(_processLock);     // an NSCondition or NSLock
#include <atomic>
#include <thread>

namespace platform {

// Writes "<file>:<line>: <function>: <what>" and aborts.
[[noreturn]] void NSAssertionFailed(const char* what, const char* function, const char* file, int line);

// A thread a group of methods runs on, named for the messages ("the service
// thread"). It is bound to the first thread that asserts it, so the same object
// serves the daemon's own thread and a test that drives the methods from its own;
// detach() lets the next assertion bind it again (a thread that ended and was
// replaced). Safe to use from any thread.
class ThreadRole {
 public:
  explicit ThreadRole(const char* name) noexcept
#ifdef MIRVANE_ASSERTIONS
      : name_(name)
#endif
  {
    (void)name;
  }

#ifdef MIRVANE_ASSERTIONS
  void assertCurrent(const char* function, const char* file, int line) const;
  void detach() noexcept { bound_.store(std::thread::id(), std::memory_order_relaxed); }

 private:
  const char* name_;
  mutable std::atomic<std::thread::id> bound_{};
#else
  void detach() noexcept {}
#endif
};

// Which thread holds a lock, kept by the lock types (NSCondition, NSLock) in checked
// builds so that NSAssertLockHeld can tell; empty otherwise.
class LockOwner {
 public:
#ifdef MIRVANE_ASSERTIONS
  void acquired() noexcept { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void released() noexcept { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  bool heldByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> owner_{};
#else
  void acquired() noexcept {}
  void released() noexcept {}
#endif
};

}  // namespace platform

#ifdef MIRVANE_ASSERTIONS
#define NSAssert(condition, description) \
  ((condition) ? (void)0 : ::platform::NSAssertionFailed(description, __func__, __FILE__, __LINE__))
#define NSParameterAssert(condition) \
  ((condition)                       \
       ? (void)0                     \
       : ::platform::NSAssertionFailed("Invalid parameter not satisfying: " #condition, __func__, __FILE__, __LINE__))
#define NSAssertOnThread(role) (role).assertCurrent(__func__, __FILE__, __LINE__)
#define NSAssertLockHeld(lock)              \
  ((lock).lockOwner().heldByCurrentThread() \
       ? (void)0                            \
       : ::platform::NSAssertionFailed("the calling thread holds " #lock, __func__, __FILE__, __LINE__))
#else
// Type-checked, never evaluated.
#define NSAssert(condition, description) ((void)(false && (condition)), (void)(description))
#define NSParameterAssert(condition) ((void)(false && (condition)))
#define NSAssertOnThread(role) ((void)(role))
#define NSAssertLockHeld(lock) ((void)(lock))
#endif
