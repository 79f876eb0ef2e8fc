#include "ServiceThread.h"

namespace mirvanesync {

ServiceThread::ServiceThread(std::string name, platform::RemoteObject* root) {
  thread_ = std::thread([this, name = std::move(name), root] { serve(name, root); });
  std::unique_lock lock(mutex_);
  started_.wait(lock, [this] { return decided_; });
  if (!registered_) {
    lock.unlock();
    thread_.join();
  }
}

ServiceThread::~ServiceThread() { stop(); }

void ServiceThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (loop_ != nullptr) loop_->wakeUp();
}

void ServiceThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (loop_ != nullptr) loop_->wakeUp();
  }
  if (thread_.joinable()) thread_.join();
}

void ServiceThread::serve(const std::string& name, platform::RemoteObject* root) {
  auto connection = platform::NSConnection::connection();
  const bool registered = connection->registerName(name);
  connection->setRootObject(root);
  auto& loop = platform::NSRunLoop::currentRunLoop();
  {
    std::lock_guard lock(mutex_);
    registered_ = registered;
    decided_ = true;
    if (registered) loop_ = &loop;
  }
  started_.notify_all();
  while (registered) {
    std::deque<std::function<void()>> due;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      due.swap(tasks_);
      stopping = stopping_;
    }
    if (due.empty()) {
      if (stopping) break;
      // A task's call serves the loop while it waits for its answer, and may take
      // the wake-up that announced the next task: so the loop blocks only when no
      // task is waiting.
      loop.runModeBeforeDate(platform::distantFuture());
    }
    for (auto& task : due) task();
  }
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  connection->invalidate();
}

}  // namespace mirvanesync
