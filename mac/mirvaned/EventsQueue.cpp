#include "EventsQueue.h"

#include "platform/NSConnection.h"
#include "platform/NSRunLoop.h"

std::optional<EventList> EventsQueue::get() {
  std::optional<EventList> result;
  queueLock.lock();
  try {
    if (queueContents.empty()) {
      // One wait only: after a broadcast the list is taken even when another pull
      // emptied it first; without one, the answer is nothing.
      const uint64_t seen = broadcasts_;
      const auto deadline = std::chrono::steady_clock::now() + kPullWait;
      while (broadcasts_ == seen && queueLock.waitUntilDate(deadline)) {
      }
      if (broadcasts_ == seen) {
        queueLock.unlock();
        return std::nullopt;
      }
    }
    result.emplace();
    result->swap(queueContents);
  } catch (...) {
    // Nothing is passed on: the records stay queued for the next pull.
    result.reset();
  }
  queueLock.unlock();
  return result;
}

void EventsQueue::put(const EventRecordRef& record) {
  std::lock_guard<platform::NSCondition> held(queueLock);
  queueContents.push_back(record);
  ++broadcasts_;
  queueLock.broadcast();
}

void EventsQueue::putList(const EventList& records) {
  std::lock_guard<platform::NSCondition> held(queueLock);
  queueContents.insert(queueContents.end(), records.begin(), records.end());
  ++broadcasts_;
  queueLock.broadcast();
}
