#pragma once
// Private to the platform library: the run loop's machinery, shared by NSRunLoop.cpp
// and NSConnection.cpp. Includes Asio, so no public header may include it.
#if defined(__SANITIZE_THREAD__) && !defined(ASIO_DISABLE_FENCED_BLOCK)
// ThreadSanitizer cannot see the fences Asio places around handlers. Every handler
// here passes through the scheduler's mutex, which is what orders it, so the
// fences are left out of sanitizer builds rather than reported falsely.
#define ASIO_DISABLE_FENCED_BLOCK
#endif
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Foundation/NSRunLoop.h"

namespace platform {

class NSConnection;

struct NSRunLoop::Impl {
  Impl();
  ~Impl();

  // One handler at a time, without the timers: the wait of a remote call for its
  // answer. The loop's thread only.
  void runOneHandler();
  // The same, or nothing once `until` has come: the thread sleeps until one or the
  // other, as Asio's own run_one_until does not (it wakes every second to look at
  // the clock, which an idle program must not).
  void runOneHandlerUntil(NSDate until);
  bool onOwnThread() const { return std::this_thread::get_id() == owner; }

  void schedule(const std::shared_ptr<NSTimer>& timer);
  void unschedule(NSTimer& timer);
  void fireDueTimers();

  // Not the single-thread hint: with it, Asio keeps work posted from inside a
  // handler on that handler's private queue until the handler returns, and a remote
  // call waits for its answer by running further handlers from inside one, so a
  // continuation it posted would never run.
  asio::io_context io;
  // Keeps run_one blocking while the loop has nothing in flight (only timers, or
  // nothing but a pending wakeUp).
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // What runOneHandlerUntil sleeps on: a timer of the reactor's (one timerfd for
  // all), armed for the deadline of the wait that is running, and left armed while
  // the next wait has the same deadline (a pass's loop, a call's wait for its
  // answer), so that arming it costs nothing per handler. A nested wait with another
  // deadline re-arms it; the wait it replaced, when it resumes, arms it again. Each
  // re-arming cancels the wait before, whose handler then runs as a no-op.
  asio::steady_timer deadline{io};
  NSDate deadlineArmed = NSDate::max();  // max: no wait pending
  std::thread::id owner = std::this_thread::get_id();

  // Input sources scheduled here: listening services and open connections.
  std::atomic<int> sources{0};
  // Bumped by every handled input source; a pass ends when it moves.
  std::uint64_t handledSources = 0;
  std::atomic<bool> wakePending{false};

  // Deadline order; the sequence number keeps equal deadlines in scheduling order.
  std::map<std::pair<NSDate, std::uint64_t>, std::shared_ptr<NSTimer>> timers;
  std::uint64_t nextTimerSequence = 0;

  // Client connections that export objects stay open (their peer may call those
  // objects at any time) until their peer goes away or the thread ends.
  std::vector<std::shared_ptr<NSConnection>> retainedConnections;
};

}  // namespace platform
