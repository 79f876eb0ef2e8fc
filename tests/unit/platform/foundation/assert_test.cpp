// NSAssert, NSParameterAssert and the thread and lock assertions: in a checked build
// a broken one aborts and says what was expected and where; in a release build none
// is even evaluated.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSCondition.h"
#include "platform/Foundation/NSLock.h"

namespace {

#ifdef MIRVANE_ASSERTIONS

class CheckedBuild : public testing::Test {
 protected:
  // The lock and thread tests start threads: the death test runs the statement in a
  // fresh process of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CheckedBuild, KeptAssertionsPassQuietly) {
  int count = 3;
  NSAssert(count == 3, "three");
  NSParameterAssert(count > 0);
  platform::ThreadRole role("the test's thread");
  NSAssertOnThread(role);
  NSAssertOnThread(role);
  platform::NSCondition condition;
  std::lock_guard<platform::NSCondition> heldCondition(condition);
  NSAssertLockHeld(condition);
  platform::NSLock lock;
  std::lock_guard<platform::NSLock> heldLock(lock);
  NSAssertLockHeld(lock);
}

TEST_F(CheckedBuild, ABrokenAssertionAbortsNamingWhatAndWhere) {
  int count = 2;
  EXPECT_DEATH(NSAssert(count == 3, "a client has three folders"),
               "assert_test.cpp:[0-9]+: .*assertion failed: a client has three folders");
  EXPECT_DEATH(NSParameterAssert(count > 2), "Invalid parameter not satisfying: count > 2");
}

TEST_F(CheckedBuild, ARoleIsBoundToTheFirstThreadThatAssertsIt) {
  platform::ThreadRole role("the service thread");
  std::thread([&] { NSAssertOnThread(role); }).join();
  EXPECT_DEATH(NSAssertOnThread(role), "assertion failed: runs on the service thread, which is another thread");
  role.detach();
  NSAssertOnThread(role);  // bound again, to this thread
}

TEST_F(CheckedBuild, ALockNotHeldByTheCallerAborts) {
  platform::NSLock lock;
  EXPECT_DEATH(NSAssertLockHeld(lock), "assertion failed: the calling thread holds lock");
  // Held by another thread is not held by this one.
  platform::NSCondition condition;
  condition.lock();
  bool heldThere = true;
  std::thread([&] { heldThere = condition.lockOwner().heldByCurrentThread(); }).join();
  EXPECT_FALSE(heldThere);
  condition.unlock();
}

TEST_F(CheckedBuild, AConditionWaitGivesTheLockUpWhileAsleep) {
  platform::NSCondition condition;
  condition.lock();
  bool sawItFree = false;
  std::thread other([&] {
    std::lock_guard<platform::NSCondition> held(condition);  // only while the waiter sleeps
    sawItFree = true;
    condition.broadcast();
  });
  while (!sawItFree) condition.wait();
  NSAssertLockHeld(condition);
  condition.unlock();
  other.join();
}

#else

TEST(ReleaseBuild, AssertionsAreNotEvaluated) {
  int evaluated = 0;
  NSAssert(++evaluated == 0, "never evaluated");
  NSParameterAssert(++evaluated == 0);
  platform::NSLock lock;
  NSAssertLockHeld(lock);
  platform::ThreadRole role("the service thread");
  std::thread([&] { NSAssertOnThread(role); }).join();
  NSAssertOnThread(role);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(sizeof(platform::NSLock), sizeof(std::mutex));
}

#endif

}  // namespace
