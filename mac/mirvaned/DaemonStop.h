#pragma once
// The daemon's stop: its flag, and how each of the three threads is woken from where
// it waits, so that the daemon ends at once rather than at the next file-system
// activity or the next message.
//
// The order of a stop:
// 1. Someone sets the flag: the service thread, when the last client unregisters
//    (decide, under the registry's lock), or the daemon object's owner (stopAll).
// 2. wake() runs once, however often it is asked: it broadcasts under _processLock,
//    so that a fan-out about to wait sees the flag, then wakes the service thread's
//    run loop, whose loop tests the flag after every pass.
// 3. The read loop is woken last: once the service loop has ended (serviceFinished),
//    or at once when no service loop runs. The process ends with the main thread, and
//    the answer to the unregistration that stopped the daemon must reach its caller
//    first. Waking it shuts the clone down, so that a blocked read returns, and ends
//    a pause after a failed read.
// The owner's stop (stopAll) wakes the read loop at once as well: it waits for the
// threads, and nobody waits for an answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Foundation/NSCondition.h"

namespace platform {
class NSRunLoop;
}  // namespace platform

class DaemonStop {
 public:
  // `processLock` is the lock the fan-out waits on for records.
  explicit DaemonStop(platform::NSCondition& processLock) : processLock_(processLock) {}
  DaemonStop(const DaemonStop&) = delete;
  DaemonStop& operator=(const DaemonStop&) = delete;

  // Whether the stop was asked for; every thread reads it at its own point.
  bool requested() const { return _terminateServer; }
  // The last unregistration's verdict, set under the registry's lock: true when no
  // client is left, false otherwise. The caller then calls wake() if it stopped.
  void decide(bool stop) { _terminateServer = stop; }
  // Steps 1 to 3 at once, for the owner that then waits for the threads.
  void stopAll();

  // Step 2: wakes the fan-out and the service loop (or, without one, the read loop).
  // Only the first call acts.
  void wake();
  // Step 3: the read loop returns from a blocked read or a pause, now and from then on.
  void wakeReadLoop();

  // Service thread: its run loop, for the stop to wake, from its start to its end.
  void serviceLoopStarted(platform::NSRunLoop& loop);
  void serviceLoopEnded();
  // Service thread, as it ends: wakes the read loop if the daemon is stopping.
  void serviceFinished();

  // Main thread: the clone's descriptor, which the stop shuts down to wake a blocked
  // read. A stop that came just before is not missed: the clone is shut down here.
  void publishClone(int clone);
  // Main thread: waits `pause` after a failed read, or less if the read loop is woken.
  void pauseAfterFailedRead(std::chrono::milliseconds pause);

 private:
  friend class FSLoggerTestPeer;

  platform::NSCondition& processLock_;
  // The stop flag: set by the service thread (the last unregistration) or the owner;
  // read by every thread. Atomic; after setting it, wake() broadcasts under
  // _processLock so that a fan-out about to wait sees it.
  std::atomic<bool> _terminateServer{false};
  // Set by the first wake().
  std::atomic<bool> stopWoken_{false};
  // Set by wakeReadLoop; a pause waits for it under stopLock_.
  std::atomic<bool> readLoopWoken_{false};
  // The clone's descriptor as the stop sees it (the main thread owns the clone).
  std::atomic<int> cloneForStop_{-1};
  // Written by the service thread under serverRunLoopLock_ (set when its run loop
  // starts, cleared before it ends); read by wake() under the same lock, as the
  // loop goes away with its thread.
  platform::NSRunLoop* serverRunLoop_ = nullptr;
  std::mutex serverRunLoopLock_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
};
