// The run loop's pass rule, its timers, and the notification centre. Each test
// runs its loop on a fresh thread, so that no source left by another test counts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Foundation/NSRunLoop.h"

namespace {

using platform::distantFuture;
using platform::NSDate;
using platform::NSRunLoop;
using platform::NSTimer;
using platform::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// launch::async forces a new thread, whose run loop has no timers or wake-ups left over. get()
// blocks until the body has finished, so the lambdas may capture locals by reference, and it
// passes on an exception thrown there.
template <class F>
auto onFreshThread(F body) {
  auto task = std::async(std::launch::async, body);
  return task.get();
}

TEST(RunLoop, PassWithoutSourceOrTimerReturnsAtOnce) {
  onFreshThread([] {
    auto start = Clock::now();
    // False means the pass ended without a wake-up; with nothing to wait for, it must not sit out
    // the distant limit.
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(distantFuture()));
    EXPECT_LT(Clock::now() - start, 1s);
  });
}

TEST(RunLoop, TimerFiringDoesNotEndThePass) {
  onFreshThread([] {
    int fired = 0;
    // A far timer keeps the loop from running out of things to wait for.
    auto keeper = NSTimer::scheduledTimerWithTimeInterval(
        3600, [](NSTimer&) {}, nullptr, false);
    auto timer = NSTimer::scheduledTimerWithTimeInterval(
        0.01, [&](NSTimer&) { ++fired; }, Value("info"), false);
    auto start = Clock::now();
    // The timer is due after 10 ms, yet the pass runs on to its 200 ms limit and reports false.
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(start + 200ms));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());  // a one-shot timer is spent once fired
    EXPECT_EQ(timer->userInfo(), "info");

    // With only a timer and no limit, the pass ends when the timer is gone.
    keeper->invalidate();
    // The returned pointer is dropped: the loop itself has to keep a scheduled timer alive until
    // it fires.
    NSTimer::scheduledTimerWithTimeInterval(
        0.01, [&](NSTimer&) { ++fired; }, nullptr, false);
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(distantFuture()));
    EXPECT_EQ(fired, 2);
  });
}

// A pass that waits for its limit, or for a timer, sleeps until then: the thread is
// woken once, not at every second of the wait (read from the kernel's count of the
// times the thread went to sleep).
TEST(RunLoop, AWaitUntilALimitSleepsThrough) {
  onFreshThread([] {
    auto keeper = NSTimer::scheduledTimerWithTimeInterval(
        3600, [](NSTimer&) {}, nullptr, false);
    const auto before = testsupport::voluntarySwitchesOfThisThread();
    auto start = Clock::now();
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(start + 4s));
    EXPECT_GE(Clock::now() - start, 4s);
    EXPECT_LE(testsupport::voluntarySwitchesOfThisThread() - before, 2u);
    keeper->invalidate();
  });
}

TEST(RunLoop, WakeUpFromAnotherThreadEndsThePass) {
  std::promise<NSRunLoop*> loopPromise;
  auto loopFuture = loopPromise.get_future();
  std::atomic<bool> inPass{false};
  std::thread loopThread([&] {
    auto& loop = NSRunLoop::currentRunLoop();
    bool fired = false;
    auto keeper = NSTimer::scheduledTimerWithTimeInterval(
        3600, [&](NSTimer&) { fired = true; }, nullptr, false);
    // The loop's address goes out through the promise because currentRunLoop() called on the test
    // thread would give that thread's own loop.
    loopPromise.set_value(&loop);
    inPass = true;
    EXPECT_TRUE(loop.runModeBeforeDate(distantFuture()));
    // A wake-up that comes before the pass ends the next one.
    loop.wakeUp();
    EXPECT_TRUE(loop.runModeBeforeDate(distantFuture()));
    // Each wake-up ends one pass only. Both have been used up by now, so this pass runs to its
    // limit.
    EXPECT_FALSE(loop.runModeBeforeDate(Clock::now() + 20ms));
    EXPECT_FALSE(fired);
    keeper->invalidate();
    EXPECT_FALSE(keeper->isValid());
    EXPECT_FALSE(loop.runModeBeforeDate(distantFuture()));
  });
  NSRunLoop* loop = loopFuture.get();
  ASSERT_TRUE(testsupport::waitFor([&] { return inPass.load(); }));
  std::this_thread::sleep_for(20ms);  // let the pass block, though a wake-up before it counts too
  loop->wakeUp();
  loopThread.join();
}

TEST(RunLoop, TimersFireInDeadlineOrderAndEqualDeadlinesInSchedulingOrder) {
  onFreshThread([] {
    std::vector<int> order;
    // Sized in advance because the callbacks refer to this vector; slot 4 is filled before the
    // loop runs and so is set when timer 2 fires.
    std::vector<std::shared_ptr<NSTimer>> timers(6);
    NSDate due = Clock::now() + 30ms;
    auto make = [&](int label, NSDate at) {
      auto timer = std::make_shared<NSTimer>(
          1.0,
          [&order, &timers, label](NSTimer&) {
            order.push_back(label);
            if (label == 2) timers[4]->invalidate();  // due at the same moment, not fired yet
          },
          nullptr, false);
      // Replaces the date that the interval of 1.0 would give, before the loop sees the timer.
      timer->setFireDate(at);
      NSRunLoop::currentRunLoop().addTimer(timer);
      return timer;
    };
    for (int label = 0; label < 6; ++label) timers[label] = make(label, due);
    auto first = make(100, due - 10ms);  // scheduled last, due first
    auto last = make(200, due + 10ms);
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(distantFuture()));
    // Timer 100 is due 10 ms before the group and timer 200 is due 10 ms after it. Timer 4 is
    // missing because 2 invalidated it, though both were due at the same moment.
    EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 2, 3, 5, 200}));
  });
}

TEST(RunLoop, RepeatingTimerRepeatsUntilInvalidatedAndCanBeMoved) {
  onFreshThread([] {
    int fired = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(
        0.005,
        [&](NSTimer& t) {
          EXPECT_EQ(t.userInfo(), 7);
          // The pass ends by itself once the third firing has invalidated the only timer.
          if (++fired == 3) t.invalidate();
        },
        Value(7), true);
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(distantFuture()));
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->isValid());

    bool late = false;
    auto moved = NSTimer::scheduledTimerWithTimeInterval(
        0.001, [&](NSTimer&) { late = true; }, nullptr, false);
    moved->setFireDate(Clock::now() + 3600s);
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(Clock::now() + 30ms));
    EXPECT_FALSE(late);
    moved->setFireDate(Clock::now());
    EXPECT_FALSE(NSRunLoop::currentRunLoop().runModeBeforeDate(distantFuture()));
    EXPECT_TRUE(late);
  });
}

TEST(NotificationCenter, DeliversByNameAndSenderUntilRemoved) {
  auto& center = platform::NSNotificationCenter::defaultCenter();
  int senderA = 0, senderB = 0;
  std::vector<std::string> seen;
  // Only the addresses of these integers matter; they serve as identities for observers and
  // senders.
  int observerAny = 0, observerA = 0;
  center.addObserver(&observerAny, "Ping", nullptr, [&](const platform::NSNotification& n) {
    seen.push_back(std::string("any:") + (n.object == &senderA ? "A" : "B"));
  });
  center.addObserver(&observerA, "Ping", &senderA, [&](const platform::NSNotification&) { seen.push_back("onlyA"); });
  center.postNotification("Ping", &senderA);
  center.postNotification("Ping", &senderB);
  center.postNotification("Pong", &senderA);
  center.removeObserver(&observerAny);
  center.postNotification("Ping", &senderB);
  center.postNotification("Ping", &senderA);
  center.removeObserver(&observerA);
  // The first Ping from A reaches both observers and the one from B only the first. Pong reaches
  // nobody. After the first observer is removed, B's Ping is lost and A's still reaches the
  // second.
  EXPECT_EQ(seen, (std::vector<std::string>{"any:A", "onlyA", "any:B", "onlyA"}));
}

}  // namespace
