#include "platform/Foundation/ServiceThread.h"

#include <pthread.h>

namespace platform {

ServiceThread::ServiceThread(std::string name, RemoteObject* root, NSConnectionDelegate* delegate) {
  thread_ = std::thread([this, name = std::move(name), root, delegate] { serve(name, root, delegate); });
  std::unique_lock lock(mutex_);
  started_.wait(lock, [this] { return decided_; });
  if (!registered_) {
    lock.unlock();
    thread_.join();
  }
}

ServiceThread::~ServiceThread() { stop(); }

bool ServiceThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return false;
  tasks_.push_back(std::move(task));
  loop_->wakeUp();
  return true;
}

void ServiceThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (loop_ != nullptr) loop_->wakeUp();
  }
  if (thread_.joinable()) thread_.join();
}

void ServiceThread::serve(const std::string& name, RemoteObject* root, NSConnectionDelegate* delegate) {
  pthread_setname_np(pthread_self(), "service");  // for ps -L, top -H and bench/idle.py's split
  auto connection = NSConnection::connection();
  const bool registered = connection->registerName(name);
  connection->setRootObject(root);
  if (delegate != nullptr) connection->setDelegate(delegate);
  auto& loop = NSRunLoop::currentRunLoop();
  {
    std::lock_guard lock(mutex_);
    registered_ = registered;
    decided_ = true;
    if (registered) loop_ = &loop;
  }
  started_.notify_all();
  while (registered) {
    std::deque<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(tasks_);
      if (due.empty() && stopping_) {
        // Decided under the lock that post() takes: no task is accepted after this.
        loop_ = nullptr;
        break;
      }
    }
    if (due.empty()) {
      // A task's call serves the loop while it waits for its answer, and may take
      // the wake-up that announced the next task: so the loop blocks only when no
      // task is waiting.
      loop.runModeBeforeDate(distantFuture());
    }
    for (auto& task : due) task();
  }
  connection->invalidate();
}

}  // namespace platform
