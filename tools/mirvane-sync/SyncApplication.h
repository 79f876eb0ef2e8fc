#pragma once
// The reference sync application: keeps the mirror of its synced folders, learns of
// changes from the event daemon, and serves the per-user service that the
// file-manager extension talks to.
//
// Three threads:
// - the service thread serves "com.quorvel.mirvane.clientipc.<uid>" on its run loop,
//   one call at a time, and makes every call on the registered extensions (one per
//   file manager that hosts one: each gets every refresh);
// - the worker thread owns the Mirror and does all the copying, job by job, in the
//   order the jobs came, and between jobs tries again the copies that failed for a
//   reason that can pass (the one timed wake-up, and only while such a copy waits);
// - the feed thread (DaemonFeed) is the daemon's client: it registers, pulls and
//   tells this application of each batch of records, which goes to the worker, of the
//   daemon's reach, and of changes that may have gone unseen.
// The name watch (NameWatch) has a thread of its own too, which only queues jobs for
// the worker.
// Statuses, the pending badge refresh and the job queue are shared under `mutex_`.
//
// The badges tell the truth or say that it is not known: while the daemon cannot be
// reached, and until the comparison made after it is reached again has run, a
// change may have gone unseen, so every item of the synced folders shows ERROR.
// Every folder from an item in ERROR up to its synced folder shows ERROR too, so
// that a folder's green check means all of it is synced.
//
// Where a user looks: an item in ERROR has "Why is this not synced?" in its menu,
// whose answer is a desktop notification with the reason; items that begin failing
// are told in a notification per kind of failure, with a count (FailureNotices); a
// daemon out of reach is told once, and once more when it is back.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFeed.h"
#include "DesktopActions.h"
#include "FailureNotices.h"
#include "Mirror.h"
#include "NameWatch.h"
#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSLock.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/Foundation/ServiceThread.h"

namespace mirvanesync {

inline constexpr const char* kClientServicePrefix = "com.quorvel.mirvane.clientipc";
inline constexpr const char* kMenuTitle = "Mirvane";

std::string serviceNameForThisUser();

struct Settings {
  std::vector<std::string> folders;  // absolute, without trailing separators
  std::string mirror;                // absolute
  double daemonRetrySeconds = 2;
  // How long one call on the daemon may wait for its answer before the daemon counts
  // as unreachable (a pull's own wait, 3 s, well within it).
  double daemonReplyTimeout = 30;
};

class SyncApplication : public platform::RemoteObject, private DaemonFeed::Listener {
 public:
  explicit SyncApplication(Settings settings);
  ~SyncApplication() override;

  // Claims the service name and starts the threads. false (with a log line) when
  // another process holds the name.
  bool start();
  // Unregisters from the daemon and ends the threads.
  void stop();
  // A new set of synced folders (checked as the command line's are): the daemon
  // is told, the mirror compared, and the extension given the set with
  // updateSyncingPaths:. Call on the thread that called start().
  void setFolders(std::vector<std::string> folders);

  platform::Value performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) override;

  // The menu offered for an item, and the keys of its actions; `inError`: the item
  // shows ERROR, and its reason is one click away.
  static platform::Value menuFor(bool inSyncedFolder, bool inError = false);

 private:
  struct Job {
    // caughtUp: the comparison queued when the daemon was reached has run.
    enum class Kind { none, scan, records, syncNow, folders, caughtUp, names, stop } kind = Kind::none;
    std::vector<std::uint8_t> records;  // a pull's answer, a list of records
    std::string path;
    std::vector<std::string> folders;
    unsigned generation = 0;  // caughtUp: of the daemon's reach it follows
  };

  // Service thread.
  void post(std::function<void()> task) { service_->post(std::move(task)); }
  // A path a caller named, normalised, when it lies in a synced folder; otherwise
  // nullopt, with a log line (and `refusal`) naming the reason.
  std::optional<std::string> pathInSyncedFolder(const std::string& given, const std::string& selector,
                                                std::string* refusal = nullptr) const;
  platform::Value fileStatus(const std::string& path);
  void performAction(const std::string& path, const std::string& key);
  void refreshExtension(platform::Value badges);
  void addExtension(const std::shared_ptr<platform::NSDistantObject>& extension);
  // Makes `selector` on every registered extension; one whose call fails is dropped.
  void callExtensions(const std::string& selector, const platform::Value& argument);
  void dropDeadExtensions();

  // Worker thread.
  void work();
  void runRecords(const std::vector<std::uint8_t>& answer);
  void report(const std::string& path, std::optional<Status> status, const Trouble* trouble);
  // The status of one item set (with why, for ERROR), or forgotten; the errors counted
  // below each folder, and the badges of the folders whose count leaves or reaches 0,
  // follow. Under mutex_.
  void setStatus(const std::string& path, Status status, const Trouble* trouble);
  std::map<std::string, Status>::iterator forgetStatus(std::map<std::string, Status>::iterator it);
  void countErrorBelow(const std::string& path, int delta);
  // After a comparison: the names that cannot be synced and are no longer there are forgotten.
  void forgetUnnamedGone();
  // The notices of failures that are due, on the desktop.
  void sendNotices();
  void flushRefresh();
  // Every item with a status, and the folders, refreshed with the badge shown now.
  void refreshEverything();
  void caughtUp(unsigned reachGeneration);

  // Feed thread: what the feed tells (DaemonFeed::Listener).
  void feedRecords(std::vector<std::uint8_t> answer) override;
  void feedReached(unsigned generation) override;
  void feedLost(unsigned generation, const DaemonFeed::Unreached* why) override;
  void feedMissed() override;
  // The daemon's reach, in the feed's `generation` of it.
  void setDaemonReachable(bool reachable, unsigned generation);

  void enqueue(Job job);
  std::optional<std::string> folderOf(const std::string& path) const;  // takes mutex_
  std::vector<std::string> folders() const;                            // takes mutex_
  std::string folderStatus(const std::string& folder) const;           // under mutex_
  // What an item shows: its status while the badges are known and nothing below it
  // is in ERROR, ERROR otherwise.
  std::string shownBadge(const std::string& path, Status status) const;  // under mutex_
  // What getFileStatus: answers for a path in a synced folder (null: no badge).
  platform::Value badgeNow(const std::string& path) const;  // under mutex_
  // Why `path` shows ERROR, in a sentence for a person.
  std::string whyNotSynced(const std::string& path) const;  // under mutex_

  // Feed thread: the daemon out of reach (`reason`), and reached again, said on the
  // desktop once each.
  void outOfReach(const std::string& reason, bool refused, const std::string& admit);
  void reachedAgain();

  Settings settings_;  // folders: under mutex_; the rest fixed
  std::string ipcName_;
  Mirror mirror_;  // the worker thread only (its const lookups from any thread)

  std::unique_ptr<platform::ServiceThread> service_;
  std::unique_ptr<NameWatch> nameWatch_;
  std::thread workerThread_;
  mutable platform::NSLock mutex_;
  std::condition_variable_any changed_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::map<std::string, Status> statuses_;
  // Why each item in ERROR is (bounded), and how many items in ERROR lie below each
  // folder, up to its synced folder.
  std::map<std::string, Trouble> reasons_;
  std::map<std::string, std::size_t> errorsBelow_;
  // Why the daemon is not reached ("" while it is), for the menu's answer.
  std::string daemonProblem_;
  platform::Value pendingRefresh_ = platform::Value::object();
  bool daemonReachable_ = false;
  // The daemon is reached and the comparison made since has run: the badges are true.
  bool badgesKnown_ = false;
  unsigned reachGeneration_ = 0;  // the feed's generation of the reach
  // Names in the synced folders that cannot be synced (not UTF-8), for their badge.
  std::set<std::string> unsyncable_;

  // The service thread only: every extension registered, oldest first.
  std::vector<std::shared_ptr<platform::NSDistantObject>> extensions_;
  // The menu's actions on the desktop, done on a thread of its own.
  DesktopActions desktop_;
  // Worker thread only.
  FailureNotices notices_;
  // The daemon's client, on its own thread.
  DaemonFeed feed_;
  // Feed thread only: since when the daemon is out of reach, and whether the desktop
  // has been told (the refusal's own notice tells it too).
  std::optional<std::chrono::steady_clock::time_point> outOfReachSince_;
  bool outOfReachNoticed_ = false;
  bool refusalNoticed_ = false;

  // The three threads, as the methods that run on each assert them (checked builds).
  platform::ThreadRole serviceThreadRole_{"the service thread"};
  platform::ThreadRole workerThreadRole_{"the worker thread"};
  platform::ThreadRole feedThreadRole_{"the feed thread"};
};

}  // namespace mirvanesync
