#include "platform/FinderSyncHost/ExtensionHostKeeper.h"

#include <cmath>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

std::string describeDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return "now";
  return fmt::format("in {:.0f} seconds", std::ceil(static_cast<double>(delay.count()) / 1000.0));
}

}  // namespace

ExtensionHostKeeper::ExtensionHostKeeper(Options options, Observer observer)
    : options_(std::move(options)), observer_(std::move(observer)), thread_([this] { run(); }) {}

ExtensionHostKeeper::~ExtensionHostKeeper() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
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
           deliver(Event{Event::Kind::MenuReady, {}, std::move(menu), request});
         },
         {}});
}

void ExtensionHostKeeper::chooseMenuItem(const MenuRequest& request, const std::string& title) {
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
         {}});
}

FinderSyncExtensionHost::State ExtensionHostKeeper::state() const {
  std::lock_guard guard(lock_);
  return held_;
}

bool ExtensionHostKeeper::isWatched(const std::string& path) const {
  std::lock_guard guard(lock_);
  return isInsideAnyFolder(held_.watchedFolders, path);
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

void ExtensionHostKeeper::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopping_) break;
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
    held_ = {};
    heldRecency_.clear();
  }
  if (generation > 1) NSLog("Starting the extension {} again", options_.host.bundlePath);
  std::unique_ptr<FinderSyncExtensionHost> host;
  try {
    host = std::make_unique<FinderSyncExtensionHost>(options_.host);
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
      held_ = {};
      heldRecency_.clear();
      nextStart_ = now + retry;
    }
    deliver(Event{Event::Kind::StartFailed, {}, e.reason(), {}});
    return;
  }
  std::set<std::string> observed;
  {
    std::lock_guard guard(lock_);
    if (generation_ != generation || endedGeneration_ == generation) {
      // It ended while it started: hostEvent has set the next start already.
      host_ = std::move(host);
      return;
    }
    running_ = true;
    pid_ = host->extensionPid();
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
  {
    std::lock_guard guard(lock_);
    if (generation != generation_ || stopping_) return;
    switch (event.kind) {
      case HostKind::BadgeImageSet:
        held_.badgeImages[event.path] = {event.value.value("label", std::string()),
                                         event.value.value("image", Value())};
        delivered.kind = Event::Kind::BadgeImageSet;
        break;
      case HostKind::WatchedFoldersSet:
        held_.watchedFolders = event.value.get<std::vector<std::string>>();
        delivered.kind = Event::Kind::WatchedFoldersSet;
        break;
      case HostKind::BadgeSet:
        heldRecency_.set(held_.badges, event.path, event.value);
        delivered.kind = Event::Kind::BadgeSet;
        break;
      case HostKind::ExtensionEnded: {
        endedGeneration_ = generation;
        running_ = false;
        held_ = {};
        heldRecency_.clear();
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
  if (event.kind == HostKind::ExtensionEnded) wake_.notify_all();
  deliver(delivered);
}

}  // namespace platform
