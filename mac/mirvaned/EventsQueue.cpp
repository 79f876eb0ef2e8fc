#include "EventsQueue.h"

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSRunLoop.h"

std::optional<EventList> EventsQueue::get() {
  std::optional<EventList> result;
  queueLock.lock();
  try {
    if (queueContents.empty()) {
      // One wait only: after a broadcast the list is taken even when another pull
      // emptied it first; without one, the answer is nothing.
      const uint64_t seen = broadcasts_;
      const auto deadline = std::chrono::steady_clock::now() + kPullWait;
      ++waitingPulls_;
      while (broadcasts_ == seen && queueLock.waitUntilDate(deadline)) {
      }
      --waitingPulls_;
      if (broadcasts_ == seen) {
        queueLock.unlock();
        return std::nullopt;
      }
    }
    result.emplace();
    result->swap(queueContents);
    size_t bytes = 0;
    for (size_t i = 0; i < result->size(); ++i) {
      bytes += kPullBytesPerRecord + (*result)[i]->textBytes();
      if (bytes > kMaxPullBytes && i > 0) {
        // Hand over the oldest part; the rest stays queued, in order.
        queueContents.assign(std::make_move_iterator(result->begin() + static_cast<std::ptrdiff_t>(i)),
                             std::make_move_iterator(result->end()));
        result->resize(i);
        break;
      }
    }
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
