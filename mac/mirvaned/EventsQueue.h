#pragma once
// One client's queue: the records the fan-out let through the client's filter and
// that the client has not pulled yet, plus the client's registration state.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "platform/Foundation/NSCondition.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSPredicate.h"

namespace platform {
class NSConnection;
class NSTimer;
struct PeerCredentials;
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

  // What a queue holds for a client that does not pull, counted as above, unless
  // the settings say otherwise. About 3.5 million records of 100-byte paths: some
  // ten minutes of a busy machine's changes, all of them under a client's folders.
  static constexpr size_t kDefaultCapBytes = 512u * 1024 * 1024;

  // The one failure a pull raises: records were dropped since the previous pull
  // because the queue reached its cap. The client cannot know which, so it must
  // rescan its folders; the queue has started afresh.
  class RecordsDropped : public platform::NSException {
   public:
    // `byItsUser`: the cap was that of all the queues of the client's user together.
    RecordsDropped(uint64_t dropped, size_t capBytes, bool byItsUser = false);
    // Records the event device could not give (see recordsLost).
    explicit RecordsDropped(uint64_t dropped);
    uint64_t dropped() const { return dropped_; }

   private:
    uint64_t dropped_;
  };

  EventsQueue() = default;
  explicit EventsQueue(size_t capBytes) : capBytes_(capBytes) {}

  // All queued records (up to kMaxPullBytes), oldest first, leaving the queue empty. On an empty queue
  // waits once, up to kPullWait, for a put: nullopt when none came, otherwise the
  // list as it is then (possibly empty, when another pull took the records first).
  // Raises RecordsDropped, at once and without waiting, when the queue reached its
  // cap since the previous pull.
  std::optional<EventList> get();

  // The same pull for a caller that must not block (the service thread): when the
  // queue holds records, or reached its cap, it answers now as get would. When it
  // is empty, the answer is nullopt and `arrival` is kept instead: it is called once,
  // on the thread of the next put (after the lock is let go), and the caller then
  // takes what is there with take(). A waiter given up on (the caller's own time
  // ran out) is dropped with cancelArrival(ticket).
  using Arrival = std::function<void()>;
  std::optional<EventList> takeOrAwait(Arrival arrival, uint64_t& ticket);
  // After an arrival: the list as it is now (possibly empty, when another pull took
  // the records first), as get after its wait. Raises RecordsDropped like get.
  EventList take();
  void cancelArrival(uint64_t ticket);

  // The event device lost records under the client's folders (a change it could not
  // name, a file system mounted there after its changes began): the next pull raises
  // RecordsDropped as at the cap, so that the client compares its folders again.
  // What the queue holds goes with it, as at the cap. Any thread.
  void recordsLost();

  void put(const EventRecordRef& record);
  // Pulls waiting right now (blocked in get, or kept by takeOrAwait); lets a test
  // know that a pull waits.
  size_t waitingPulls() {
    std::lock_guard<platform::NSCondition> held(queueLock);
    return waitingPulls_ + arrivals_.size();
  }
  virtual ~EventsQueue() = default;
  // Virtual so that a test can stand in a queue whose delivery fails.
  virtual void putList(const EventList& records);

  // At the cap the queue lets go of everything it holds, and drops what arrives
  // until the client pulls: its records are useless to a client that must rescan,
  // and the memory goes back at once. True once for each time the cap is reached,
  // so that the fan-out logs it once.
  bool takeCapReachedNotice() { return capReachedNotice_.exchange(false, std::memory_order_relaxed); }
  size_t capBytes() const { return capBytes_; }
  // Caps the queue now, as reaching its own cap would, because all the queues of
  // its user together went over `userCapBytes`: what it holds is let go of, and what
  // arrives is dropped until the client pulls, which is told of the loss. False when
  // there was nothing to cap (the queue is empty, or capped already). No notice is
  // taken for the fan-out: the caller logs it.
  bool capForItsUser(size_t userCapBytes);
  // Bytes held now, counted as the cap counts them.
  size_t heldBytes() {
    std::lock_guard<platform::NSCondition> held(queueLock);
    return heldBytes_;
  }

  static size_t chargeOf(const EventRecordRef& record) { return kPullBytesPerRecord + record->textBytes(); }

  // Folder path (exactly as the client gave it) to flag; "True" means recursive.
  // Touched only on the service thread.
  std::map<std::string, std::string>& watchFolders() { return watchFolders_; }

  const std::shared_ptr<platform::NSConnection>& handlingConnection() const { return handlingConnection_; }
  void setHandlingConnection(std::shared_ptr<platform::NSConnection> connection) {
    handlingConnection_ = std::move(connection);
  }

  // The filter, and the watch folders it was made from (exactly as the client gave
  // them), which tell the fan-out where each chain of folders a client must be able
  // to list starts (FolderVisibility.h). Read by the fan-out thread while the service
  // thread may install new ones: the reader gets its own references, to a pair that
  // was installed together, so a replaced filter stays alive until it is done.
  // Virtual so that a test can stand in a queue whose filter cannot be read.
  using WatchRoots = std::vector<std::string>;
  struct Filtering {
    std::shared_ptr<const platform::NSPredicate> predicate;
    std::shared_ptr<const WatchRoots> roots;  // null before the first filter
  };
  virtual Filtering filtering() const {
    std::lock_guard<std::mutex> held(predicateLock_);
    return {filterPredicate_, watchRoots_};
  }
  std::shared_ptr<const platform::NSPredicate> filterPredicate() const { return filtering().predicate; }
  void setFilterPredicate(std::shared_ptr<const platform::NSPredicate> predicate,
                          std::shared_ptr<const WatchRoots> roots = nullptr) {
    std::lock_guard<std::mutex> held(predicateLock_);
    filterPredicate_ = std::move(predicate);
    watchRoots_ = std::move(roots);
  }

  bool markedDisconnected() const { return markedDisconnected_; }
  void setMarkedDisconnected(bool marked) { markedDisconnected_ = marked; }

  // Who registered the queue: the peer's uid (0 for root and for the daemon's own
  // calls), and for a peer that is not root its credentials, by which the fan-out
  // judges what the queue may receive (FolderVisibility.h). Set before the queue
  // enters the registry and never changed, so the fan-out reads them without a lock.
  uid_t ownerUid() const { return ownerUid_; }
  const std::shared_ptr<const platform::PeerCredentials>& restrictedTo() const { return restrictedTo_; }
  void setOwner(uid_t uid, std::shared_ptr<const platform::PeerCredentials> restrictedTo) {
    ownerUid_ = uid;
    restrictedTo_ = std::move(restrictedTo);
  }

  const std::shared_ptr<platform::NSTimer>& disconnectTimer() const { return disconnectTimer_; }
  void setDisconnectTimer(std::shared_ptr<platform::NSTimer> timer) { disconnectTimer_ = std::move(timer); }

 private:
  platform::NSCondition queueLock;
  EventList queueContents;
  // Counts the broadcasts, so that a pull tells a real wake-up from a spurious one.
  uint64_t broadcasts_ = 0;
  size_t waitingPulls_ = 0;  // guarded by queueLock
  // Guarded by queueLock: the waiters of takeOrAwait, by ticket.
  std::map<uint64_t, Arrival> arrivals_;
  uint64_t nextTicket_ = 1;
  // Under queueLock: hands over the list (up to kMaxPullBytes), or the loss told once.
  struct Loss {
    uint64_t dropped = 0;
    size_t capBytes = 0;
    bool byItsUser = false;
    bool byDevice = false;  // the event device lost them (recordsLost)
    void raiseIfAny() const {
      if (byDevice) throw RecordsDropped(dropped);
      if (dropped != 0) throw RecordsDropped(dropped, capBytes, byItsUser);
    }
  };
  void takeLocked(EventList& result, Loss& loss);
  // Guarded by queueLock: what queueContents costs by chargeOf, and the records
  // dropped since the cap was reached (0 while it was not).
  size_t heldBytes_ = 0;
  bool overflowed_ = false;
  uint64_t droppedRecords_ = 0;
  bool lostByDevice_ = false;           // guarded by queueLock: the loss came from the device
  size_t capBytes_ = kDefaultCapBytes;  // set at construction only
  // Guarded by queueLock: the bound that dropped the records, while overflowed_.
  size_t overflowCapBytes_ = 0;
  bool overflowedByUser_ = false;
  std::atomic<bool> capReachedNotice_{false};

  std::map<std::string, std::string> watchFolders_;
  std::shared_ptr<platform::NSConnection> handlingConnection_;
  mutable std::mutex predicateLock_;
  std::shared_ptr<const platform::NSPredicate> filterPredicate_;
  std::shared_ptr<const WatchRoots> watchRoots_;
  bool markedDisconnected_ = false;
  std::shared_ptr<platform::NSTimer> disconnectTimer_;
  uid_t ownerUid_ = 0;
  std::shared_ptr<const platform::PeerCredentials> restrictedTo_;
};
