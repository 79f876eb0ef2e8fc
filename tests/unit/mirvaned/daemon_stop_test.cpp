// The daemon's stop driven on plain threads standing in for its three: a fan-out
// waiting for records, a service run loop, a read loop pausing after a failed read.
// No sockets, no device.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "DaemonStop.h"
#include "TestSupport.h"
#include "platform/Foundation/NSRunLoop.h"

using namespace std::chrono_literals;
using testsupport::waitFor;

namespace {

// How long a wake-up that must not come is waited for.
constexpr auto kNoWake = 200ms;
// Longer than any test: a pause that ends was ended by the stop.
constexpr auto kLongPause = std::chrono::milliseconds(60s);

// A service thread as the daemon's: its run loop is known to the stop while it runs
// passes, until the stop is asked for or the test ends it.
class ServiceLoop {
 public:
  explicit ServiceLoop(DaemonStop& stop) : stop_(stop) {
    std::promise<void> started;
    thread_ = std::thread([this, &started] { run(started); });
    started.get_future().wait();
  }
  ~ServiceLoop() { end(); }

  // Ends the loop without the stop, and waits for its thread.
  void end() {
    ending_ = true;
    loop_->wakeUp();
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_; }
  int passes() const { return passes_; }
  // The last client's unregistration, handled on the service thread as the daemon
  // handles it: the verdict and the wake-up come from inside a pass, so the loop
  // cannot end between the two (decided on another thread, the loop could end on the
  // verdict alone, and the wake-up would find no loop and wake the read loop early).
  void unregisterLastClient() {
    lastUnregistration_ = true;
    loop_->wakeUp();
  }
  // Held before the thread tells the stop it has finished, while the test looks.
  std::mutex finishing;

 private:
  void run(std::promise<void>& started) {
    platform::NSRunLoop& loop = platform::NSRunLoop::currentRunLoop();
    // A source far off, so that a pass waits for a wake-up rather than returning.
    auto source = platform::NSTimer::scheduledTimerWithTimeInterval(
        3600, [](platform::NSTimer&) {}, nullptr, false);
    loop_ = &loop;
    stop_.serviceLoopStarted(loop);
    started.set_value();
    while (!stop_.requested() && !ending_) {
      if (loop.runModeBeforeDate(platform::distantFuture())) ++passes_;
      if (lastUnregistration_.exchange(false)) {
        stop_.decide(true);
        stop_.wake();
      }
    }
    stop_.serviceLoopEnded();
    source->invalidate();
    ended_ = true;
    std::lock_guard<std::mutex> held(finishing);
    stop_.serviceFinished();
  }

  DaemonStop& stop_;
  platform::NSRunLoop* loop_ = nullptr;
  std::atomic<bool> ending_{false};
  std::atomic<bool> lastUnregistration_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

// A read loop's pause after a failed read, on its own thread.
std::future<void> pauseReadLoop(DaemonStop& stop) {
  return std::async(std::launch::async, [&stop] { stop.pauseAfterFailedRead(kLongPause); });
}

TEST(DaemonStop, TheLastUnregistrationWakesTheFanOutThenTheServiceThenTheReadLoop) {
  platform::NSCondition processLock;
  DaemonStop stop(processLock);
  std::atomic<bool> fanOutWaiting{false};
  std::future<void> fanOut = std::async(std::launch::async, [&] {
    std::lock_guard<platform::NSCondition> held(processLock);
    fanOutWaiting = true;
    while (!stop.requested()) processLock.wait();
  });
  ASSERT_TRUE(waitFor([&] { return fanOutWaiting.load(); }));
  ServiceLoop service(stop);
  std::future<void> readLoop = pauseReadLoop(stop);
  std::unique_lock<std::mutex> serviceFinishing(service.finishing);

  service.unregisterLastClient();

  EXPECT_EQ(fanOut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waitFor([&] { return service.ended(); }));
  // The answer to the last unregistration goes out before the process may end.
  EXPECT_EQ(readLoop.wait_for(kNoWake), std::future_status::timeout);
  serviceFinishing.unlock();
  EXPECT_EQ(readLoop.wait_for(10s), std::future_status::ready);
}

TEST(DaemonStop, AStopAskedForTwiceWakesOnce) {
  platform::NSCondition processLock;
  DaemonStop stop(processLock);
  ServiceLoop service(stop);

  stop.wake();
  ASSERT_TRUE(waitFor([&] { return service.passes() == 1; }));
  stop.wake();
  EXPECT_FALSE(waitFor([&] { return service.passes() != 1; }, kNoWake));
}

// Whichever way the stop comes, a read loop pausing after a failed read returns at
// once when no service loop has to answer first.
TEST(DaemonStop, AReadLoopPauseEndsEarlyAtTheStop) {
  struct Case {
    const char* name;
    bool serviceRunning;
    void (*stopNow)(DaemonStop&);
  };
  const Case cases[] = {
      {"the last unregistration, no service loop", false,
       [](DaemonStop& stop) {
         stop.decide(true);
         stop.wake();
       }},
      {"the owner's stop, with a service loop", true, [](DaemonStop& stop) { stop.stopAll(); }},
      {"the owner's stop, no service loop", false, [](DaemonStop& stop) { stop.stopAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::NSCondition processLock;
    DaemonStop stop(processLock);
    std::optional<ServiceLoop> service;
    if (c.serviceRunning) service.emplace(stop);
    std::future<void> readLoop = pauseReadLoop(stop);
    EXPECT_EQ(readLoop.wait_for(kNoWake), std::future_status::timeout);
    c.stopNow(stop);
    EXPECT_EQ(readLoop.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stop.requested());
  }
}

TEST(DaemonStop, APauseAfterTheStopDoesNotWait) {
  platform::NSCondition processLock;
  DaemonStop stop(processLock);
  stop.stopAll();
  EXPECT_EQ(pauseReadLoop(stop).wait_for(10s), std::future_status::ready);
}

}  // namespace
