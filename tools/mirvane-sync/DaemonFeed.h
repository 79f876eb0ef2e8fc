#pragma once
// The sync application's feed: its side of the event daemon, on a thread of its own.
// It asks the service manager for the daemon (the launch marker), registers with the
// synced folders, keeps the daemon's filter on the folder set between pulls, pulls,
// and tells its listener what came: the records, whether the daemon is reached, and
// that a change may have gone unseen. Between attempts it waits: briefly for the
// first seconds (the service manager is starting the daemon), then the retry pause,
// and, while the daemon keeps forgetting it, twice as long each time up to a minute.
// A stop cuts a pull short and unregisters.
//
// The reach has generations: each change between reached and not reached starts the
// next, so that work queued in one generation can tell that the daemon was lost (and
// perhaps reached again) since.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSConnection.h"

namespace mirvanesync {

class DaemonFeed {
 public:
  // Why the daemon is not reached, for a person.
  struct Unreached {
    std::string reason;
    bool refused = false;  // the daemon's peer check turned this user away
    std::string admit;     // then: what would admit the user
  };

  // Called on the feed's thread, one at a time, with no lock of the feed held.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The records of one pull: the answer's bytes, a list of at least one record
    // (mirvanetools::RecordReader reads them).
    virtual void feedRecords(std::vector<std::uint8_t> answer) = 0;
    // Registered with the daemon, in the reach's `generation`: what changed while
    // nobody listened is found by comparing.
    virtual void feedReached(unsigned generation) = 0;
    // Not registered (any more), in the reach's `generation`; `why` is null when the
    // daemon forgot this client, which registers again.
    virtual void feedLost(unsigned generation, const Unreached* why) = 0;
    // A change may have gone unseen: the daemon dropped records, a folder was added
    // to its filter, or an answer could not be read.
    virtual void feedMissed() = 0;
  };

  struct Settings {
    std::string name;  // the client's name with the daemon
    double retrySeconds = 2;
    // How long one call on the daemon may wait for its answer before the daemon
    // counts as unreachable.
    double replyTimeout = 30;
  };

  DaemonFeed(Settings settings, Listener& listener);
  ~DaemonFeed();
  DaemonFeed(const DaemonFeed&) = delete;
  DaemonFeed& operator=(const DaemonFeed&) = delete;

  // The folders to watch from now on; the feed's thread starts with the first that
  // are not empty. Any thread but the feed's.
  void setFolders(std::vector<std::string> folders);
  // Asks the feed to stop, without waiting: a pull under way is cut short, and the
  // feed unregisters and ends on its own thread. Any thread.
  void requestStop();
  // Asks, and waits until the thread has ended; then removes the launch marker the
  // feed made. Any thread but the feed's; again, it does nothing.
  void stop();

 private:
  enum class Outcome { stopped, failed, forgotten };
  void run();
  // One registration: connect, register, pull until stopped or forgotten, or say why
  // not. `reported`: the reason last logged for not being registered ("" once
  // registered); a reason is logged whenever it differs from the one before.
  Outcome once(std::string& reported, double& forgottenWait);
  // nullptr: a stop came first.
  std::shared_ptr<platform::NSDistantObject> connect();
  Outcome pullUntilStopped(const std::shared_ptr<platform::NSDistantObject>& daemon, std::vector<std::string> watched,
                           unsigned version, double& forgottenWait);
  // Hands a pull's answer on: records, nothing, or an answer that cannot be read.
  void take(std::vector<std::uint8_t> answer);
  Outcome cannotReach(const platform::NSException& e, const std::shared_ptr<platform::NSDistantObject>& daemon,
                      std::string& reported);
  Outcome stopped(const std::shared_ptr<platform::NSDistantObject>& daemon);
  void forget(const std::shared_ptr<platform::NSDistantObject>& daemon);
  void unregister(const std::shared_ptr<platform::NSDistantObject>& daemon);
  static void sayReason(std::string& reported, const std::string& reason, const std::string& line,
                        const std::string& hint);
  bool stopRequested() const;
  bool waitForStop(double seconds);
  // The generation of the reach (counts its changes).
  unsigned setReachable(bool reachable);
  void touchLaunchMarker(bool announced);
  void removeLaunchMarker();

  const Settings settings_;
  Listener& listener_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                         // under mutex_
  std::vector<std::string> folders_;              // under mutex_
  unsigned foldersVersion_ = 0;                   // under mutex_: counts changes of folders_
  std::shared_ptr<platform::NSConnection> live_;  // under mutex_: the connection a stop cuts
  // The launch marker this feed opened as a file: only that one is removed. Written by
  // the feed's thread, read once it has ended.
  bool markerMade_ = false;
  dev_t markerDevice_ = 0;
  ino_t markerInode_ = 0;
  // The feed's thread only.
  bool reachable_ = false;
  unsigned generation_ = 0;
  std::thread thread_;
  platform::ThreadRole feedThreadRole_{"the feed thread"};
};

}  // namespace mirvanesync
