/*
 * Turns a stop request into wake-ups for threads that block in different ways: on a condition, in
 * a run loop, in a read or in a timed pause. Flags are stored before the signals go out, so a
 * woken thread finds the reason.
 */
#include "DaemonStop.h"

#include <sys/socket.h>

#include "platform/Foundation/NSRunLoop.h"

void DaemonStop::stopAll() {
  _terminateServer = true;
  wake();
  wakeReadLoop();
}

void DaemonStop::wake() {
  if (stopWoken_.exchange(true)) return;
  {
    std::lock_guard<platform::NSCondition> held(processLock_);
    processLock_.broadcast();
  }
  // Held across wakeUp, so serviceLoopEnded cannot return and let the loop go away meanwhile.
  std::lock_guard<std::mutex> held(serverRunLoopLock_);
  if (serverRunLoop_ != nullptr)
    serverRunLoop_->wakeUp();
  else
    wakeReadLoop();
}

void DaemonStop::wakeReadLoop() {
  readLoopWoken_ = true;
  int clone = cloneForStop_;
  if (clone >= 0) ::shutdown(clone, SHUT_RDWR);
  // Without this lock, the notification could fall between the predicate's test and the sleep in
  // pauseAfterFailedRead.
  std::lock_guard<std::mutex> held(stopLock_);
  stopSignal_.notify_all();
}

void DaemonStop::serviceLoopStarted(platform::NSRunLoop& loop) {
  std::lock_guard<std::mutex> held(serverRunLoopLock_);
  serverRunLoop_ = &loop;
}

void DaemonStop::serviceLoopEnded() {
  std::lock_guard<std::mutex> held(serverRunLoopLock_);
  serverRunLoop_ = nullptr;
}

void DaemonStop::serviceFinished() {
  if (_terminateServer) wakeReadLoop();
}

void DaemonStop::publishClone(int clone) {
  // The flag is tested again after publishing the descriptor: a wakeReadLoop that
  // read cloneForStop_ before it was set has set readLoopWoken_ already.
  cloneForStop_ = clone;
  if (readLoopWoken_) ::shutdown(clone, SHUT_RDWR);
}

void DaemonStop::pauseAfterFailedRead(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> held(stopLock_);
  stopSignal_.wait_for(held, pause, [this] { return readLoopWoken_.load(); });
}
