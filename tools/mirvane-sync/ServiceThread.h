#pragma once
// A registered service served on a thread of its own: the service's run loop runs
// there, every call of its peers is served there one at a time, and so are the
// tasks other threads post (calls on proxies that arrived through the service must
// be made on the thread that serves it).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSRunLoop.h"

namespace mirvanesync {

class ServiceThread {
 public:
  // Starts the thread, which claims `name` for `root` (not owned: it must outlive
  // this object); returns once the claim is decided.
  ServiceThread(std::string name, platform::RemoteObject* root);
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // false when another process holds the name; the thread has ended then.
  bool registered() const { return registered_; }

  // Any thread. Tasks run in the order they were posted.
  void post(std::function<void()> task);

  // Runs the tasks posted so far, then ends the service and the thread. Any thread
  // but the service's own; again, it does nothing.
  void stop();

 private:
  void serve(const std::string& name, platform::RemoteObject* root);

  std::thread thread_;
  bool registered_ = false;  // written before the constructor returns
  std::mutex mutex_;
  std::condition_variable started_;
  bool decided_ = false;
  bool stopping_ = false;
  platform::NSRunLoop* loop_ = nullptr;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace mirvanesync
