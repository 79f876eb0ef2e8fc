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
#include <atomic>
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

// A client's key in the registry: the user id that registered it, and its IPC name.
// Each user's names are its own, so that no user can take a name another user will
// register; every operation looks a name up in its caller's own space. A bare name
// (a string) is root's.
struct ClientKey {
  uid_t uid = 0;
  std::string name;

  ClientKey(const char* rootName) : name(rootName) {}             // NOLINT(google-explicit-constructor)
  ClientKey(std::string rootName) : name(std::move(rootName)) {}  // NOLINT(google-explicit-constructor)
  ClientKey(uid_t owner, std::string ipcName) : uid(owner), name(std::move(ipcName)) {}
  auto operator<=>(const ClientKey&) const = default;
  bool operator==(const ClientKey&) const = default;

  // Root's form of a name in another user's space: "~<uid>/<name>", with the uid in
  // plain decimal. Root's own calls may use it to reach any user's queue; for
  // everyone else, and at registration, the text is a plain name.
  static std::optional<ClientKey> fromRootForm(const std::string& text);
  // The name as root would write it: bare for root's queues, "~<uid>/<name>" for
  // another user's (log lines, timers).
  std::string rootForm() const;
};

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

  // The registry's operations for a caller: null for root and the daemon's own calls;
  // the forms above are those. A name is looked up in the caller's own space
  // (ClientKey): another user's queue of the same name is never reached, and is no
  // obstacle to a registration. Root reaches another user's queue by its root form
  // ("~1000/name"), except to register one. For a peer that is not root:
  // - a registration beyond the user's maxQueuesPerUser queues answers NO;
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
  void addTimer(const ClientKey& client);
  void timerEnded(platform::NSTimer& timer);
  bool makeNewConnection(const std::shared_ptr<platform::NSConnection>& newConnection,
                         const std::shared_ptr<platform::NSConnection>& parent) override;
  bool daemonIsAlive();
  // "status": the daemon's pid and version, the clients with their watch folders
  // (the caller's own only, for a caller that is not root: `caller` non-null), and
  // the file systems the event device watches and those it cannot, with the reason
  // (null where the device cannot say). Service thread. FSLogger+Status.cpp.
  platform::Value status(const platform::PeerCredentials* caller);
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
    userCapBytes_ = settings_.maxQueuedBytesPerUser;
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
  std::map<ClientKey, std::shared_ptr<EventsQueue>> _ipcPaths;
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
  // Installs the OR of `terms` as the queue's filter, with its watch folders as they are now.
  void installFilter(EventsQueue& queue, const std::vector<std::shared_ptr<const platform::NSPredicate>>& terms);
  static ClientKey keyFor(const platform::PeerCredentials* caller, const std::string& ipcName);
  void checkWatchFolder(const platform::PeerCredentials* caller, const std::string& selector,
                        const std::string& folder);
  [[noreturn]] void refuseCaller(const std::string& selector, const std::string& why);
  bool firstRefusalOfConnection();
  platform::Value pullWithoutWaiting(const std::shared_ptr<EventsQueue>& queue,
                                     const std::shared_ptr<platform::NSConnection>& connection);
  void finishPull(uint64_t pull, bool arrived);
  void answerWaitingPulls();
  static void answerRecords(platform::NSDeferredAnswer& answer, const EventList& batch);
  // The queue's name as root writes it; the fan-out thread, under _thread_lock.
  std::string nameOf(const EventsQueue& queue);
  void logCapReached(const EventsQueue& queue);
  void logUserCapReached(const EventsQueue& queue, uid_t uid, size_t capBytes);
  std::shared_ptr<EventsQueue> queueNamed(const ClientKey& client);
  size_t queuesOf(uid_t uid) const;
  void capUsersOverTheirBytes(const std::vector<std::shared_ptr<EventsQueue>>& queues,
                              const std::vector<bool>& delivered);
  void removeLaunchMarkers();

  std::thread serviceThread_;
  std::thread fanOutThread_;
  // Service thread only: what each new queue may hold (the settings file's
  // "max-queued-bytes"), read when the service starts.
  size_t queueCapBytes_ = EventsQueue::kDefaultCapBytes;
  // Written by the service thread when it starts, read by the fan-out: what all the
  // queues of one user other than root hold together (maxQueuedBytesPerUser).
  std::atomic<size_t> userCapBytes_{kDefaultMaxQueuedBytesPerUser};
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
    std::shared_ptr<platform::NSConnection> connection;  // the one the pull came over
    std::shared_ptr<platform::NSDeferredAnswer> answer;
    std::shared_ptr<platform::NSTimer> timer;
    uint64_t ticket = 0;
  };
  std::map<uint64_t, PendingPull> pendingPulls_;
  // Written once by the main thread when the clone is made, read by the service
  // thread's status: the clone's descriptor, which the daemon never closes.
  std::atomic<int32_t> statusClone_{-1};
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
