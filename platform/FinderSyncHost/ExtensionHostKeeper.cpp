#include "platform/FinderSyncHost/ExtensionHostKeeper.h"

#include <cmath>

#include "platform/AppKit/NSMenu.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/FinderSyncHost/HostReceiver.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"
#include "platform/linux/remote/RemoteWire.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

std::string describeDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return "now";
  return fmt::format("in {:.0f} seconds", std::ceil(static_cast<double>(delay.count()) / 1000.0));
}

// The items and menus of the file manager's view the keeper keeps at most: more
// items shown are forgotten (they are asked again only when shown again), more menus
// are asked again.
constexpr std::size_t kMaxSeen = kMaxHeldBadges;
constexpr std::size_t kMaxMenus = 32;
// ...and the bytes of those menus, counted as the host counts a menu: four of the
// largest a host takes.
constexpr std::size_t kMaxMenusBytes = 4 * kMaxMenuBytes;
// ...and the items whose badge has just arrived, each counting its path and
// kHeldEntryBytes: the extension names them, and a file manager that is not asked
// about an item it does not show (Dolphin) never takes the answer.
constexpr std::size_t kMaxAnswersBytes = 8u * 1024 * 1024;
// The most folders observed at once (the shown one and those that hold items shown).
constexpr std::size_t kMaxObserved = 256;
constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

}  // namespace

ExtensionHostKeeper::ExtensionHostKeeper(Options options, Observer observer)
    : options_(std::move(options)), observer_(std::move(observer)), thread_([this] { run(); }) {}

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

void ExtensionHostKeeper::start() {
  {
    std::lock_guard guard(lock_);
    if (wanted_) return;
    wanted_ = true;
    nextStart_ = Clock::now();
  }
  wake_.notify_all();
}

void ExtensionHostKeeper::queue(Job job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// ---- the file manager's view ----

void ExtensionHostKeeper::showFolder(const std::optional<std::string>& folder) {
  {
    std::lock_guard guard(lock_);
    shownFolder_ = folder;
  }
  updateObserving(false);
}

void ExtensionHostKeeper::updateObserving(bool extensionEnded) {
  std::set<std::string> wanted, before;
  {
    std::lock_guard serial(observingLock_);
    std::optional<std::string> shown;
    std::vector<std::string> holding;  // folders that hold items shown
    {
      std::lock_guard guard(lock_);
      shown = shownFolder_;
      before = observing_;
      for (const auto& [folder, count] : shownIn_) holding.push_back(folder);
    }
    // An extension that has ended is told nothing more; the next one is told of the
    // folders shown when it is back.
    auto current = told();
    if (!extensionEnded && shown && current) {
      if (current->isWatched(*shown)) wanted.insert(*shown);
      // A watched folder seen from the folder that holds it: the extension refreshes
      // only what lies in an observed folder, and the folder is one of its own items.
      std::string holder = *shown;
      while (holder.size() > 1 && holder.back() == '/') holder.pop_back();
      for (const auto& folder : current->watchedFolders())
        if (parentFolder(folder) == holder) wanted.insert(folder);
    }
    // Every other window's items too: the file manager may show several folders at
    // once, and each shown item's badge must reach its window.
    if (!extensionEnded && current)
      for (const auto& folder : holding)
        if (wanted.size() < kMaxObserved && current->isWatched(folder)) wanted.insert(folder);
    if (wanted == before) return;
    {
      std::lock_guard guard(lock_);
      observing_ = wanted;
    }
    for (const auto& folder : before)
      if (!wanted.contains(folder)) endObservingDirectory(folder);
    for (const auto& folder : wanted)
      if (!before.contains(folder)) beginObservingDirectory(folder);
  }
  for (const auto& folder : before)
    if (!wanted.contains(folder)) deliver(Event{Event::Kind::ObservingChanged, "", folder, {}});
  for (const auto& folder : wanted)
    if (!before.contains(folder)) deliver(Event{Event::Kind::ObservingChanged, folder, Value(), {}});
}

bool ExtensionHostKeeper::see(const std::string& path) {
  if (seen_.size() >= kMaxSeen || !seen_.insert(path).second) return false;
  return ++shownIn_[parentFolder(path)] == 1;
}

bool ExtensionHostKeeper::unsee(const std::string& path) {
  if (seen_.erase(path) == 0) return false;
  auto it = shownIn_.find(parentFolder(path));
  if (it == shownIn_.end() || --it->second > 0) return false;
  shownIn_.erase(it);
  return true;
}

void ExtensionHostKeeper::itemGone(const std::string& path) {
  bool folderGone;
  {
    std::lock_guard guard(lock_);
    folderGone = unsee(path);
    takeAnswer(path);
  }
  if (folderGone) updateObserving(false);
}

std::optional<std::string> ExtensionHostKeeper::showItem(const std::string& path) {
  auto current = told();
  const bool inside = current && current->isWatched(path);
  std::optional<Value> badge = inside ? current->badge(path) : std::nullopt;
  bool ask, newFolder = false;
  {
    std::lock_guard guard(lock_);
    if (inside || !everWatched_) newFolder = see(path);
    ask = inside && !takeAnswer(path);
  }
  if (newFolder) updateObserving(false);
  if (!inside) return std::nullopt;
  if (ask) requestBadgeIdentifier(path);
  if (badge && badge->is_string()) return badge->get<std::string>();
  return std::nullopt;
}

Value ExtensionHostKeeper::menuFor(const MenuRequest& request) {
  return menuFor(request, std::chrono::milliseconds(0));
}

Value ExtensionHostKeeper::menuFor(const MenuRequest& request, std::chrono::milliseconds wait) {
  if (request.kind == FIMenuKind::FIMenuKindContextualMenuForContainer) {
    if (!request.target || !isWatched(*request.target)) return Value();
  } else {
    if (request.selection.empty()) return Value();
    for (const auto& path : request.selection)
      if (!isWatched(path)) return Value();
  }
  std::unique_lock guard(lock_);
  const bool fresh = delivered_.erase(request) > 0;
  if (auto it = menus_.find(request); it != menus_.end() || wait.count() <= 0 || !running_) {
    Value menu = it != menus_.end() ? it->second.menu : Value();
    guard.unlock();
    if (!fresh) requestMenu(request);
    return menu;
  }
  // Nothing held: the answer is awaited before the request is queued, so that one
  // that comes at once is still this caller's to take.
  const auto waiting = awaited_.insert(request);
  guard.unlock();
  requestMenu(request);
  guard.lock();
  menuAnswered_.wait_for(guard, wait, [&] { return stopping_ || !running_ || menus_.count(request) > 0; });
  awaited_.erase(waiting);
  auto it = menus_.find(request);
  return it != menus_.end() ? it->second.menu : Value();
}

std::vector<std::string> ExtensionHostKeeper::showBadgesAgain() {
  auto current = told();
  if (!current) return {};
  std::set<std::string> seen;
  {
    std::lock_guard guard(lock_);
    seen = seen_;
  }
  std::vector<std::string> badged;
  for (const auto& path : seen) {
    auto badge = current->isWatched(path) ? current->badge(path) : std::nullopt;
    if (badge && badge->is_string()) badged.push_back(path);
  }
  std::lock_guard guard(lock_);
  if (answered_.size() + badged.size() > kMaxHeldBadges) forgetAnswers();
  for (const auto& path : badged) answer(path);
  return badged;
}

void ExtensionHostKeeper::menuArrived(const MenuRequest& request, const Value& menu) {
  std::size_t bytes = 0;
  if (!menu.is_null()) NSMenu::fromValue(menu, NSMenuBounds{.itemBytes = kMenuItemBytes}, &bytes);
  bool changed;
  {
    std::lock_guard guard(lock_);
    auto it = menus_.find(request);
    // A menu a caller waits for is shown by that caller: nothing to ask again.
    changed = (it == menus_.end() || it->second.menu != menu) && awaited_.count(request) == 0;
    if (it != menus_.end()) {
      menusBytes_ -= it->second.bytes;
      menus_.erase(it);
    }
    if (menus_.size() >= kMaxMenus || menusBytes_ + bytes > kMaxMenusBytes) forgetMenus();
    menus_[request] = HeldMenu{menu, bytes};
    menusBytes_ += bytes;
    if (changed) delivered_.insert(request);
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
    if (!pendingBadges_.insert(path).second) return;
  }
  queue({[path](FinderSyncExtensionHost& host) { host.requestBadgeIdentifier(path); }, path});
}

void ExtensionHostKeeper::requestMenu(const MenuRequest& request) {
  queue({[this, request](FinderSyncExtensionHost& host) {
           Value menu;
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
    if (!pendingChoices_.emplace(request, title).second) {
      NSLog("The menu item {} was chosen again before the first choice was carried out; the repeat is dropped",
            quotedForLog(title));
      return;
    }
  }
  queue({[this, request, title](FinderSyncExtensionHost& host) {
           Value failure;
           try {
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

std::vector<std::string> ExtensionHostKeeper::itemsToShowAgain(const Event& event) const {
  std::vector<std::string> items;
  if (event.kind == Event::Kind::BadgeSet && isWatched(event.path)) items.push_back(event.path);
  if (event.kind == Event::Kind::ShowAgain)
    for (const auto& item : event.value) items.push_back(item.get<std::string>());
  return items;
}

void ExtensionHostKeeper::answer(const std::string& path) {
  const std::size_t bytes = path.size() + kHeldEntryBytes;
  // Past a bound all are forgotten: each costs one request more at most.
  if (answered_.size() >= kMaxHeldBadges || answersBytes_ + bytes > kMaxAnswersBytes) forgetAnswers();
  if (answered_.insert(path).second) answersBytes_ += bytes;
}

bool ExtensionHostKeeper::takeAnswer(const std::string& path) {
  if (answered_.erase(path) == 0) return false;
  answersBytes_ -= path.size() + kHeldEntryBytes;
  return true;
}

void ExtensionHostKeeper::forgetAnswers() {
  answered_.clear();
  answersBytes_ = 0;
}

std::size_t ExtensionHostKeeper::answeredBytes() const {
  std::lock_guard guard(lock_);
  return answersBytes_;
}

void ExtensionHostKeeper::forgetMenus() {
  menus_.clear();
  menusBytes_ = 0;
}

std::size_t ExtensionHostKeeper::heldBytes() const {
  auto current = told();
  return current ? current->heldBytes() : 0;
}

std::size_t ExtensionHostKeeper::heldMenuBytes() const {
  std::lock_guard guard(lock_);
  return menusBytes_;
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
  return running_ ? pid_ : -1;
}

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
      nextStart_ = Clock::now();
      if (host_ && running_) {
        // The running extension registered with a sync application that has gone:
        // it goes, as if it had ended, and the next one starts at once. Its host
        // tells nothing more as it goes.
        auto old = std::move(host_);
        running_ = false;
        told_.reset();
        forgetAnswers();
        forgetMenus();
        delivered_.clear();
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
    host.reset();
    auto retry = options_.restartInterval;
    NSLog("The extension {} could not be started: {}; it is tried again {}", options_.host.bundlePath, e.reason(),
          describeDelay(retry));
    {
      std::lock_guard guard(lock_);
      told_.reset();
      nextStart_ = now + retry;
    }
    deliver(Event{Event::Kind::StartFailed, {}, e.reason(), {}});
    return;
  }
  std::set<std::string> observed;
  const pid_t pid = host->extensionPid();
  {
    std::lock_guard guard(lock_);
    if (generation_ != generation || endedGeneration_ == generation) {
      // It ended while it started: hostEvent has set the next start already.
      host_ = std::move(host);
      return;
    }
    running_ = true;
    pid_ = pid;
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
  Event delivered{Event::Kind::Ended, event.path, event.value, {}};
  // A badge that has arrived for an item the file manager shows is the answer to
  // its next question.
  const bool shownBadge = event.kind == HostKind::BadgeSet && isWatched(event.path);
  std::vector<std::string> showAgain;
  {
    std::lock_guard guard(lock_);
    if (generation != generation_ || stopping_) return;
    switch (event.kind) {
      case HostKind::BadgeImageSet:
        delivered.kind = Event::Kind::BadgeImageSet;
        break;
      case HostKind::WatchedFoldersSet: {
        delivered.kind = Event::Kind::WatchedFoldersSet;
        everWatched_ = true;
        // Every item shown may have come in or gone out of the watched folders;
        // only those inside are kept.
        auto folders = event.value.get<std::vector<std::string>>();
        showAgain.assign(seen_.begin(), seen_.end());
        std::erase_if(seen_, [&](const std::string& path) { return !isInsideAnyFolder(folders, path); });
        shownIn_.clear();
        for (const auto& path : seen_) ++shownIn_[parentFolder(path)];
        break;
      }
      case HostKind::BadgeSet:
        delivered.kind = Event::Kind::BadgeSet;
        if (shownBadge) {
          answer(event.path);
        }
        // A name that is not text travels as the text it shows as: the items shown
        // under that name are asked for again, and so get their own badge.
        if (event.path.find(kReplacementCharacter) != std::string::npos)
          for (const auto& path : seen_)
            if (path != event.path && !isValidUTF8(path) && wire::repairedUtf8(path) == event.path)
              showAgain.push_back(path);
        break;
      case HostKind::ExtensionEnded: {
        endedGeneration_ = generation;
        running_ = false;
        told_.reset();
        // Until it is back, the file manager shows nothing of it.
        forgetAnswers();
        forgetMenus();
        delivered_.clear();
        showAgain.assign(seen_.begin(), seen_.end());
        auto earliest = lastStart_.value_or(Clock::now()) + options_.restartInterval;
        auto now = Clock::now();
        nextStart_ = std::max(earliest, now);
        NSLog("The extension {} is gone ({}); it is started again {}", options_.host.bundlePath,
              event.value.is_string() ? event.value.get<std::string>() : event.value.dump(),
              describeDelay(std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart_ - now)));
        break;
      }
    }
  }
  if (event.kind == HostKind::ExtensionEnded) {
    wake_.notify_all();
    menuAnswered_.notify_all();
  }
  deliver(delivered);
  if (event.kind == HostKind::BadgeSet && !showAgain.empty()) deliver(Event{Event::Kind::ShowAgain, {}, showAgain, {}});
  if (event.kind == HostKind::WatchedFoldersSet || event.kind == HostKind::ExtensionEnded) {
    updateObserving(event.kind == HostKind::ExtensionEnded);
    deliver(Event{Event::Kind::ShowAgain, {}, showAgain, {}});
    deliver(Event{Event::Kind::MenusChanged, {}, {}, {}});
  }
}

}  // namespace platform
