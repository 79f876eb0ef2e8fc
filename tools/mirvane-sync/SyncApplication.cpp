#include "SyncApplication.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "SettingsFile.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"
#include "platform/Foundation/NSURL.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanesync {

using platform::NSConnection;
using platform::NSException;
using platform::Value;

namespace {

// refreshPaths: goes out in pieces of this many paths, so that no single call
// holds the extension (and the file manager behind it) for long.
constexpr std::size_t kRefreshPiece = 500;
// The most extensions kept at once: any local process of the user may register
// one. Past it, the dead ones go first, then the one registered longest ago.
constexpr std::size_t kMaxExtensions = 64;
// The most names that cannot be synced kept for their badge.
constexpr std::size_t kMaxUnsyncable = 4096;
// The most reasons kept for "Why is this not synced?" (a user who may write in a
// shared folder can make any number of items fail, each reason up to two paths
// long); past it, the log has them.
constexpr std::size_t kMaxReasons = 4096;
// How long the daemon may be out of reach before the desktop is told: a daemon that
// restarts, or that the service manager is starting, is not worth a notification.
constexpr std::chrono::seconds kOutOfReachNotice{5};
constexpr const char* kWhyNotSyncedKey = "0::why-not-synced";

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const std::string& textArgument(const std::vector<Value>& arguments, std::size_t index, std::size_t count,
                                const std::string& selector) {
  if (arguments.size() != count)
    throw NSException(fmt::format("{} takes {} argument{}", selector, count, count == 1 ? "" : "s"));
  if (!arguments[index].is_string()) throw NSException(fmt::format("{} takes a path string", selector));
  return arguments[index].get_ref<const std::string&>();
}

// A caller's text as one log line can show it: bytes that are not text and control
// characters escaped, and no longer than a path can be.
std::string shown(const std::string& text) {
  constexpr std::size_t kLongest = 4096;
  std::string out;
  for (char c : printable(text.substr(0, kLongest))) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return text.size() > kLongest ? out + "..." : out;
}

}  // namespace

std::string serviceNameForThisUser() { return fmt::format("{}.{}", kClientServicePrefix, getuid()); }

SyncApplication::SyncApplication(Settings settings)
    : settings_(std::move(settings)),
      ipcName_(fmt::format("com.quorvel.mirvane.sync.{}.{}", getuid(), getpid())),
      mirror_(
          settings_.folders, settings_.mirror,
          [this](const std::string& path, std::optional<Status> status, const Trouble* trouble) {
            report(path, status, trouble);
          },
          [this] { flushRefresh(); }),
      feed_(DaemonFeed::Settings{ipcName_, settings_.daemonRetrySeconds, settings_.daemonReplyTimeout}, *this) {}

SyncApplication::~SyncApplication() { stop(); }

bool SyncApplication::start() {
  service_ = std::make_unique<platform::ServiceThread>(serviceNameForThisUser(), this);
  if (!service_->registered()) return false;
  // An extension whose file manager has gone is dropped as soon as its connection
  // dies. The notice comes on whichever thread's connection died.
  platform::NSNotificationCenter::defaultCenter().addObserver(
      this, platform::NSConnectionDidDieNotification, nullptr,
      [this](const platform::NSNotification&) { post([this] { dropDeadExtensions(); }); });
  workerThread_ = std::thread([this] { work(); });
  nameWatch_ = std::make_unique<NameWatch>([this](const std::string& folder) {
    enqueue(Job{Job::Kind::names, {}, folder, {}});
  });
  nameWatch_->setFolders(settings_.folders);
  enqueue(Job{Job::Kind::scan, {}, {}, {}});
  feed_.setFolders(settings_.folders);
  return true;
}

void SyncApplication::setFolders(std::vector<std::string> folders) {
  {
    std::lock_guard lock(mutex_);
    if (folders == settings_.folders) return;
    settings_.folders = folders;
  }
  NSLog("Synced folders: {}", Value(folders).dump());
  enqueue(Job{Job::Kind::folders, {}, {}, folders});
  if (nameWatch_) nameWatch_->setFolders(folders);
  post([this, folders] { callExtensions("updateSyncingPaths:", Value(folders)); });
  feed_.setFolders(std::move(folders));
}

std::vector<std::string> SyncApplication::folders() const {
  std::lock_guard lock(mutex_);
  return settings_.folders;
}

std::optional<std::string> SyncApplication::folderOf(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return Mirror::folderHolding(settings_.folders, path);
}

void SyncApplication::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !service_) return;
    stopping_ = true;
    jobs_.push_back(Job{Job::Kind::stop, {}, {}, {}});
  }
  changed_.notify_all();
  // The feed unregisters meanwhile, even while the worker ends the job in hand.
  feed_.requestStop();
  // The worker leaves at once; the feed may still wait on the daemon for its
  // unregistration (a daemon that holds its service thread for another pull), which
  // main() does not wait for past its deadline.
  nameWatch_.reset();
  if (workerThread_.joinable()) workerThread_.join();
  feed_.stop();
  // The worker's last badges go out before the service ends.
  if (service_->registered()) post([this] { extensions_.clear(); });
  service_->stop();
  platform::NSNotificationCenter::defaultCenter().removeObserver(this);
}

// ---- service thread ----

Value SyncApplication::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  NSAssertOnThread(serviceThreadRole_);
  if (selector == "registerSyncExtension:") {
    if (arguments.size() != 1) throw NSException("registerSyncExtension: takes one argument");
    auto current = NSConnection::connectionForCurrentRequest();
    if (!current) throw NSException("registerSyncExtension: is a remote call");
    addExtension(current->proxyFromValue(arguments[0]));
    return {};
  }
  if (selector == "getSyncingPaths") {
    if (!arguments.empty()) throw NSException("getSyncingPaths takes no argument");
    return Value(folders());
  }
  if (selector == "getFileStatus:") {
    auto path = pathInSyncedFolder(textArgument(arguments, 0, 1, selector), selector);
    return path ? fileStatus(*path) : Value();
  }
  if (selector == "getMenuWithTitleForFile:") {
    auto path = pathInSyncedFolder(textArgument(arguments, 0, 1, selector), selector);
    if (!path) return menuFor(false);
    std::lock_guard lock(mutex_);
    return menuFor(true, badgeNow(*path) == badgeIdentifier(Status::error));
  }
  if (selector == "performAction:method:") {
    std::string reason;
    auto path = pathInSyncedFolder(textArgument(arguments, 0, 2, selector), selector, &reason);
    if (!path) throw NSException(reason);
    performAction(*path, textArgument(arguments, 1, 2, selector));
    return {};
  }
  throw NSException(fmt::format("{} is not an operation of the sync application", selector));
}

std::optional<std::string> SyncApplication::pathInSyncedFolder(const std::string& given, const std::string& selector,
                                                               std::string* refusal) const {
  // Checked on its normal form: "/synced/../elsewhere" is elsewhere. The result is
  // only ever walked beneath its synced folder, through no link.
  std::string reason;
  auto path = normalisedPath(given, {}, &reason);
  if (path && !folderOf(*path)) reason = "it is not in a synced folder";
  if (path && reason.empty()) return path;
  std::string line = fmt::format("{} refused for {}: {}", selector, shown(given), reason);
  NSLog("{}", line);
  if (refusal) *refusal = line;
  return std::nullopt;
}

Value SyncApplication::fileStatus(const std::string& path) {
  std::lock_guard lock(mutex_);
  return badgeNow(path);
}

Value SyncApplication::badgeNow(const std::string& path) const {
  NSAssertLockHeld(mutex_);
  auto folder = Mirror::folderHolding(settings_.folders, path);
  if (!folder) return {};
  if (path == *folder) return folderStatus(path);
  auto it = statuses_.find(path);
  if (it != statuses_.end()) return shownBadge(path, it->second);
  // Not seen yet: the worker has it in hand, or will have once the daemon tells.
  if (access(path.c_str(), F_OK) == 0) return shownBadge(path, Status::syncing);
  // A name that is not text reaches us as the text it was shown as (each byte that
  // is not UTF-8 replaced); its badge is that of the name it stands for.
  for (const auto& name : unsyncable_)
    if (shownAsText(name) == path) return badgeIdentifier(Status::error);
  return {};
}

std::string SyncApplication::whyNotSynced(const std::string& path) const {
  NSAssertLockHeld(mutex_);
  if (!daemonReachable_)
    return fmt::format("Mirvane cannot reach its event daemon, so a change may go unseen: {}",
                       daemonProblem_.empty() ? std::string("it has not been reached yet") : daemonProblem_);
  if (!badgesKnown_) return "Mirvane has just reached its event daemon and is comparing the folders with the mirror.";
  if (auto it = reasons_.find(path); it != reasons_.end()) return it->second.reason;
  for (const auto& name : unsyncable_)
    if (name == path || shownAsText(name) == path)
      return fmt::format("Cannot sync {}: its name is not UTF-8 text", printable(name));
  if (auto below = errorsBelow_.find(path); below != errorsBelow_.end()) {
    const std::string inside = path + "/";
    for (auto it = statuses_.lower_bound(inside); it != statuses_.end() && it->first.starts_with(inside); ++it) {
      if (it->second != Status::error) continue;
      auto reason = reasons_.find(it->first);
      return fmt::format(
          "{} inside it {} not synced. {}", below->second == 1 ? "One item" : fmt::format("{} items", below->second),
          below->second == 1 ? "is" : "are",
          reason != reasons_.end() ? reason->second.reason
                                   : fmt::format("The first: {} (the log says why)", printable(it->first)));
    }
  }
  auto it = statuses_.find(path);
  if (it == statuses_.end() &&
      std::find(settings_.folders.begin(), settings_.folders.end(), path) != settings_.folders.end())
    return fmt::format("The synced folder {} does not exist", printable(path));
  if (it != statuses_.end() && it->second == Status::error)
    return "More items are in error than their reasons are kept for; the log says why.";
  return "It is no longer in error.";
}

Value SyncApplication::menuFor(bool inSyncedFolder, bool inError) {
  Value menu{{"menu_title", kMenuTitle}};
  if (!inSyncedFolder) return menu;
  if (inError) menu[kWhyNotSyncedKey] = "Why is this not synced?";
  menu["1::sync-now"] = "Sync Now";
  menu["2::separator"] = "separator";
  menu["3::show-mirror"] = "Show Mirror Copy";
  menu["4::copy-link"] = "Copy File Link";
  return menu;
}

void SyncApplication::performAction(const std::string& path, const std::string& key) {
  const std::string copy = mirror_.mirrorPathOf(path);
  if (key == "1::sync-now") {
    NSLog("Menu action Sync Now: {}", path);
    enqueue(Job{Job::Kind::syncNow, {}, path, {}});
  } else if (key == "3::show-mirror") {
    NSLog("Menu action Show Mirror Copy: {} is mirrored at {}{}", path, copy,
          access(copy.c_str(), F_OK) == 0 ? "" : " (not made yet)");
    desktop_.showItem(copy);
  } else if (key == kWhyNotSyncedKey) {
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      reason = whyNotSynced(path);
    }
    NSLog("Menu action Why is this not synced?: {}: {}", printable(path), reason);
    desktop_.notice(fmt::format("{} is not synced", shownAsText(nameOf(path))), reason);
  } else if (key == "4::copy-link") {
    const std::string link = platform::NSURL::fileURLWithPath(copy).absoluteString();
    NSLog("Menu action Copy File Link: {}", link);
    desktop_.copyLink(link);
  } else {
    throw NSException(fmt::format("{} is not an action of the menu", key));
  }
}

void SyncApplication::refreshExtension(Value badges) { callExtensions("refreshPaths:", badges); }

void SyncApplication::addExtension(const std::shared_ptr<platform::NSDistantObject>& extension) {
  NSAssertOnThread(serviceThreadRole_);
  // One that registers again over the same connection is the same extension.
  std::erase_if(extensions_, [&](const auto& known) {
    return known->connectionForProxy() == extension->connectionForProxy() || !known->connectionForProxy()->isValid();
  });
  if (extensions_.size() >= kMaxExtensions) {
    NSLog("More than {} extensions have registered; the one registered first is forgotten", kMaxExtensions);
    extensions_.erase(extensions_.begin());
  }
  extensions_.push_back(extension);
  NSLog("An extension has registered ({} registered)", extensions_.size());
}

void SyncApplication::callExtensions(const std::string& selector, const Value& argument) {
  NSAssertOnThread(serviceThreadRole_);
  // A copy: a call waits for its answer, and the run loop serves other calls
  // (a registration) meanwhile.
  auto extensions = extensions_;
  for (const auto& extension : extensions) {
    try {
      extension->call(selector, {argument});
    } catch (const NSException& e) {
      NSLog("An extension did not take {} ({}); it is forgotten until it registers again", selector, e.reason());
      std::erase(extensions_, extension);
    }
  }
}

void SyncApplication::dropDeadExtensions() {
  NSAssertOnThread(serviceThreadRole_);
  auto gone = std::erase_if(extensions_, [](const auto& known) { return !known->connectionForProxy()->isValid(); });
  if (gone > 0) NSLog("An extension has gone ({} registered)", extensions_.size());
}

// ---- worker thread ----

void SyncApplication::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void SyncApplication::work() {
  NSAssertOnThread(workerThreadRole_);
  pthread_setname_np(pthread_self(), "worker");  // for ps -L, top -H and bench/idle.py's split
  for (;;) {
    Job job;
    // Copies that failed for a reason that can pass, and files waiting for their
    // writers, are looked at again on their own time, between jobs; with none
    // waiting, nothing wakes this thread but a job.
    auto retry = mirror_.nextRetry();
    if (auto check = mirror_.nextWholeCheck(); check && (!retry || *check < *retry)) retry = check;
    // A notice held back is due once its kind's interval is over.
    if (auto notice = notices_.nextDue(); notice && (!retry || *notice < *retry)) retry = notice;
    {
      std::unique_lock lock(mutex_);
      auto ready = [this] { return !jobs_.empty(); };
      const bool ran = retry ? changed_.wait_until(lock, *retry, ready) : (changed_.wait(lock, ready), true);
      // A stop does not wait for the work queued before it: the next start compares.
      if (stopping_) return;
      if (ran) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    const auto now = Mirror::Clock::now();
    if (auto due = mirror_.nextRetry(); due && now >= *due) mirror_.retryFailed();
    if (auto due = mirror_.nextWholeCheck(); due && now >= *due) mirror_.checkUnfinished();
    if (retry && now >= *retry) {
      flushRefresh();
      sendNotices();
    }
    if (job.kind == Job::Kind::none) continue;
    switch (job.kind) {
      case Job::Kind::none:
        break;
      case Job::Kind::stop:
        return;
      case Job::Kind::scan:
        mirror_.scanAll();
        forgetUnnamedGone();
        break;
      case Job::Kind::records:
        runRecords(job.records);
        break;
      case Job::Kind::folders:
        mirror_.setFolders(job.folders);
        {
          // Badges of folders no longer synced are no one's business now.
          std::lock_guard lock(mutex_);
          for (auto it = statuses_.begin(); it != statuses_.end();)
            it = Mirror::folderHolding(settings_.folders, it->first) ? std::next(it) : forgetStatus(it);
          // The errors below each folder were counted up to the synced folder of the
          // time: a folder that now holds an earlier synced folder never counted what
          // lies in it, and the comparison below finds those items in ERROR already,
          // which changes no count. So they are counted anew, and every folder whose
          // count came or went shows it.
          auto counted = std::exchange(errorsBelow_, {});
          for (const auto& [path, status] : statuses_)
            if (status == Status::error) countErrorBelow(path, 1);
          for (const auto& [path, count] : counted)
            if (badgesKnown_ && errorsBelow_.count(path) == 0 && Mirror::folderHolding(settings_.folders, path))
              pendingRefresh_[path] = badgeNow(path);
        }
        mirror_.scanAll();
        forgetUnnamedGone();
        break;
      case Job::Kind::syncNow:
        mirror_.syncNow(job.path);
        break;
      case Job::Kind::caughtUp:
        caughtUp(job.generation);
        break;
      case Job::Kind::names: {
        auto bad = mirror_.recheckNames(job.path);
        // Those that were there and are gone now are no one's business.
        std::lock_guard lock(mutex_);
        for (auto it = unsyncable_.begin(); it != unsyncable_.end();) {
          if (it->starts_with(job.path + "/") && it->find('/', job.path.size() + 1) == std::string::npos &&
              std::find(bad.begin(), bad.end(), *it) == bad.end()) {
            if (auto status = statuses_.find(*it); status != statuses_.end()) forgetStatus(status);
            it = unsyncable_.erase(it);
          } else {
            ++it;
          }
        }
        break;
      }
    }
    flushRefresh();
    sendNotices();
  }
}

void SyncApplication::forgetUnnamedGone() {
  NSAssertOnThread(workerThreadRole_);
  // The comparison says again each name that cannot be synced that it meets, but one
  // that went while no watch saw it (before its folder's watch was in place, or past
  // the watch's queue) it never meets, and nothing else would say it is gone.
  std::vector<std::string> known;
  {
    std::lock_guard lock(mutex_);
    known.assign(unsyncable_.begin(), unsyncable_.end());
  }
  std::vector<std::string> gone;
  for (const auto& name : known)
    if (!mirror_.exists(name)) gone.push_back(name);
  std::lock_guard lock(mutex_);
  for (const auto& name : gone) {
    if (auto status = statuses_.find(name); status != statuses_.end()) forgetStatus(status);
    unsyncable_.erase(name);
  }
}

void SyncApplication::sendNotices() {
  NSAssertOnThread(workerThreadRole_);
  for (const auto& notice : notices_.due(FailureNotices::Clock::now()))
    desktop_.notice(notice.summary(), notice.body());
}

void SyncApplication::runRecords(const std::vector<std::uint8_t>& answer) {
  NSAssertOnThread(workerThreadRole_);
  // The feed read the answer through: it is a whole list of records.
  mirvanetools::RecordReader reader(answer);
  std::vector<mirvanetools::PulledRecord> records;
  records.reserve(std::min(reader.size(), answer.size()));
  for (mirvanetools::PulledRecord record; reader.next(record);) records.push_back(record);
  mirror_.applyRecords(records);
}

std::string SyncApplication::folderStatus(const std::string& folder) const {
  NSAssertLockHeld(mutex_);
  auto it = statuses_.find(folder);
  bool healthy = it != statuses_.end() && it->second != Status::error;
  if (!healthy) return badgeIdentifier(Status::error);
  return shownBadge(folder, it->second);
}

std::string SyncApplication::shownBadge(const std::string& path, Status status) const {
  NSAssertLockHeld(mutex_);
  return badgesKnown_ && errorsBelow_.count(path) == 0 ? badgeIdentifier(status) : badgeIdentifier(Status::error);
}

void SyncApplication::report(const std::string& path, std::optional<Status> status, const Trouble* trouble) {
  NSAssertOnThread(workerThreadRole_);
  std::lock_guard lock(mutex_);
  const bool isFolder = std::find(settings_.folders.begin(), settings_.folders.end(), path) != settings_.folders.end();
  if (!status) {
    // The path and everything below it. The entries below lie between "path/" and
    // "path0" ('0' follows '/'), not next to the path itself: "path with spaces" and
    // "path.txt" sort between the two.
    if (auto it = statuses_.find(path); it != statuses_.end()) forgetStatus(it);
    for (auto it = statuses_.lower_bound(path + "/"); it != statuses_.end() && it->first < path + "0";)
      it = forgetStatus(it);
    unsyncable_.erase(unsyncable_.lower_bound(path + "/"), unsyncable_.lower_bound(path + "0"));
    unsyncable_.erase(path);
    if (isFolder) pendingRefresh_[path] = folderStatus(path);
    return;
  }
  if (*status == Status::error && !platform::isValidUTF8(path) && unsyncable_.size() < kMaxUnsyncable)
    unsyncable_.insert(path);
  setStatus(path, *status, trouble);
}

void SyncApplication::setStatus(const std::string& path, Status status, const Trouble* trouble) {
  NSAssertLockHeld(mutex_);
  auto it = statuses_.find(path);
  const bool was = it != statuses_.end() && it->second == Status::error;
  const bool is = status == Status::error;
  if (is && trouble != nullptr) {
    if (!was) notices_.failed(trouble->kind, trouble->reason);
    if (reasons_.size() < kMaxReasons || reasons_.count(path) > 0) reasons_[path] = *trouble;
  } else if (!is) {
    reasons_.erase(path);
  }
  if (it != statuses_.end() && it->second == status) return;
  statuses_[path] = status;
  if (was != is) countErrorBelow(path, is ? 1 : -1);
  // While the badges are not known, every item shows ERROR already.
  if (badgesKnown_) pendingRefresh_[path] = badgeNow(path);
}

std::map<std::string, Status>::iterator SyncApplication::forgetStatus(std::map<std::string, Status>::iterator it) {
  NSAssertLockHeld(mutex_);
  if (it->second == Status::error) countErrorBelow(it->first, -1);
  reasons_.erase(it->first);
  return statuses_.erase(it);
}

void SyncApplication::countErrorBelow(const std::string& path, int delta) {
  NSAssertLockHeld(mutex_);
  auto folder = Mirror::folderHolding(settings_.folders, path);
  if (!folder || path == *folder) return;
  for (std::string at = parentOf(path);; at = parentOf(at)) {
    auto it = errorsBelow_.find(at);
    const bool before = it != errorsBelow_.end();
    if (delta > 0) {
      ++errorsBelow_[at];
    } else if (before && --it->second == 0) {
      errorsBelow_.erase(it);
    }
    const bool after = errorsBelow_.count(at) > 0;
    if (before != after && badgesKnown_) pendingRefresh_[at] = badgeNow(at);
    if (at.size() <= folder->size()) break;
  }
}

void SyncApplication::refreshEverything() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, status] : statuses_) pendingRefresh_[path] = shownBadge(path, status);
    for (const auto& [path, count] : errorsBelow_) pendingRefresh_[path] = badgeNow(path);
    for (const auto& folder : settings_.folders) pendingRefresh_[folder] = folderStatus(folder);
  }
  flushRefresh();
}

void SyncApplication::caughtUp(unsigned reachGeneration) {
  NSAssertOnThread(workerThreadRole_);
  {
    std::lock_guard lock(mutex_);
    // The daemon was lost again since: the badges stay unknown.
    if (reachGeneration != reachGeneration_ || !daemonReachable_ || badgesKnown_) return;
    badgesKnown_ = true;
  }
  NSLog("Caught up with the changes made while the event daemon was not reached");
  refreshEverything();
}

void SyncApplication::flushRefresh() {
  Value pending = Value::object();
  {
    std::lock_guard lock(mutex_);
    pending.swap(pendingRefresh_);
  }
  Value piece = Value::object();
  for (auto& [path, badge] : pending.items()) {
    piece[path] = std::move(badge);
    if (piece.size() >= kRefreshPiece) {
      post([this, piece = std::move(piece)]() mutable { refreshExtension(std::move(piece)); });
      piece = Value::object();
    }
  }
  if (!piece.empty()) post([this, piece = std::move(piece)]() mutable { refreshExtension(std::move(piece)); });
}

// ---- feed thread ----

void SyncApplication::setDaemonReachable(bool reachable, unsigned generation) {
  {
    std::lock_guard lock(mutex_);
    if (daemonReachable_ == reachable) return;
    daemonReachable_ = reachable;
    reachGeneration_ = generation;
    // Reached again, the badges stay unknown until the comparison has run (caughtUp).
    if (reachable || !badgesKnown_) return;
    badgesKnown_ = false;
  }
  NSLog("The badges show ERROR until the event daemon is reached again and the folders are compared");
  refreshEverything();
}

void SyncApplication::feedRecords(std::vector<std::uint8_t> answer) {
  NSAssertOnThread(feedThreadRole_);
  enqueue(Job{Job::Kind::records, std::move(answer), {}, {}});
}

void SyncApplication::feedReached(unsigned generation) {
  NSAssertOnThread(feedThreadRole_);
  reachedAgain();
  setDaemonReachable(true, generation);
  // What changed while nobody listened is found by comparing; the badges are true
  // once it has run.
  enqueue(Job{Job::Kind::scan, {}, {}, {}});
  enqueue(Job{Job::Kind::caughtUp, {}, {}, {}, generation});
}

void SyncApplication::feedLost(unsigned generation, const DaemonFeed::Unreached* why) {
  NSAssertOnThread(feedThreadRole_);
  if (why) outOfReach(why->reason, why->refused, why->admit);
  setDaemonReachable(false, generation);
}

void SyncApplication::feedMissed() {
  NSAssertOnThread(feedThreadRole_);
  enqueue(Job{Job::Kind::scan, {}, {}, {}});
}

void SyncApplication::outOfReach(const std::string& reason, bool refused, const std::string& admit) {
  NSAssertOnThread(feedThreadRole_);
  const auto now = std::chrono::steady_clock::now();
  if (!outOfReachSince_) outOfReachSince_ = now;
  {
    std::lock_guard lock(mutex_);
    daemonProblem_ = reason;
  }
  // A program started from the menu or at login has its log where nobody looks: the
  // one thing the user must do is said on the desktop too, at once, even after the
  // daemon was said to be out of reach.
  if (refused) {
    if (!refusalNoticed_) desktop_.notice("Mirvane's daemon does not admit you yet", "To be admitted: " + admit);
    refusalNoticed_ = true;
    outOfReachNoticed_ = true;
  } else if (!outOfReachNoticed_ && now - *outOfReachSince_ >= kOutOfReachNotice) {
    desktop_.notice(
        "Mirvane cannot reach its event daemon",
        fmt::format("{}.\nEvery item shows ERROR until it is back: a change may go unseen meanwhile.", reason));
    outOfReachNoticed_ = true;
  }
}

void SyncApplication::reachedAgain() {
  NSAssertOnThread(feedThreadRole_);
  outOfReachSince_.reset();
  {
    std::lock_guard lock(mutex_);
    daemonProblem_.clear();
  }
  refusalNoticed_ = false;
  if (!outOfReachNoticed_) return;
  outOfReachNoticed_ = false;
  desktop_.notice("Mirvane reaches its event daemon again",
                  "Changes are synced again; the badges return once the folders are compared with the mirror.");
}

}  // namespace mirvanesync
