#pragma once
// The daemon object: owns the kernel event stream and its read buffer, the pending
// list of decoded records, the client registry, the locks and the remote service.
// It is also the root object that clients call through the service.
//
// Threads: the main thread runs startLogging (device, clone, read loop, decoder);
// the fan-out thread runs prepareEventMessage; the service thread runs runServer,
// and every remote operation, acceptance, disconnection notice and grace timer runs
// there, one at a time. A remote pull that waits for records does not hold it: its
// answer is deferred (pullWithoutWaiting).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DaemonSettings.h"
#include "DaemonStop.h"
#include "EventRecord.h"
#include "EventsQueue.h"
#include "FilterIndex.h"
#include "FolderVisibility.h"
#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSCondition.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSLock.h"
#include "platform/fsevents/fsevents.h"

namespace platform {
class NSRunLoop;
class NSTimer;
struct NSNotification;
}  // namespace platform

inline constexpr const char* kDaemonServiceName = "com.quorvel.mirvane.daemon";
inline constexpr const char* kTmpLaunchMarker = "/tmp/mirvane-daemon.launch";
inline constexpr const char* kRunLaunchMarker = "/var/run/mirvane-daemon.launch";

class FSLogger : public platform::RemoteObject, public platform::NSConnectionDelegate {
 public:
  static constexpr size_t kLargeBufSize = 131072;

  FSLogger();  // init
  ~FSLogger() override;
  FSLogger(const FSLogger&) = delete;
  FSLogger& operator=(const FSLogger&) = delete;

  void runServer();
  void startLogging();
  bool registerClient(const std::optional<std::string>& descriptor);
  void updatePredicateWithPath(const std::string& path, const std::string& ipcName,
                               const std::optional<std::string>& recursive);
  void removePredicatePath(const std::string& path, const std::string& ipcName);
  void unregisterClient(const std::string& ipcName);
  std::optional<EventList> getEventsList(const std::string& ipcName);

  // The registry's operations for a caller: null for root and the daemon's own calls,
  // which may act on any queue; the forms above are those. For a peer that is not root:
  // - a queue belongs to the uid that registered it: the four operations on another
  //   user's queue raise NSException ("not your client") and change nothing, and a
  //   registration under a name that another user's queue holds answers NO;
  // - a watch folder must be one the peer could list (FolderVisibility.h), at
  //   registration and at every update; another raises NSException with the reason,
  //   and the fan-out hands its queue only records of folders it could list.
  // Each refusal is logged once per connection.
  bool registerClient(const platform::PeerCredentials* caller, const std::optional<std::string>& descriptor);
  void updatePredicateWithPath(const platform::PeerCredentials* caller, const std::string& path,
                               const std::string& ipcName, const std::optional<std::string>& recursive);
  void removePredicatePath(const platform::PeerCredentials* caller, const std::string& path,
                           const std::string& ipcName);
  void unregisterClient(const platform::PeerCredentials* caller, const std::string& ipcName);
  std::optional<EventList> getEventsList(const platform::PeerCredentials* caller, const std::string& ipcName);
  void prepareEventMessage();
  void processEventNotification(int32_t n);
  void notifyDisconnection(const platform::NSNotification& notification);
  void addTimer(const std::string& ipcName);
  void timerEnded(platform::NSTimer& timer);
  bool makeNewConnection(const std::shared_ptr<platform::NSConnection>& newConnection,
                         const std::shared_ptr<platform::NSConnection>& parent) override;
  bool daemonIsAlive();
  void recursiveChown(const std::string& path, uint32_t uid, uint32_t gid);
  bool updateClient(const std::string& client, const std::string& newBundle, const std::string& oldBundle);

  // The two operations above for an accepted peer that is not root. Root peers (and
  // the daemon's own calls) get them whole; anyone else reaches through the daemon
  // only what the update needs (FSLogger+Update.cpp):
  // - updateClient: `oldBundle` must be an allow-bundle path of the settings, in a
  //   folder only root can write; every entry of `newBundle` must belong to the
  //   caller; `newBundle` and `client` are removed with the caller's own rights.
  // - recursiveChown: changes only entries that belong to the caller, reached with
  //   the caller's own rights, and gives away no ids but the caller's own and those
  //   of an allow-bundle path's owner.
  // A call outside these bounds raises NSException (logged as "Refused call ...").
  bool updateClient(const platform::PeerCredentials& caller, const std::string& client, const std::string& newBundle,
                    const std::string& oldBundle);
  void recursiveChown(const platform::PeerCredentials& caller, const std::string& path, uint32_t uid, uint32_t gid);

  // runServer reads the settings file when the service starts; tests that drive the
  // daemon object in-process set them here. Service thread only.
  void setDaemonSettings(DaemonSettings settings) {
    NSAssertOnThread(serviceThreadRole_);
    settings_ = std::move(settings);
  }

  // The remote interface: the full selector and its arguments, checked before any
  // operation sees them (FSLogger+Remote.cpp).
  platform::Value performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) override;

  // One pass of the fan-out loop: waits for records (or the stop), takes the
  // pending list as one batch and delivers it. Tests drive it directly.
  void fanOutPass();

  // The daemon's fields, in their declaration order, private: tests reach them
  // through FSLoggerTestPeer. Each says which thread writes it and what guards it.
 private:
  friend class FSLoggerTestPeer;

  // The three threads, as the methods that run on each assert them (checked builds).
  // A test that drives the methods itself takes the roles with its own threads.
  platform::ThreadRole mainThreadRole_{"the main thread (the read loop)"};
  platform::ThreadRole fanOutThreadRole_{"the fan-out thread"};
  platform::ThreadRole serviceThreadRole_{"the service thread"};

  // Main thread only (startLogging and its read loop): the clone's descriptor, which
  // the clone request writes; the device's; the latest read's result.
  int32_t newfd = 0;
  int32_t fd = 0;
  int32_t n = 0;
  // Written by init before any thread starts; read-only afterwards.
  int8_t event_list[9];
  // Main thread only: the read loop fills it, the decoder reads it on the same thread.
  uint8_t large_buf[kLargeBufSize];
  // Main thread only (startLogging).
  fsevent_clone_args retrieve_ioctl{};
  // Service thread only (runServer makes, registers and ends it).
  std::shared_ptr<platform::NSConnection> _senderConnection;
  // Service thread only: set by makeNewConnection, taken by the registration that
  // follows it; both run on the service thread, one at a time.
  std::shared_ptr<platform::NSConnection> _currentConnection;
  // Changed by the service thread under _thread_lock; the fan-out thread reads it
  // under _thread_lock; the service thread may read it without the lock, as the
  // only thread that changes it.
  std::map<std::string, std::shared_ptr<EventsQueue>> _ipcPaths;
  platform::NSLock _thread_lock;
  // Service thread only; nothing reads it.
  bool _alreadyRegistered = false;
  // Guards _eventsListing: the decoder (main thread) appends and broadcasts, the
  // fan-out thread waits and exchanges the list.
  platform::NSCondition _processLock;
  // The stop flag (_terminateServer) and the wake-ups of the three threads; its
  // header gives the order of a stop. Shared by all threads, safe on each.
  DaemonStop stop_{_processLock};
  // Made by init; nothing takes it.
  platform::NSCondition _updateLock;
  // Guarded by _processLock.
  EventList _eventsListing;

  void readLoop();
  void recordsLostUnder(const std::vector<std::string>& folders);
  void tellDeviceWatchFolders(const std::string& ipcName, const std::string* added);
  void rebuildFilter(EventsQueue& queue);
  std::shared_ptr<EventsQueue> ownQueueNamed(const platform::PeerCredentials* caller, const std::string& selector,
                                             const std::string& ipcName);
  void checkWatchFolder(const platform::PeerCredentials* caller, const std::string& selector,
                        const std::string& folder);
  [[noreturn]] void refuseCaller(const std::string& selector, const std::string& why);
  bool firstRefusalOfConnection();
  platform::Value pullWithoutWaiting(const std::shared_ptr<EventsQueue>& queue);
  void finishPull(uint64_t pull, bool arrived);
  static void answerRecords(platform::NSDeferredAnswer& answer, const EventList& batch);
  void logCapReached(const EventsQueue& queue);
  std::shared_ptr<EventsQueue> queueNamed(const std::string& ipcName);
  void removeLaunchMarkers();

  std::thread serviceThread_;
  std::thread fanOutThread_;
  // Service thread only: what each new queue may hold (the settings file's
  // "max-queued-bytes"), read when the service starts.
  size_t queueCapBytes_ = EventsQueue::kDefaultCapBytes;
  // Main thread only: the records of the read being decoded, before their hand-off.
  EventList decodedRecords_;
  // Fan-out thread only: the index of the watched folders, kept while the
  // registry's filters stay the same objects.
  std::unique_ptr<FilterIndex> filterIndex_;
  // Read and written on the service thread only.
  DaemonSettings settings_;
  // Fan-out thread only: which folders the clients that are not root could list.
  FolderVisibility visibility_;
  // Service thread only: the connections that have had a refusal logged (one line
  // each, whatever a peer repeats); dead ones are let go of at the next refusal.
  std::vector<std::weak_ptr<platform::NSConnection>> refusalsLogged_;
  // Service thread only: the peers the identity check turned away, one line per user.
  PeerRefusalLog peerRefusals_;

  // Service thread only: the pulls that found their queue empty and wait for records
  // without holding the service thread (see pullWithoutWaiting), by number.
  struct PendingPull {
    std::shared_ptr<EventsQueue> queue;
    std::shared_ptr<platform::NSDeferredAnswer> answer;
    std::shared_ptr<platform::NSTimer> timer;
    uint64_t ticket = 0;
  };
  std::map<uint64_t, PendingPull> pendingPulls_;
  uint64_t nextPull_ = 1;
};

// Writes the last system error's text to standard error and ends the process with status 1.
[[noreturn]] void die();

// A list of records as one answer of a pull, in the wire's encoding: spelled by a
// writer, or as a value.
void writeRecords(platform::EncodedValueWriter& list, const EventList& events);
platform::Value encodeRecords(const EventList& events);

// Ends a remote call with a failure for its caller: logs "Refused call <selector>: <why>"
// and raises NSException with that reason.
[[noreturn]] void refuseCall(const std::string& selector, const std::string& why);
