#include "EventsQueue.h"

#include <fmt/format.h>

#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSRunLoop.h"

EventsQueue::RecordsDropped::RecordsDropped(uint64_t dropped, size_t capBytes, bool byItsUser)
    : platform::NSException(fmt::format(
          "{} event records were dropped: {} {} bytes before it was pulled; rescan the watched folders", dropped,
          byItsUser ? "the queues of its user together went over their cap of" : "the queue reached its cap of",
          capBytes)),
      dropped_(dropped) {}

EventsQueue::RecordsDropped::RecordsDropped(uint64_t dropped)
    : platform::NSException(fmt::format(
          "Some event records were dropped: the event device lost changes under the watched folders ({} records "
          "queued were let go of with them); rescan the watched folders",
          dropped)),
      dropped_(dropped) {}

void EventsQueue::recordsLost() {
  EventList discarded;  // let go of after the lock
  std::map<uint64_t, Arrival> arrived;
  std::unique_lock<platform::NSCondition> held(queueLock);
  if (!overflowed_) {
    overflowed_ = true;
    droppedRecords_ = queueContents.size();
    discarded.swap(queueContents);
    heldBytes_ = 0;
  }
  lostByDevice_ = true;
  // A pull that waits answers at once with the loss.
  ++broadcasts_;
  queueLock.broadcast();
  arrived.swap(arrivals_);
  held.unlock();
  for (auto& [ticket, arrival] : arrived) arrival();
}

void EventsQueue::takeLocked(EventList& result, Loss& loss) {
  NSAssertLockHeld(queueLock);
  if (overflowed_) {
    // The loss is told once; what arrives from now on is queued again.
    loss = {droppedRecords_, overflowCapBytes_, overflowedByUser_, lostByDevice_};
    lostByDevice_ = false;
    overflowed_ = false;
    droppedRecords_ = 0;
    return;
  }
  result.swap(queueContents);
  size_t bytes = 0;
  for (size_t i = 0; i < result.size(); ++i) {
    const size_t charge = chargeOf(result[i]);
    if (bytes + charge > kMaxPullBytes && i > 0) {
      // Hand over the oldest part; the rest stays queued, in order.
      queueContents.assign(std::make_move_iterator(result.begin() + static_cast<std::ptrdiff_t>(i)),
                           std::make_move_iterator(result.end()));
      result.resize(i);
      break;
    }
    bytes += charge;
  }
  heldBytes_ -= std::min(bytes, heldBytes_);
  if (queueContents.empty()) heldBytes_ = 0;
}

std::optional<EventList> EventsQueue::get() {
  EventList result;
  Loss loss;
  {
    std::lock_guard<platform::NSCondition> held(queueLock);
    if (queueContents.empty() && !overflowed_) {
      // One wait only: after a broadcast the list is taken even when another pull
      // emptied it first; without one, the answer is nothing.
      const uint64_t seen = broadcasts_;
      const auto deadline = std::chrono::steady_clock::now() + kPullWait;
      ++waitingPulls_;
      while (broadcasts_ == seen && queueLock.waitUntilDate(deadline)) {
      }
      --waitingPulls_;
      if (broadcasts_ == seen) return std::nullopt;
    }
    takeLocked(result, loss);
  }
  loss.raiseIfAny();
  return result;
}

std::optional<EventList> EventsQueue::takeOrAwait(Arrival arrival, uint64_t& ticket) {
  std::optional<EventList> result;
  Loss loss;
  {
    std::lock_guard<platform::NSCondition> held(queueLock);
    if (queueContents.empty() && !overflowed_) {
      ticket = nextTicket_++;
      arrivals_.emplace(ticket, std::move(arrival));
      return std::nullopt;
    }
    result.emplace();
    takeLocked(*result, loss);
  }
  loss.raiseIfAny();
  return result;
}

EventList EventsQueue::take() {
  EventList result;
  Loss loss;
  {
    std::lock_guard<platform::NSCondition> held(queueLock);
    takeLocked(result, loss);
  }
  loss.raiseIfAny();
  return result;
}

void EventsQueue::cancelArrival(uint64_t ticket) {
  Arrival dropped;  // let go of outside the lock
  std::lock_guard<platform::NSCondition> held(queueLock);
  if (auto found = arrivals_.find(ticket); found != arrivals_.end()) {
    dropped = std::move(found->second);
    arrivals_.erase(found);
  }
}

void EventsQueue::put(const EventRecordRef& record) { putList(EventList{record}); }

void EventsQueue::putList(const EventList& records) {
  EventList discarded;                  // let go of after the lock: a large backlog takes a while to free
  std::map<uint64_t, Arrival> arrived;  // called after the lock, like a broadcast's wake-up
  std::unique_lock<platform::NSCondition> held(queueLock);
  if (overflowed_) {
    // Nobody waits on an overflowed queue (a pull answers it at once): no broadcast.
    droppedRecords_ += records.size();
    return;
  }
  size_t incoming = 0;
  for (const EventRecordRef& record : records) incoming += chargeOf(record);
  if (heldBytes_ + incoming > capBytes_) {
    overflowed_ = true;
    overflowCapBytes_ = capBytes_;
    overflowedByUser_ = false;
    droppedRecords_ = queueContents.size() + records.size();
    discarded.swap(queueContents);
    heldBytes_ = 0;
    capReachedNotice_.store(true, std::memory_order_relaxed);
  } else {
    queueContents.insert(queueContents.end(), records.begin(), records.end());
    heldBytes_ += incoming;
  }
  ++broadcasts_;
  queueLock.broadcast();
  arrived.swap(arrivals_);
  held.unlock();
  for (auto& [ticket, arrival] : arrived) arrival();
}

bool EventsQueue::capForItsUser(size_t userCapBytes) {
  EventList discarded;  // let go of after the lock, as in putList
  std::lock_guard<platform::NSCondition> held(queueLock);
  // Capped already, or pulled empty since its user's total was read: nothing to drop.
  if (overflowed_ || queueContents.empty()) return false;
  overflowed_ = true;
  overflowCapBytes_ = userCapBytes;
  overflowedByUser_ = true;
  droppedRecords_ = queueContents.size();
  discarded.swap(queueContents);
  heldBytes_ = 0;
  // No pull waits: pulls wait only on an empty queue, and this one held records.
  return true;
}
