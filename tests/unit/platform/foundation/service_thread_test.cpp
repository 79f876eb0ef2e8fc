// The service thread that the sync application and the file manager's host share:
// its name is claimed once, tasks run in order on the thread that serves it, a task
// posted while another task's call waits (and that wait takes the loop's wake-up)
// still runs at once, and a task posted after the end is refused, not kept.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Foundation/ServiceThread.h"
#include "remote_test_service.h"

namespace {

using namespace remotetest;

class Slow : public RemoteObject {
 public:
  std::atomic<bool> answering{false};
  Value performSelector(const std::string& selector, const std::vector<Value>&) override {
    if (selector != "slow") throw NSException("unrecognized selector " + selector);
    answering = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return "done";
  }
};

class Quiet : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>&) override {
    throw NSException("unrecognized selector " + selector);
  }
};

TEST(ServiceThread, ClaimsItsNameOnceRunsTasksInOrderAndRefusesThemAfterItsEnd) {
  PrivateRoot root;
  Quiet object;
  platform::ServiceThread first("com.example.servicethread", &object);
  ASSERT_TRUE(first.registered());
  platform::ServiceThread second("com.example.servicethread", &object);
  EXPECT_FALSE(second.registered());
  EXPECT_FALSE(second.post([] {}));

  std::vector<int> ran;
  std::thread::id where;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(first.post([&ran, &where, i] {
      ran.push_back(i);
      where = std::this_thread::get_id();
    }));
  first.stop();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(first.post([] {}));
  first.stop();  // again: nothing
}

TEST(ServiceThread, ATaskPostedWhileACallWaitsIsNotLeftWaiting) {
  PrivateRoot root;
  Slow slow;
  Service peer("com.example.servicethread.peer", &slow);
  Quiet object;
  platform::ServiceThread service("com.example.servicethread", &object);
  ASSERT_TRUE(service.registered());

  std::atomic<bool> called{false};
  std::atomic<bool> second{false};
  ASSERT_TRUE(service.post([&] {
    auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName("com.example.servicethread.peer");
    EXPECT_EQ(proxy->call("slow"), "done");
    called = true;
  }));
  // Posted while the first task's call waits for its answer: that wait serves the
  // loop and takes the wake-up that announced this task.
  ASSERT_TRUE(testsupport::waitFor([&] { return slow.answering.load(); }));
  ASSERT_TRUE(service.post([&] { second = true; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return called.load(); }));
  // Nothing else wakes the loop: the task runs only if the thread looks for it
  // before it blocks.
  EXPECT_TRUE(testsupport::waitFor([&] { return second.load(); }));
  service.stop();
}

}  // namespace
