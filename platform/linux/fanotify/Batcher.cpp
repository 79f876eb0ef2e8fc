#include "platform/linux/fanotify/Batcher.h"

#include <cstring>

namespace platform::fanotify {

Batcher::Batcher(Translator& translator, std::chrono::milliseconds holdTime)
    : translator_(translator), holdTime_(holdTime), emit_([this](std::string_view record) {
        records_.append(record);
        ends_.push_back(records_.size());
      }) {}

void Batcher::add(std::string_view bytes, Clock::time_point now) {
  parseEvents(bytes, events_);
  translate(true, now);
}

void Batcher::add(std::span<const Event> events, Clock::time_point now) {
  events_.insert(events_.end(), events.begin(), events.end());
  translate(true, now);
}

void Batcher::tick(Clock::time_point now) {
  if (holdEnds_ && now >= *holdEnds_) translate(false, now);
  translator_.reportUnclosedWrites(emit_, now);
}

std::optional<Clock::time_point> Batcher::deadline() const {
  std::optional<Clock::time_point> writes = translator_.nextWriteDue();
  if (!holdEnds_) return writes;
  if (!writes) return holdEnds_;
  return std::min(*holdEnds_, *writes);
}

void Batcher::translate(bool hold, Clock::time_point now) {
  std::size_t used = translator_.translate(events_, emit_, hold, now);
  if (used >= events_.size()) {
    events_.clear();
    holdEnds_.reset();
    return;
  }
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(used));
  // The hold is counted from the moment the batch first has to wait, not from each
  // read: a steady stream of events cannot keep a batch waiting for ever.
  if (!holdEnds_) holdEnds_ = now + holdTime_;
}

std::ptrdiff_t Batcher::take(char* buffer, std::size_t size) {
  if (!hasRecords()) return 0;
  const std::size_t start = next_ == 0 ? 0 : ends_[next_ - 1];
  std::size_t last = next_;
  while (last < ends_.size() && ends_[last] - start <= size) ++last;
  if (last == next_) return -1;
  const std::size_t bytes = ends_[last - 1] - start;
  std::memcpy(buffer, records_.data() + start, bytes);
  next_ = last;
  if (next_ == ends_.size()) {
    records_.clear();
    ends_.clear();
    next_ = 0;
  }
  return static_cast<std::ptrdiff_t>(bytes);
}

}  // namespace platform::fanotify
