#include "DaemonFeed.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/SystemPaths.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanesync {

using mirvanetools::DaemonSession;
using mirvanetools::kDaemonLaunchMarker;
using mirvanetools::kDaemonServiceName;
using platform::NSException;

namespace {

// How long a stopping feed gives the daemon to take its unregistration.
constexpr double kStopReplyTimeout = 0.5;
// The longest wait between registrations while the daemon keeps forgetting us.
constexpr double kMaxForgottenRetrySeconds = 60;
// Just after the launch marker is made the service manager is starting the daemon: it
// is tried this often for the first seconds, rather than found missing once and left
// for a whole pause while it is there already.
constexpr double kQuickRetrySeconds = 0.1;
constexpr std::chrono::seconds kQuickRetryPeriod{5};

}  // namespace

DaemonFeed::DaemonFeed(Settings settings, Listener& listener) : settings_(std::move(settings)), listener_(listener) {}

DaemonFeed::~DaemonFeed() { stop(); }

void DaemonFeed::setFolders(std::vector<std::string> folders) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const bool start = !thread_.joinable() && !folders.empty();
  folders_ = std::move(folders);
  ++foldersVersion_;
  if (start) thread_ = std::thread([this] { run(); });
}

void DaemonFeed::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A pull waits up to 3 seconds for records: cut it short, so that a stop does
    // not wait for it. The feed unregisters over a connection of its own then.
    if (live_) live_->invalidate();
  }
  changed_.notify_all();
}

void DaemonFeed::stop() {
  requestStop();
  std::thread feed;
  {
    std::lock_guard lock(mutex_);
    feed = std::move(thread_);
  }
  if (!feed.joinable()) return;
  feed.join();
  // The marker asked for the daemon on our behalf; a daemon that other clients keep
  // has its own.
  removeLaunchMarker();
}

bool DaemonFeed::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool DaemonFeed::waitForStop(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

unsigned DaemonFeed::setReachable(bool reachable) {
  if (reachable_ != reachable) {
    reachable_ = reachable;
    ++generation_;
  }
  return generation_;
}

void DaemonFeed::run() {
  NSAssertOnThread(feedThreadRole_);
  pthread_setname_np(pthread_self(), "feed");
  std::string reported;
  double forgottenWait = settings_.retrySeconds;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    Outcome outcome = once(reported, forgottenWait);
    if (outcome == Outcome::stopped) return;
    double wait = settings_.retrySeconds;
    if (outcome == Outcome::failed && std::chrono::steady_clock::now() - started < kQuickRetryPeriod)
      wait = std::min(wait, kQuickRetrySeconds);
    if (outcome == Outcome::forgotten) {
      // Registered again at once, the daemon might forget us again at once: the
      // waits grow, until a pull is answered with records (or none) again.
      wait = forgottenWait;
      forgottenWait = std::min(forgottenWait * 2, kMaxForgottenRetrySeconds);
    }
    if (waitForStop(wait)) return;
  }
}

void DaemonFeed::touchLaunchMarker(bool announced) {
  // launchd keeps the daemon running while this marker exists. In /tmp, anyone may
  // have put something else at its name first: it is never followed, never waited
  // on (a FIFO), and anything but a file is only reported; the daemon is reached by
  // its service name all the same.
  std::string marker = platform::systemPath(kDaemonLaunchMarker);
  platform::FileDescriptor markerFile(
      open(marker.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (!markerFile.valid()) {
    if (!announced) NSLog("Cannot create the launch marker {}: {}", marker, std::strerror(errno));
  } else if (fstat(markerFile.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!announced) NSLog("The launch marker {} is not a file; it is left alone", marker);
  } else {
    markerMade_ = true;
    markerDevice_ = st.st_dev;
    markerInode_ = st.st_ino;
  }
}

void DaemonFeed::removeLaunchMarker() {
  if (!markerMade_) return;
  markerMade_ = false;
  // Only the file that was opened as the marker: whatever someone else put at that
  // name since is left alone.
  std::string marker = platform::systemPath(kDaemonLaunchMarker);
  struct stat st {};
  if (lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == markerDevice_ && st.st_ino == markerInode_)
    unlink(marker.c_str());
}

void DaemonFeed::unregister(const std::shared_ptr<platform::NSDistantObject>& daemon) {
  try {
    if (daemon && daemon->connectionForProxy()->isValid()) {
      daemon->connectionForProxy()->setReplyTimeout(kStopReplyTimeout);
      DaemonSession(daemon, settings_.name).unregister();
      daemon->connectionForProxy()->invalidate();
      return;
    }
  } catch (const NSException&) {
  }
  if (daemon) daemon->connectionForProxy()->invalidate();
  // The pull was cut short: a connection of our own for the last word.
  try {
    auto again = DaemonSession::connect();
    again->connectionForProxy()->setReplyTimeout(kStopReplyTimeout);
    DaemonSession(again, settings_.name).unregister();
    again->connectionForProxy()->invalidate();
  } catch (const NSException& e) {
    NSLog("Cannot unregister {} from the event daemon ({}); it lets the queue go once it sees us gone", settings_.name,
          e.reason());
  }
}

// Every change of the reason is said, not only the first: on a first run the daemon
// is first not there yet, and then turns the user away, and only the second says
// what to do.
void DaemonFeed::sayReason(std::string& reported, const std::string& reason, const std::string& line,
                           const std::string& hint) {
  if (reason == reported) return;
  reported = reason;
  NSLog("{}", line);
  if (!hint.empty()) NSLog("{}", hint);
}

void DaemonFeed::forget(const std::shared_ptr<platform::NSDistantObject>& daemon) {
  if (daemon) daemon->connectionForProxy()->invalidate();
  std::lock_guard lock(mutex_);
  live_.reset();
}

std::shared_ptr<platform::NSDistantObject> DaemonFeed::connect() {
  auto daemon = DaemonSession::connect();
  daemon->connectionForProxy()->setReplyTimeout(settings_.replyTimeout);
  std::lock_guard lock(mutex_);
  if (stopping_) {
    daemon->connectionForProxy()->invalidate();
    return nullptr;
  }
  live_ = daemon->connectionForProxy();
  return daemon;
}

void DaemonFeed::take(std::vector<std::uint8_t> answer) {
  // Read through once here, so that only a whole list of records is handed on; the
  // worker reads it again in place.
  mirvanetools::RecordReader reader(answer);
  mirvanetools::PulledRecord record;
  while (reader.next(record)) {
  }
  if (!reader.problem().empty()) {
    NSLog("An answer of the event daemon cannot be read ({}); comparing the folders with the mirror", reader.problem());
    listener_.feedMissed();
  } else if (reader.size() > 0) {
    listener_.feedRecords(std::move(answer));
  }
}

DaemonFeed::Outcome DaemonFeed::stopped(const std::shared_ptr<platform::NSDistantObject>& daemon) {
  {
    std::lock_guard lock(mutex_);
    live_.reset();
  }
  unregister(daemon);
  return Outcome::stopped;
}

DaemonFeed::Outcome DaemonFeed::pullUntilStopped(const std::shared_ptr<platform::NSDistantObject>& daemon,
                                                 std::vector<std::string> watched, unsigned version,
                                                 double& forgottenWait) {
  DaemonSession session(daemon, settings_.name);
  while (!stopRequested()) {
    // The daemon follows the folder set between pulls.
    std::optional<std::vector<std::string>> wanted;
    {
      std::lock_guard lock(mutex_);
      if (foldersVersion_ != version) wanted = folders_;
      version = foldersVersion_;
    }
    // A change made in a new folder before the daemon watched it is found by comparing.
    if (wanted) {
      session.followFolders(watched, *wanted);
      listener_.feedMissed();
    }
    bool nothing = false, forgotten = false;
    try {
      std::vector<std::uint8_t> answer = session.pullEncoded(nothing, forgotten);
      if (!forgotten) forgottenWait = settings_.retrySeconds;
      if (!nothing) take(std::move(answer));
    } catch (const NSException& e) {
      if (stopRequested()) break;
      if (DaemonSession::saysForgotten(e)) {
        forgotten = true;
      } else {
        if (!DaemonSession::saysRecordsDropped(e)) throw;
        NSLog("The event daemon dropped records of ours ({}); comparing the folders with the mirror", e.reason());
        listener_.feedMissed();
      }
    }
    if (forgotten) {
      NSLog("The event daemon does not know {} any more; registering again in {} seconds, then comparing",
            settings_.name, forgottenWait);
      listener_.feedLost(setReachable(false), nullptr);
      forget(daemon);
      return Outcome::forgotten;
    }
  }
  return stopped(daemon);
}

DaemonFeed::Outcome DaemonFeed::once(std::string& reported, double& forgottenWait) {
  NSAssertOnThread(feedThreadRole_);
  touchLaunchMarker(!reported.empty());
  std::shared_ptr<platform::NSDistantObject> daemon;
  try {
    daemon = connect();
    if (!daemon) return Outcome::stopped;
    std::vector<std::string> watched;
    unsigned version;
    {
      std::lock_guard lock(mutex_);
      watched = folders_;
      version = foldersVersion_;
    }
    if (!DaemonSession(daemon, settings_.name).registerWithFolders(watched)) {
      Unreached why{fmt::format("The event daemon refused to register {}", settings_.name)};
      sayReason(reported, "registration refused",
                fmt::format("{}; trying again every {} seconds", why.reason, settings_.retrySeconds), "");
      listener_.feedLost(setReachable(false), &why);
      forget(daemon);
      return Outcome::failed;
    }
    NSLog("Registered with the event daemon as {}", settings_.name);
    reported.clear();
    listener_.feedReached(setReachable(true));
    return pullUntilStopped(daemon, std::move(watched), version, forgottenWait);
  } catch (const NSException& e) {
    return cannotReach(e, daemon, reported);
  }
}

DaemonFeed::Outcome DaemonFeed::cannotReach(const NSException& e,
                                            const std::shared_ptr<platform::NSDistantObject>& daemon,
                                            std::string& reported) {
  if (stopRequested()) return stopped(daemon);
  Unreached why{e.reason(), DaemonSession::saysPeerRefused(e), ""};
  if (why.refused) why.admit = DaemonSession::peerRefusedHint(geteuid());
  sayReason(reported, e.reason(),
            fmt::format("Cannot reach the event daemon {}: {}; trying again every {} seconds", kDaemonServiceName,
                        e.reason(), settings_.retrySeconds),
            why.refused ? "To be admitted: " + why.admit : "");
  listener_.feedLost(setReachable(false), &why);
  forget(daemon);
  return Outcome::failed;
}

}  // namespace mirvanesync
