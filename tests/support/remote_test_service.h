/*
 * A test builds a Service on its own thread, and the constructor returns once the serving thread
 * has registered the name, set the root object and delegate, and published its run loop. That
 * thread then runs the loop pass by pass until stop() sets a flag, wakes the loop and joins it.
 * Peers and death notices arrive on the serving thread while tests read them from theirs, so those
 * lists, the acceptor and the loop pointer are shared under one mutex.
 */
#pragma once
// A toy service for the remote-messaging tests: a thread that registers a name,
// serves a root object one pass at a time, asks a predicate about each new peer,
// and records the death notices it sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSRunLoop.h"

namespace remotetest {

using platform::NSConnection;
using platform::NSException;
using platform::NSRunLoop;
using platform::PeerCredentials;
using platform::RemoteObject;
using platform::Value;

// Points the service folders at a fresh MIRVANE_ROOT for the test's duration.
class PrivateRoot {
 public:
  PrivateRoot() { setenv("MIRVANE_ROOT", dir.path().c_str(), 1); }
  ~PrivateRoot() { unsetenv("MIRVANE_ROOT"); }
  testsupport::TempDir dir;
};

class Service : public platform::NSConnectionDelegate {
 public:
  struct DeathNotice {
    // Kept for comparing identities; the connection may be gone by the time a test reads the
    // notice.
    const void* object;
    bool validWhenPosted;
    std::thread::id thread;
  };
  using Acceptor = std::function<bool(const std::shared_ptr<NSConnection>&)>;

  Service(std::string name, RemoteObject* root, Acceptor acceptor = nullptr)
      : name_(std::move(name)), root_(root), acceptor_(std::move(acceptor)) {
    // Started in the body, not in the initializer list: serve() uses members declared after
    // thread_, such as mutex_ and started_, which must be constructed first.
    thread_ = std::thread([this] { serve(); });
    if (!testsupport::waitFor([this] { return started_.load(); })) ADD_FAILURE() << "service did not start";
  }
  ~Service() { stop(); }

  void stop() {
    {
      // The flag and the loop pointer change under one lock, and serve() clears the pointer under
      // it too, so wakeUp() is not called on a loop that serving has given up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (loop_ != nullptr) loop_->wakeUp();
    }
    // A test may stop the service early; the destructor's second call then finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

  bool registered() const { return registered_; }
  std::thread::id threadId() const { return threadId_; }

  void setAcceptor(Acceptor acceptor) {
    std::lock_guard lock(mutex_);
    acceptor_ = std::move(acceptor);
  }
  std::vector<DeathNotice> deathNotices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::shared_ptr<NSConnection>> askedAbout() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  bool makeNewConnection(const std::shared_ptr<NSConnection>& connection,
                         const std::shared_ptr<NSConnection>& parent) override {
    // The acceptor runs with the mutex held, so it must not call back into setAcceptor(),
    // askedAbout(), deathNotices() or stop(). Refused peers are listed too, since the connection
    // is recorded before the answer.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::this_thread::get_id(), threadId_);
    EXPECT_EQ(parent, connection_);
    asked_.push_back(connection);
    return acceptor_ ? acceptor_(connection) : true;
  }

 private:
  void serve() {
    threadId_ = std::this_thread::get_id();
    connection_ = NSConnection::connection();
    registered_ = connection_->registerName(name_);
    connection_->setRootObject(root_);
    connection_->setDelegate(this);
    platform::NSNotificationCenter::defaultCenter().addObserver(
        this, platform::NSConnectionDidDieNotification, nullptr, [this](const platform::NSNotification& n) {
          auto* connection = static_cast<const NSConnection*>(n.object);
          std::lock_guard lock(mutex_);
          notices_.push_back({n.object, connection->isValid(), std::this_thread::get_id()});
        });
    {
      std::lock_guard lock(mutex_);
      loop_ = &NSRunLoop::currentRunLoop();
    }
    started_ = true;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          loop_ = nullptr;
          break;
        }
      }
      if (!NSRunLoop::currentRunLoop().runModeBeforeDate(platform::distantFuture())) {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
        break;
      }
    }
    // Removed before the service invalidates its own connection, so that this death does not enter
    // the notices.
    platform::NSNotificationCenter::defaultCenter().removeObserver(this);
    connection_->invalidate();
    std::lock_guard lock(mutex_);
    asked_.clear();  // the children die with the service's thread
    connection_.reset();
  }

  std::string name_;
  RemoteObject* root_;
  Acceptor acceptor_;
  std::thread thread_;
  std::thread::id threadId_;
  std::atomic<bool> started_{false};
  bool registered_ = false;
  std::mutex mutex_;
  bool stopping_ = false;
  NSRunLoop* loop_ = nullptr;
  std::shared_ptr<NSConnection> connection_;
  std::vector<DeathNotice> notices_;
  std::vector<std::shared_ptr<NSConnection>> asked_;
};

}  // namespace remotetest
