#pragma once
// The daemon object: owns the kernel event stream and its read buffer, the pending
// list of decoded records, the client registry, the locks and the remote service.
// It is also the root object that clients call through the service.
//
// Threads: the main thread runs startLogging (device, clone, read loop, decoder);
// the fan-out thread runs prepareEventMessage; the service thread runs runServer,
// and every remote operation, acceptance, disconnection notice and grace timer runs
// there, one at a time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EventRecord.h"
#include "EventsQueue.h"
#include "platform/Foundation/NSCondition.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/fsevents/fsevents.h"

namespace platform {
class NSRunLoop;
class NSTimer;
struct NSNotification;
}  // namespace platform

inline constexpr const char* kDaemonServiceName = "com.quorvel.mirvane.daemon";
inline constexpr const char* kTmpLaunchMarker = "/tmp/mirvane-daemon.launch";
inline constexpr const char* kRunLaunchMarker = "/var/run/mirvane-daemon.launch";
inline constexpr double kDisconnectionGraceSeconds = 5.0;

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

  // The remote interface: the full selector and its arguments, checked here.
  platform::Value performSelector(const std::string& selector,
                                  const std::vector<platform::Value>& arguments) override;

  // One pass of the fan-out loop: waits for records (or the stop), takes the
  // pending list as one batch and delivers it. Tests drive it directly.
  void fanOutPass();

  // Fields, in the daemon's declaration order. Public so that tests can feed the
  // read buffer and look at the registry the way the daemon's own code does.
  int32_t newfd = 0;
  int32_t fd = 0;
  int32_t n = 0;
  int8_t event_list[9];
  uint8_t large_buf[kLargeBufSize];
  fsevent_clone_args retrieve_ioctl{};
  std::shared_ptr<platform::NSConnection> _senderConnection;
  std::shared_ptr<platform::NSConnection> _currentConnection;
  std::map<std::string, std::shared_ptr<EventsQueue>> _ipcPaths;
  std::mutex _thread_lock;
  std::atomic<platform::NSRunLoop*> _serverRunLoop{nullptr};
  bool _alreadyRegistered = false;
  std::atomic<bool> _terminateServer{false};
  platform::NSCondition _processLock;
  platform::NSCondition _updateLock;
  EventList _eventsListing;

 private:
  struct PeerRules;

  void readLoop();
  void wakeForStop();
  void wakeReadLoop();
  void pauseAfterFailedRead(std::chrono::milliseconds pause);
  void rebuildFilter(EventsQueue& queue);
  std::shared_ptr<EventsQueue> queueNamed(const std::string& ipcName);
  void removeLaunchMarkers();

  std::thread serviceThread_;
  std::thread fanOutThread_;
  // The clone's descriptor as the stop sees it: the stop shuts it down so that a
  // blocked read returns at once (newfd itself belongs to the main thread).
  std::atomic<int> cloneForStop_{-1};
  std::atomic<bool> stopWoken_{false};
  std::atomic<bool> readLoopWoken_{false};
  std::mutex serverRunLoopLock_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  std::unique_ptr<PeerRules> peerRules_;
};

// Writes the last system error's text to standard error and ends the process with status 1.
[[noreturn]] void die();
