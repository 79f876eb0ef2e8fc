/*
 * Keeps one extension running on a thread of its own and stands between it and the file manager.
 * Public calls update view_ and observed_ under lock_, then put jobs in jobs_; run() takes them
 * one at a time and makes the calls on host_. What the extension tells comes back through
 * hostEvent(), and menus through menuArrived(); both update view_ under the lock and call the
 * observer only after letting it go. Nothing starts before start(), and jobs taken while no
 * extension runs are dropped, but observed_ outlives each extension and is told to the next one.
 */
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"

#include <cmath>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/FinderSyncHost/HostReceiver.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

// Rounds up to whole seconds, so that a short wait never reads as zero: 1500 ms gives "in 2
// seconds", 1 ms "in 1 seconds", and 0 or less "now".
std::string describeDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return "now";
  return fmt::format("in {:.0f} seconds", std::ceil(static_cast<double>(delay.count()) / 1000.0));
}

}  // namespace

// The thread starts in the initialiser list and may be in run() before the constructor returns, so
// each member run() uses has to be declared before thread_.
ExtensionHostKeeper::ExtensionHostKeeper(Options options, Observer observer)
    : options_(std::move(options)), observer_(std::move(observer)), thread_([this] { run(); }) {}

// Jobs still queued are not carried out: run() tests stopping_ before anything else. The host goes
// only after the join, when no job can be using it, and without the lock, which its own thread may
// be waiting for in hostEvent().
ExtensionHostKeeper::~ExtensionHostKeeper() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  menuAnswered_.notify_all();
  thread_.join();
  host_.reset();
}

// A second call changes nothing, so it cannot cut short the wait before a restart.
void ExtensionHostKeeper::start() {
  {
    std::lock_guard guard(lock_);
    if (wanted_) return;
    wanted_ = true;
    nextStart_ = Clock::now();
  }
  wake_.notify_all();
}

// Takes lock_ itself, so it must not be called with the lock held; observeLocked() pushes to jobs_
// directly for that reason.
void ExtensionHostKeeper::queue(Job job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// ---- the file manager's view ----

void ExtensionHostKeeper::observeLocked(const FileManagerView::Observing& change) {
  // The caller holds lock_ and wakes the thread afterwards. Ends go before begins, so that a
  // folder named in both stays observed, in observed_ as well as in the extension.
  for (const auto& folder : change.end) {
    observed_.erase(folder);
    jobs_.push_back({[folder](FinderSyncExtensionHost& host) { host.endObservingDirectory(folder); }, {}});
  }
  for (const auto& folder : change.begin) {
    observed_.insert(folder);
    jobs_.push_back({[folder](FinderSyncExtensionHost& host) { host.beginObservingDirectory(folder); }, {}});
  }
}

// The two directions share one event kind: a folder that begins travels as the path with a null
// value, one that ends as the value with an empty path.
void ExtensionHostKeeper::deliverObserving(const FileManagerView::Observing& change) const {
  for (const auto& folder : change.end) deliver(Event{Event::Kind::ObservingChanged, "", folder, {}});
  for (const auto& folder : change.begin) deliver(Event{Event::Kind::ObservingChanged, folder, Value(), {}});
}

void ExtensionHostKeeper::showFolder(const std::optional<std::string>& folder) {
  FileManagerView::Observing change;
  {
    std::lock_guard guard(lock_);
    // The view changes and the jobs are queued under one lock, so that with several callers the
    // extension hears of folders in the order the view took them.
    change = view_.showFolder(folder);
    observeLocked(change);
  }
  wake_.notify_all();
  deliverObserving(change);
}

void ExtensionHostKeeper::itemGone(const std::string& path) {
  FileManagerView::Observing change;
  {
    std::lock_guard guard(lock_);
    change = view_.itemGone(path);
    observeLocked(change);
  }
  wake_.notify_all();
  deliverObserving(change);
}

std::optional<std::string> ExtensionHostKeeper::showItem(const std::string& path) {
  FileManagerView::ItemShown shown;
  {
    std::lock_guard guard(lock_);
    shown = view_.showItem(path);
    observeLocked(shown.observing);
  }
  wake_.notify_all();
  deliverObserving(shown.observing);
  // Only asks: the badge returned is what the view holds now, and a new one comes later as a
  // BadgeSet event.
  if (shown.ask) requestBadgeIdentifier(path);
  return shown.badge;
}

Value ExtensionHostKeeper::menuFor(const MenuRequest& request) {
  return menuFor(request, std::chrono::milliseconds(0));
}

// With a wait above zero this must not be called on the keeper's thread, for instance from an
// observer handling MenuReady: that thread fetches the menu, so the whole wait would pass in vain.
Value ExtensionHostKeeper::menuFor(const MenuRequest& request, std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  const auto answer = view_.menuAsked(request);
  if (answer.refused) return Value();
  if (answer.held || wait.count() <= 0 || !running_) {
    guard.unlock();
    if (answer.ask) requestMenu(request);
    return answer.menu;
  }
  // Nothing held: the answer is awaited before the request is queued, so that one
  // that comes at once is still this caller's to take.
  view_.awaitMenu(request);
  guard.unlock();
  requestMenu(request);
  guard.lock();
  // The wait also ends when the keeper stops or the extension ends, as no answer can then come. On
  // a timeout heldMenu() finds nothing and the caller gets null; a menu arriving later still goes
  // out as MenuReady.
  menuAnswered_.wait_for(guard, wait, [&] { return stopping_ || !running_ || view_.heldMenu(request) != nullptr; });
  view_.stopAwaiting(request);
  const Value* menu = view_.heldMenu(request);
  // Copied while the lock is still held, since the pointer leads into the view, which other
  // threads change.
  return menu ? *menu : Value();
}

std::vector<std::string> ExtensionHostKeeper::showBadgesAgain() {
  std::lock_guard guard(lock_);
  return view_.showBadgesAgain();
}

void ExtensionHostKeeper::menuArrived(const MenuRequest& request, const Value& menu) {
  // Counted before the lock: a menu may be large, and the file manager's thread
  // takes the lock for every item it shows.
  const std::size_t bytes = FileManagerView::menuBytes(menu);
  bool changed;
  {
    std::lock_guard guard(lock_);
    changed = view_.menuArrived(request, menu, bytes);
  }
  menuAnswered_.notify_all();
  deliver(Event{Event::Kind::MenuReady, {}, menu, request});
  if (changed) deliver(Event{Event::Kind::MenusChanged, {}, {}, {}});
}

// ---- the extension's calls ----

void ExtensionHostKeeper::beginObservingDirectory(const std::string& path) {
  {
    std::lock_guard guard(lock_);
    observed_.insert(path);
  }
  queue({[path](FinderSyncExtensionHost& host) { host.beginObservingDirectory(path); }, {}});
}

void ExtensionHostKeeper::endObservingDirectory(const std::string& path) {
  {
    std::lock_guard guard(lock_);
    observed_.erase(path);
  }
  queue({[path](FinderSyncExtensionHost& host) { host.endObservingDirectory(path); }, {}});
}

void ExtensionHostKeeper::requestBadgeIdentifier(const std::string& path) {
  {
    std::lock_guard guard(lock_);
    // One request per path waits at a time: three calls before the job is taken make one job. The
    // path is released as the job is taken, so a call made while it runs queues a new one.
    if (!pendingBadges_.insert(path).second) return;
  }
  queue({[path](FinderSyncExtensionHost& host) { host.requestBadgeIdentifier(path); }, path});
}

void ExtensionHostKeeper::requestMenu(const MenuRequest& request) {
  queue({[this, request](FinderSyncExtensionHost& host) {
           Value menu;
           // Caught here rather than in run(), so that a failed request still reaches
           // menuArrived(), with a null menu, and MenuReady is delivered for it.
           try {
             menu = host.menuForMenuKind(request.kind, request.target, request.selection);
           } catch (const NSException& e) {
             NSLog("The extension gave no menu: {}", e.reason());
           }
           menuArrived(request, menu);
         },
         {}});
}

void ExtensionHostKeeper::chooseMenuItem(const MenuRequest& request, const std::string& title) {
  {
    std::lock_guard guard(lock_);
    // The key is the request together with the title, so the same title chosen for another
    // selection is no repeat. Unlike a badge path, it is held until the job has finished, which
    // also drops a repeat made while the choice is being carried out.
    if (!pendingChoices_.emplace(request, title).second) {
      NSLog("The menu item {} was chosen again before the first choice was carried out; the repeat is dropped",
            quotedForLog(title));
      return;
    }
  }
  queue({[this, request, title](FinderSyncExtensionHost& host) {
           Value failure;
           try {
             // The menu is asked for again in the same job, so that no other job's menu comes
             // between it and the choice. Its result is not used; if it raises, nothing is chosen
             // and ItemChosen carries the reason, where a success carries null.
             host.menuForMenuKind(request.kind, request.target, request.selection);
             host.chooseMenuItem(title);
           } catch (const NSException& e) {
             NSLog("The menu item {} could not be chosen: {}", quotedForLog(title), e.reason());
             failure = e.reason();
           }
           deliver(Event{Event::Kind::ItemChosen, title, std::move(failure), request});
         },
         {},
         std::pair(request, title)});
}

// ---- what the extension has told ----

std::shared_ptr<const HostReceiver> ExtensionHostKeeper::told() const {
  std::lock_guard guard(lock_);
  return told_;
}

FinderSyncExtensionHost::State ExtensionHostKeeper::state() const {
  auto current = told();
  return current ? current->state() : FinderSyncExtensionHost::State{};
}

bool ExtensionHostKeeper::isWatched(const std::string& path) const {
  auto current = told();
  return current && current->isWatched(path);
}

// Takes no lock, unlike the keeper's own isWatched(): lock_ has to be held while a ToldNow is in
// use, because told_ is replaced on other threads.
bool ExtensionHostKeeper::ToldNow::isWatched(const std::string& path) const {
  return keeper_.told_ && keeper_.told_->isWatched(path);
}

std::optional<Value> ExtensionHostKeeper::ToldNow::badge(const std::string& path) const {
  return keeper_.told_ ? keeper_.told_->badge(path) : std::nullopt;
}

std::vector<std::string> ExtensionHostKeeper::ToldNow::watchedFolders() const {
  return keeper_.told_ ? keeper_.told_->watchedFolders() : std::vector<std::string>{};
}

std::size_t ExtensionHostKeeper::answeredBytes() const {
  std::lock_guard guard(lock_);
  return view_.answeredBytes();
}

std::size_t ExtensionHostKeeper::heldBytes() const {
  auto current = told();
  return current ? current->heldBytes() : 0;
}

std::size_t ExtensionHostKeeper::heldMenuBytes() const {
  std::lock_guard guard(lock_);
  return view_.heldMenuBytes();
}

std::set<std::string> ExtensionHostKeeper::observedDirectories() const {
  std::lock_guard guard(lock_);
  return observed_;
}

bool ExtensionHostKeeper::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

unsigned ExtensionHostKeeper::starts() const {
  std::lock_guard guard(lock_);
  return starts_;
}

pid_t ExtensionHostKeeper::extensionPid() const {
  std::lock_guard guard(lock_);
  // pid_ keeps its last value after the extension ends, hence the test of running_.
  return running_ ? pid_ : -1;
}

// Must be called without lock_, so that the observer may call the keeper back. It runs on the
// keeper's or the host's thread as well as on callers' threads, and on those two an escaping
// exception would end the process.
void ExtensionHostKeeper::deliver(const Event& event) const {
  if (!observer_) return;
  try {
    observer_(event);
  } catch (const std::exception& e) {
    NSLog("The extension host's observer failed: {}", e.what());
  }
}

// ---- the keeper's thread ----

void ExtensionHostKeeper::registeredAgain() {
  {
    std::lock_guard guard(lock_);
    if (!wanted_ || stopping_) return;
    // Only a flag, since the host may be replaced on the keeper's thread alone. Several
    // registrations before run() looks at it make one restart.
    startAnew_ = true;
  }
  wake_.notify_all();
}

void ExtensionHostKeeper::run() {
  // The watch of the sync application's registration is made here, not on the file
  // manager's thread: where the user's folder in /tmp is taken, its first look lists
  // /tmp. And it is made before this thread first starts the extension, so that a
  // registration after that start is news. It calls registeredAgain() until it has
  // gone, which takes the lock: it goes once the lock is let go.
  std::unique_ptr<ServiceRegistrationWatch> syncServiceWatch;
  if (!options_.syncService.empty())
    syncServiceWatch = std::make_unique<ServiceRegistrationWatch>(options_.syncService, [this] { registeredAgain(); });
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopping_) break;
    if (startAnew_) {
      startAnew_ = false;
      // Also cuts short the wait for a retry when no extension is running.
      nextStart_ = Clock::now();
      if (host_ && running_) {
        // The running extension registered with a sync application that has gone:
        // it goes, as if it had ended, and the next one starts at once. Its host
        // tells nothing more as it goes.
        auto old = std::move(host_);
        running_ = false;
        told_.reset();
        view_.forgetAnswers();
        guard.unlock();
        NSLog("The sync application's service {} is registered anew; the extension {} is started again",
              options_.syncService, options_.host.bundlePath);
        old.reset();
        guard.lock();
      }
      continue;
    }
    if (host_ && !running_) {
      // Its extension has ended: the host goes (it joins its own thread, so never
      // on that thread and never under the lock).
      auto ended = std::move(host_);
      guard.unlock();
      ended.reset();
      guard.lock();
      continue;
    }
    if (wanted_ && !running_ && nextStart_ && Clock::now() >= *nextStart_) {
      // Cleared before the start, not after it: a failed start, or an extension that ends while
      // starting, sets the next time itself, and that must remain.
      nextStart_.reset();
      guard.unlock();
      startNow();
      guard.lock();
      continue;
    }
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!job.badgePath.empty()) pendingBadges_.erase(job.badgePath);
      // host_ is replaced only on this thread, so it stays in place while the job uses it without
      // the lock, even if the extension ends meanwhile.
      bool live = running_ && host_ != nullptr;
      guard.unlock();
      // Without an extension the request is dropped: the host shows nothing of it,
      // and asks again once it is back.
      if (live) {
        try {
          job.call(*host_);
        } catch (const NSException& e) {
          NSLog("The extension did not answer the host: {}", e.reason());
        }
      }
      guard.lock();
      if (job.choice) pendingChoices_.erase(*job.choice);
      continue;
    }
    // Without a start to wait for there is no deadline. A wake without cause does no harm, as the
    // loop tests everything again.
    if (wanted_ && !running_ && nextStart_)
      wake_.wait_until(guard, *nextStart_);
    else
      wake_.wait(guard);
  }
}

void ExtensionHostKeeper::startNow() {
  unsigned generation;
  auto now = Clock::now();
  {
    std::lock_guard guard(lock_);
    // The number goes into the observer below, so that hostEvent() can tell this host's events
    // from those of an earlier one.
    generation = ++generation_;
    ++starts_;
    lastStart_ = now;
    told_.reset();
  }
  if (generation > 1) NSLog("Starting the extension {} again", options_.host.bundlePath);
  std::unique_ptr<FinderSyncExtensionHost> host;
  try {
    host = std::make_unique<FinderSyncExtensionHost>(options_.host);
    auto receiver = host->receiver();
    {
      // What it tells while it starts is the keeper's to show at once.
      std::lock_guard guard(lock_);
      told_ = std::move(receiver);
    }
    host->setObserver(
        [this, generation](const FinderSyncExtensionHost::Event& event) { hostEvent(generation, event); });
    host->start();
  } catch (const NSException& e) {
    // Goes before the lock is taken, because the host joins its thread, which may be waiting for
    // that lock in hostEvent().
    host.reset();
    auto retry = options_.restartInterval;
    NSLog("The extension {} could not be started: {}; it is tried again {}", options_.host.bundlePath, e.reason(),
          describeDelay(retry));
    {
      std::lock_guard guard(lock_);
      told_.reset();
      // Counted from the beginning of the attempt: with an interval of 10 seconds, a start that
      // fails after 4 is tried again 6 seconds later.
      nextStart_ = now + retry;
    }
    deliver(Event{Event::Kind::StartFailed, {}, e.reason(), {}});
    return;
  }
  std::set<std::string> observed;
  const pid_t pid = host->extensionPid();
  {
    std::lock_guard guard(lock_);
    // With host_ set and running_ false, the next pass of run() removes this host.
    if (generation_ != generation || endedGeneration_ == generation) {
      // It ended while it started: hostEvent has set the next start already.
      host_ = std::move(host);
      return;
    }
    running_ = true;
    pid_ = pid;
    // Copied under the lock that sets running_: a folder recorded earlier is in the copy, and one
    // recorded later has its job still to come, which finds the extension running.
    observed = observed_;
    host_ = std::move(host);
  }
  for (const auto& folder : observed) {
    try {
      host_->beginObservingDirectory(folder);
    } catch (const NSException& e) {
      NSLog("The extension was not told of the folder {}: {}", quotedForLog(folder), e.reason());
    }
  }
  deliver(Event{Event::Kind::Started, {}, {}, {}});
}

// ---- the extension host's thread ----

void ExtensionHostKeeper::hostEvent(unsigned generation, const FinderSyncExtensionHost::Event& event) {
  using HostKind = FinderSyncExtensionHost::Event::Kind;
  // Ended is the kind for ExtensionEnded; the other cases replace it.
  Event delivered{Event::Kind::Ended, event.path, event.value, {}};
  std::vector<std::string> showAgain;
  FileManagerView::Observing observing;
  {
    std::lock_guard guard(lock_);
    if (generation != generation_ || stopping_) return;
    switch (event.kind) {
      case HostKind::BadgeImageSet:
        delivered.kind = Event::Kind::BadgeImageSet;
        break;
      case HostKind::WatchedFoldersSet: {
        delivered.kind = Event::Kind::WatchedFoldersSet;
        auto reshown = view_.watchedFoldersSet(event.value.get<std::vector<std::string>>());
        showAgain = std::move(reshown.showAgain);
        observing = std::move(reshown.observing);
        break;
      }
      case HostKind::BadgeSet: {
        delivered.kind = Event::Kind::BadgeSet;
        auto arrived = view_.badgeSet(event.path);
        // The item this badge belongs to goes with the BadgeSet event itself; other items to show
        // again follow in a ShowAgain event.
        if (arrived.shown) delivered.showAgain.push_back(event.path);
        showAgain = std::move(arrived.showAgain);
        break;
      }
      case HostKind::ExtensionEnded: {
        // Lets startNow() see that the extension ended before its start was complete, so that it
        // does not mark it as running.
        endedGeneration_ = generation;
        running_ = false;
        told_.reset();
        auto reshown = view_.extensionGone();
        showAgain = std::move(reshown.showAgain);
        observing = std::move(reshown.observing);
        // Keeps an extension that ends at once from being started in a tight loop. With an
        // interval of 10 seconds, one that ends 3 seconds after its start waits 7 more; one that
        // ends after 25 is started now.
        auto earliest = lastStart_.value_or(Clock::now()) + options_.restartInterval;
        auto now = Clock::now();
        nextStart_ = std::max(earliest, now);
        NSLog("The extension {} is gone ({}); it is started again {}", options_.host.bundlePath,
              event.value.is_string() ? event.value.get<std::string>() : event.value.dump(),
              describeDelay(std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart_ - now)));
        break;
      }
    }
    // After an end these jobs find no extension and are dropped, but observed_ is up to date for
    // the next start.
    observeLocked(observing);
  }
  wake_.notify_all();
  if (event.kind == HostKind::ExtensionEnded) menuAnswered_.notify_all();
  deliver(delivered);
  const auto showAgainEvent = [&] { return Event{Event::Kind::ShowAgain, {}, showAgain, {}, showAgain}; };
  if (event.kind == HostKind::BadgeSet && !showAgain.empty()) deliver(showAgainEvent());
  // Here ShowAgain is delivered even with an empty list, whereas after a badge it is left out when
  // there is nothing to show.
  if (event.kind == HostKind::WatchedFoldersSet || event.kind == HostKind::ExtensionEnded) {
    deliverObserving(observing);
    deliver(showAgainEvent());
    deliver(Event{Event::Kind::MenusChanged, {}, {}, {}});
  }
}

}  // namespace platform
