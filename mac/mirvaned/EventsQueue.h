#pragma once
// One client's queue: the records the fan-out let through the client's filter and
// that the client has not pulled yet, plus the client's registration state.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "platform/Foundation/NSCondition.h"
#include "platform/Foundation/NSPredicate.h"

namespace platform {
class NSConnection;
class NSTimer;
}  // namespace platform

using EventList = std::vector<EventRecordRef>;

class EventsQueue {
 public:
  // A pull waits this long for records before it answers nothing.
  static constexpr std::chrono::milliseconds kPullWait{3000};
  // The most one pull hands over, counted as text bytes plus a per-record share.
  // A backlog larger than one answer can carry stays queued for the next pull
  // rather than being lost with an answer too large to send.
  static constexpr size_t kMaxPullBytes = 32u * 1024 * 1024;
  static constexpr size_t kPullBytesPerRecord = 48;

  EventsQueue() = default;

  // All queued records (up to kMaxPullBytes), oldest first, leaving the queue empty. On an empty queue
  // waits once, up to kPullWait, for a put: nullopt when none came, otherwise the
  // list as it is then (possibly empty, when another pull took the records first).
  std::optional<EventList> get();
  void put(const EventRecordRef& record);
  // Pulls blocked in their wait right now; lets a test know that a pull waits.
  size_t waitingPulls() {
    std::lock_guard<platform::NSCondition> held(queueLock);
    return waitingPulls_;
  }
  virtual ~EventsQueue() = default;
  // Virtual so that a test can stand in a queue whose delivery fails.
  virtual void putList(const EventList& records);

  // Folder path (exactly as the client gave it) to flag; "True" means recursive.
  // Touched only on the service thread.
  std::map<std::string, std::string>& watchFolders() { return watchFolders_; }

  const std::shared_ptr<platform::NSConnection>& handlingConnection() const { return handlingConnection_; }
  void setHandlingConnection(std::shared_ptr<platform::NSConnection> connection) {
    handlingConnection_ = std::move(connection);
  }

  // Read by the fan-out thread while the service thread may install a new one: the
  // reader gets its own reference, so a replaced filter stays alive until it is done.
  std::shared_ptr<const platform::NSPredicate> filterPredicate() const {
    std::lock_guard<std::mutex> held(predicateLock_);
    return filterPredicate_;
  }
  void setFilterPredicate(std::shared_ptr<const platform::NSPredicate> predicate) {
    std::lock_guard<std::mutex> held(predicateLock_);
    filterPredicate_ = std::move(predicate);
  }

  bool markedDisconnected() const { return markedDisconnected_; }
  void setMarkedDisconnected(bool marked) { markedDisconnected_ = marked; }

  const std::shared_ptr<platform::NSTimer>& disconnectTimer() const { return disconnectTimer_; }
  void setDisconnectTimer(std::shared_ptr<platform::NSTimer> timer) { disconnectTimer_ = std::move(timer); }

 private:
  platform::NSCondition queueLock;
  EventList queueContents;
  // Counts the broadcasts, so that a pull tells a real wake-up from a spurious one.
  uint64_t broadcasts_ = 0;
  size_t waitingPulls_ = 0;  // guarded by queueLock

  std::map<std::string, std::string> watchFolders_;
  std::shared_ptr<platform::NSConnection> handlingConnection_;
  mutable std::mutex predicateLock_;
  std::shared_ptr<const platform::NSPredicate> filterPredicate_;
  bool markedDisconnected_ = false;
  std::shared_ptr<platform::NSTimer> disconnectTimer_;
};
