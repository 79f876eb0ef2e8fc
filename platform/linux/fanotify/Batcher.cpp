#include "platform/linux/fanotify/Batcher.h"

#include <algorithm>
#include <cstring>

namespace platform::fanotify {

Batcher::Batcher(Translator& translator, std::chrono::milliseconds holdTime)
    : translator_(translator), holdTime_(holdTime), emit_([this](std::string_view record) {
        records_.append(record);
        ends_.push_back(records_.size());
      }) {
  translator_.setFirstResolutionsWait(true);
}

void Batcher::add(std::string_view bytes, Clock::time_point now) {
  const std::size_t before = events_.size();
  parseEvents(bytes, events_);
  if (events_.size() > before) ++reads_;
  for (std::size_t i = before; i < events_.size(); ++i) events_[i].read = reads_;
  arrived(events_.size() - before, now);
  bringExchangeHalvesTogether(events_);
  translateUnlessWaiting(now);
}

void Batcher::add(std::span<const Event> events, Clock::time_point now) {
  arrived(events.size(), now);
  const std::size_t before = events_.size();
  events_.insert(events_.end(), events.begin(), events.end());
  if (events_.size() > before) ++reads_;
  for (std::size_t i = before; i < events_.size(); ++i) events_[i].read = reads_;
  bringExchangeHalvesTogether(events_);
  translateUnlessWaiting(now);
}

// A read's events after a quiet spell of kHandOverWindow or more: what they make
// is handed on at once.
void Batcher::arrived(std::size_t events, Clock::time_point now) {
  if (events == 0) return;
  if (!lastEvents_ || now - *lastEvents_ >= kHandOverWindow) handOnAtOnce_ = true;
  lastEvents_ = now;
}

bool Batcher::ready(Clock::time_point now) const {
  if (!hasRecords()) return false;
  if (handOnAtOnce_ || !lastHandOn_ || now - *lastHandOn_ >= kHandOverWindow) return true;
  return records_.size() - (next_ == 0 ? 0 : ends_[next_ - 1]) >= kCoalesceBytes;
}

// While first resolutions wait, the events read meanwhile are what they wait for;
// those that do not depend on them go on (Translator::needsRecheck).
void Batcher::translateUnlessWaiting(Clock::time_point now) { translate(true, now); }

// A hold for more events that ends translates the batch as it stands, but a first
// resolution still gets its whole wait: one made a moment before would otherwise be
// used before the moves that it may have to be taken back through are read.
void Batcher::tick(Clock::time_point now) {
  const bool holdEnded = holdEnds_ && now >= *holdEnds_;
  if (recheckAt_ && (now >= *recheckAt_ || holdEnded)) translateAcceptingFirstResolutions(now);
  if (holdEnded) {
    holdEnds_.reset();
    translator_.acceptResolutionsMadeBy(resolvedBy(now));
    translate(false, now);
    translator_.acceptEarlyResolutions(false);
  }
  translator_.reportUnclosedWrites(emit_, now);
}

// The first resolutions that have waited long enough at `now`: made kFirstResolutionWait
// or longer before it, and before the last read started.
Clock::time_point Batcher::resolvedBy(Clock::time_point now) const {
  Clock::time_point by = now;
  if (readStartedAt_ && *readStartedAt_ < by) by = *readStartedAt_;
  return by - kFirstResolutionWait;
}

void Batcher::translateAcceptingFirstResolutions(Clock::time_point now) {
  recheckAt_.reset();
  translator_.acceptResolutionsMadeBy(resolvedBy(now));
  translate(true, now);
  translator_.acceptEarlyResolutions(false);
}

std::optional<Clock::time_point> Batcher::deadline() const {
  std::optional<Clock::time_point> first = translator_.nextWriteDue();
  std::optional<Clock::time_point> handOn;
  if (hasRecords() && !handOnAtOnce_ && lastHandOn_) handOn = *lastHandOn_ + kHandOverWindow;
  for (const auto& next : {holdEnds_, recheckAt_, handOn})
    if (next && (!first || *next < *first)) first = next;
  return first;
}

void Batcher::translate(bool hold, Clock::time_point now) {
  std::size_t used = translator_.translate(events_, emit_, hold, now);
  if (translator_.needsRecheck()) recheckAt_ = translator_.firstResolutionDue();
  if (used >= events_.size()) {
    events_.clear();
    holdEnds_.reset();
    return;
  }
  // What went on past the events that wait is taken out of the batch too.
  const std::vector<std::size_t>& passed = translator_.passedOver();
  if (!passed.empty()) {
    std::size_t kept = used, next = 0;
    for (std::size_t i = used; i < events_.size(); ++i) {
      if (next < passed.size() && passed[next] == i) {
        ++next;
        continue;
      }
      if (kept != i) events_[kept] = std::move(events_[i]);
      ++kept;
    }
    events_.resize(kept);
  }
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(used));
  // A first resolution has its own, shorter wait; were the hold to end meanwhile,
  // the directories new to the rest of the batch would be taken without one.
  if (translator_.needsRecheck()) return;
  // The hold is counted from the moment the batch first has to wait, not from each
  // read: a steady stream of events cannot keep a batch waiting for ever.
  if (!holdEnds_) holdEnds_ = now + holdTime_;
}

std::ptrdiff_t Batcher::take(char* buffer, std::size_t size, std::optional<Clock::time_point> now) {
  if (!hasRecords()) return 0;
  const std::size_t start = next_ == 0 ? 0 : ends_[next_ - 1];
  std::size_t last = next_;
  while (last < ends_.size() && ends_[last] - start <= size) ++last;
  if (last == next_) return -1;
  const std::size_t bytes = ends_[last - 1] - start;
  std::memcpy(buffer, records_.data() + start, bytes);
  next_ = last;
  if (now) lastHandOn_ = now;
  // What did not fit was waiting at this hand-on already: the reader's next read takes it.
  handOnAtOnce_ = next_ < ends_.size();
  if (next_ == ends_.size()) {
    records_.clear();
    ends_.clear();
    next_ = 0;
    // A burst's high-water mark is not kept for the quiet that follows.
    if (records_.capacity() > kKeptRecordBytes) std::string().swap(records_);
    if (ends_.capacity() > kKeptRecordBytes / 64) std::vector<std::size_t>().swap(ends_);
    if (events_.empty() && events_.capacity() > kKeptRecordBytes / 256) std::vector<Event>().swap(events_);
  } else if (ends_[next_ - 1] >= kKeptRecordBytes && ends_[next_ - 1] >= records_.size() / 2) {
    dropTaken();
  }
  return static_cast<std::ptrdiff_t>(bytes);
}

// Records taken go once they are at least half of what is kept: under a stream that
// never lets the reader take everything, the buffer holds what waits, not every
// record since the stream began. Each byte is moved at most once on average.
void Batcher::dropTaken() {
  const std::size_t taken = ends_[next_ - 1];
  records_.erase(0, taken);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(next_));
  for (std::size_t& end : ends_) end -= taken;
  next_ = 0;
}

}  // namespace platform::fanotify
