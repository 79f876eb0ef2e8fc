#pragma once
// A registered service served on a thread of its own: the service's run loop runs
// there, every call of its peers is served there one at a time, and so are the
// tasks other threads post (calls on proxies that arrived through the service must
// be made on the thread that serves it). The sync application serves its name on
// one; so does each file manager's extension host.
//
// Not a stand-in of its own: on the platform a program writes it from a thread, a
// run loop and NSConnection, and so it is written here from those stand-ins alone.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSRunLoop.h"

namespace platform {

class ServiceThread {
 public:
  // Starts the thread, which claims `name` for `root` and, when one is given, lets
  // `delegate` decide which peers are served (neither owned: they must outlive this
  // object); returns once the claim is decided.
  ServiceThread(std::string name, RemoteObject* root, NSConnectionDelegate* delegate = nullptr);
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // false when another process holds the name; the thread has ended then.
  bool registered() const { return registered_; }

  // Any thread, the service's own included. Tasks run in the order they were
  // posted; a task posted while stop() runs still runs before the thread ends.
  // false, and the task is dropped, once the thread has ended (or never served).
  bool post(std::function<void()> task);

  // Runs the tasks posted so far, then ends the service and the thread. Any thread
  // but the service's own; again, it does nothing.
  void stop();

 private:
  void serve(const std::string& name, RemoteObject* root, NSConnectionDelegate* delegate);

  std::thread thread_;
  bool registered_ = false;  // written before the constructor returns
  std::mutex mutex_;
  std::condition_variable started_;
  bool decided_ = false;
  bool stopping_ = false;
  NSRunLoop* loop_ = nullptr;  // while the thread serves: set once the claim is decided, cleared when it ends
  std::deque<std::function<void()>> tasks_;
};

}  // namespace platform
