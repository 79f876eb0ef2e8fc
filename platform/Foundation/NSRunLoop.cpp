#include "platform/Foundation/NSRunLoop.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/linux/runloop/RemoteRunLoop.h"

namespace platform {

namespace {

NSDate::duration toDuration(double seconds) {
  // The platform gives a non-positive interval the smallest one, 0.1 ms.
  seconds = std::max(seconds, 0.0001);
  // Beyond a century is the distant future for every practical purpose, and keeps
  // the addition below from overflowing.
  seconds = std::min(seconds, 100.0 * 365 * 24 * 3600);
  return std::chrono::duration_cast<NSDate::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- loop machinery ---------------------------------------------------------

NSRunLoop::Impl::Impl() = default;
NSRunLoop::Impl::~Impl() = default;

void NSRunLoop::Impl::runOneHandler() {
  io.run_one();
  if (io.stopped()) io.restart();
}

void NSRunLoop::Impl::runOneHandlerUntil(NSDate until) {
  if (until != deadlineArmed) {
    deadlineArmed = until;
    deadline.expires_at(until);
    deadline.async_wait([this, until](const asio::error_code& error) {
      if (!error && deadlineArmed == until) deadlineArmed = NSDate::max();
    });
  }
  io.run_one();
  if (io.stopped()) io.restart();
}

void NSRunLoop::Impl::schedule(const std::shared_ptr<NSTimer>& timer) {
  timer->sequence_ = nextTimerSequence++;
  timer->scheduled_ = true;
  timers.emplace(std::make_pair(timer->fireDate_, timer->sequence_), timer);
}

void NSRunLoop::Impl::unschedule(NSTimer& timer) {
  if (!timer.scheduled_) return;
  timers.erase(std::make_pair(timer.fireDate_, timer.sequence_));
  timer.scheduled_ = false;
}

void NSRunLoop::Impl::fireDueTimers() {
  // Only timers due when the walk starts: a handler that schedules a timer due at
  // once, or a repeating timer slower than its interval, cannot hold the loop here.
  NSDate now = std::chrono::steady_clock::now();
  std::uint64_t horizon = nextTimerSequence;
  while (!timers.empty()) {
    auto first = timers.begin();
    if (first->first.first > now || first->first.second >= horizon) break;
    std::shared_ptr<NSTimer> timer = std::move(first->second);
    timers.erase(first);
    timer->scheduled_ = false;
    if (timer->repeats_) {
      // Missed firings are skipped, not caught up.
      NSDate next = timer->fireDate_;
      auto step = toDuration(timer->interval_);
      do next += step;
      while (next <= now);
      timer->fireDate_ = next;
      schedule(timer);
    }
    timer->fire();
  }
}

// ---- NSRunLoop ---------------------------------------------------------------

namespace {

// Guards the hand-over of a loop's machinery when its thread ends, against
// wakeUp() from other threads.
std::mutex& retirementMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

NSRunLoop::NSRunLoop() : impl_(std::make_shared<Impl>()) {}

NSRunLoop::~NSRunLoop() = default;

// Loop objects outlive their threads, so that another thread holding an
// NSRunLoop* (to wake it) never touches freed memory; only the machinery goes.
void NSRunLoop::retire() {
  // The thread is ending: nothing will fire these timers or serve these peers.
  auto timers = std::move(impl_->timers);
  impl_->timers.clear();
  for (auto& [key, timer] : timers) {
    timer->scheduled_ = false;
    timer->valid_ = false;
  }
  auto retained = std::move(impl_->retainedConnections);
  impl_->retainedConnections.clear();
  for (auto& connection : retained) connection->invalidate();
  retained.clear();
  std::shared_ptr<Impl> machinery;
  {
    std::lock_guard lock(retirementMutex());
    machinery = std::move(impl_);
  }
}

NSRunLoop& NSRunLoop::currentRunLoop() {
  struct ThreadLoop {
    NSRunLoop* loop;
    ~ThreadLoop() { loop->retire(); }
  };
  thread_local ThreadLoop current{[] {
    static auto* all = new std::vector<std::unique_ptr<NSRunLoop>>();  // reachable for the process's life
    std::lock_guard lock(retirementMutex());
    all->emplace_back(new NSRunLoop());
    return all->back().get();
  }()};
  return *current.loop;
}

bool NSRunLoop::runModeBeforeDate(NSDate limit) {
  Impl& loop = *impl_;
  const std::uint64_t handledBefore = loop.handledSources;
  for (;;) {
    loop.fireDueTimers();
    if (loop.handledSources != handledBefore) return true;  // a timer's handler served a source
    if (loop.sources.load(std::memory_order_relaxed) == 0 && loop.timers.empty() &&
        !loop.wakePending.load(std::memory_order_acquire))
      return false;
    NSDate now = std::chrono::steady_clock::now();
    if (now >= limit) return false;
    NSDate until = limit;
    if (!loop.timers.empty()) until = std::min(until, loop.timers.begin()->first.first);
    if (until == NSDate::max()) {
      loop.runOneHandler();
    } else if (until > now) {
      loop.runOneHandlerUntil(until);
    } else {
      loop.io.poll_one();
      if (loop.io.stopped()) loop.io.restart();
    }
    if (loop.handledSources != handledBefore) return true;
  }
}

void NSRunLoop::wakeUp() {
  std::shared_ptr<Impl> machinery;
  {
    std::lock_guard lock(retirementMutex());
    machinery = impl_;
  }
  if (!machinery) return;  // its thread has ended
  Impl* loop = machinery.get();
  // Wake-ups coalesce, like the platform's: one pending is enough to end a pass.
  if (loop->wakePending.exchange(true, std::memory_order_acq_rel)) return;
  // The handler lives in the loop's own io_context, so it never outlives `loop`.
  asio::post(loop->io, [loop] {
    loop->wakePending.store(false, std::memory_order_release);
    ++loop->handledSources;
  });
}

void NSRunLoop::addTimer(const std::shared_ptr<NSTimer>& timer) {
  if (!timer || !timer->valid_) return;
  if (auto previous = timer->loop_.lock()) previous->unschedule(*timer);
  timer->loop_ = impl_;
  impl_->schedule(timer);
}

// ---- NSTimer -----------------------------------------------------------------

NSTimer::NSTimer(double seconds, Handler handler, Value userInfo, bool repeats)
    : interval_(seconds),
      handler_(std::move(handler)),
      userInfo_(std::move(userInfo)),
      repeats_(repeats),
      fireDate_(std::chrono::steady_clock::now() + toDuration(seconds)) {}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(double seconds, Handler handler, Value userInfo,
                                                                 bool repeats) {
  auto timer = std::make_shared<NSTimer>(seconds, std::move(handler), std::move(userInfo), repeats);
  NSRunLoop::currentRunLoop().addTimer(timer);
  return timer;
}

bool NSTimer::isValid() const { return valid_; }

void NSTimer::invalidate() {
  valid_ = false;
  if (auto loop = loop_.lock()) loop->unschedule(*this);
}

void NSTimer::setFireDate(NSDate date) {
  auto loop = loop_.lock();
  bool wasScheduled = scheduled_ && loop;
  if (wasScheduled) loop->unschedule(*this);
  fireDate_ = date;
  if (wasScheduled) loop->schedule(shared_from_this());
}

void NSTimer::fire() {
  if (!valid_) return;
  // A one-shot timer is spent once its handler has run, even if the handler raised.
  struct Spend {
    NSTimer& timer;
    ~Spend() {
      if (!timer.repeats_) timer.valid_ = false;
    }
  } spend{*this};
  if (handler_) handler_(*this);
}

// ---- NSNotificationCenter ----------------------------------------------------

struct NSNotificationCenter::Impl {
  struct Entry {
    const void* observer;
    std::string name;
    const void* sender;
    std::shared_ptr<Observer> handler;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

NSNotificationCenter::NSNotificationCenter() : impl_(std::make_unique<Impl>()) {}
NSNotificationCenter::~NSNotificationCenter() = default;

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter center;
  return center;
}

void NSNotificationCenter::addObserver(const void* observer, std::string name, const void* sender, Observer handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.push_back({observer, std::move(name), sender, std::make_shared<Observer>(std::move(handler))});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->entries, [&](const Impl::Entry& e) { return e.observer == observer; });
}

void NSNotificationCenter::postNotification(const std::string& name, const void* object) {
  // Handlers run outside the lock: one may add or remove observers, or post again.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& entry : impl_->entries)
      if (entry.name == name && (entry.sender == nullptr || entry.sender == object)) matching.push_back(entry.handler);
  }
  NSNotification notification{name, object};
  for (const auto& handler : matching) (*handler)(notification);
}

}  // namespace platform
