#pragma once
// Run loops, one-shot and repeating timers, and the notification centre.
//
// A run loop belongs to one thread and is made on first use. Its input sources are
// the sockets of the connections scheduled on it (NSConnection) and wake-ups posted
// from other threads; its timers fire on its own thread, in deadline order, equal
// deadlines in the order they were added.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Foundation/NSObject.h"

namespace platform {

using NSDate = std::chrono::steady_clock::time_point;
inline NSDate distantFuture() { return NSDate::max(); }

class NSTimer;

class NSRunLoop {
 public:
  // The calling thread's run loop, created on first use; serves as long as the thread lives.
  static NSRunLoop& currentRunLoop();

  // One pass (runMode:beforeDate: in the default mode): returns true after the loop
  // has handled one input source (an incoming message, an accepted peer, a closed
  // peer, a wake-up), or false when `limit` passes first. Returns false at once when
  // the loop has neither an input source nor a timer. A timer that fires during the
  // pass does not end it.
  bool runModeBeforeDate(NSDate limit);

  // Thread-safe: counts as one input source, so that the current or next pass returns.
  // Also safe after the loop's thread has ended (it then does nothing): the loop
  // object itself lives as long as the process.
  void wakeUp();

  // Schedules the timer on this loop; the loop holds it until it fires (one-shot) or
  // is invalidated. Call on the loop's own thread.
  void addTimer(const std::shared_ptr<NSTimer>& timer);

  struct Impl;
  Impl& impl() { return *impl_; }
  // Connections share the loop's machinery so that it outlives the thread while a
  // connection made on it is still referenced elsewhere.
  const std::shared_ptr<Impl>& sharedImpl() const { return impl_; }
  ~NSRunLoop();

 private:
  NSRunLoop();
  void retire();
  std::shared_ptr<Impl> impl_;
};

class NSTimer : public std::enable_shared_from_this<NSTimer> {
 public:
  using Handler = std::function<void(NSTimer&)>;
  // Made and scheduled on the current thread's run loop in the default mode.
  static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(double seconds, Handler handler, Value userInfo,
                                                                 bool repeats);
  const Value& userInfo() const { return userInfo_; }
  bool isValid() const;
  void invalidate();  // on the timer's run-loop thread
  NSDate fireDate() const { return fireDate_; }
  // Moves the next firing; a scheduled timer is re-ordered on its loop. Timers with
  // equal fire dates fire in the order in which they were scheduled.
  void setFireDate(NSDate date);
  double timeInterval() const { return interval_; }

  // For the run loop.
  NSTimer(double seconds, Handler handler, Value userInfo, bool repeats);
  void fire();

 private:
  friend class NSRunLoop;
  friend struct NSRunLoop::Impl;
  double interval_;
  Handler handler_;
  Value userInfo_;
  bool repeats_;
  bool valid_ = true;
  NSDate fireDate_;
  // Where the loop keeps the timer while it is scheduled.
  std::weak_ptr<NSRunLoop::Impl> loop_;
  std::uint64_t sequence_ = 0;
  bool scheduled_ = false;
};

inline constexpr const char* NSConnectionDidDieNotification = "NSConnectionDidDieNotification";

struct NSNotification {
  std::string name;
  const void* object;  // the sender, such as the NSConnection that died
};

// Delivers each notification synchronously, on the posting thread, to every
// observer whose name matches and whose sender is null or the posting object.
class NSNotificationCenter {
 public:
  using Observer = std::function<void(const NSNotification&)>;
  static NSNotificationCenter& defaultCenter();
  void addObserver(const void* observer, std::string name, const void* sender, Observer handler);
  void removeObserver(const void* observer);
  void postNotification(const std::string& name, const void* object);

  struct Impl;
  NSNotificationCenter();
  ~NSNotificationCenter();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
