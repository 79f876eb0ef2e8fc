#include "platform/linux/fanotify/BatchIndex.h"

#include <sys/fanotify.h>

#include <algorithm>

namespace platform::fanotify {

void BatchIndex::reset(std::span<const Event> events) {
  events_ = events;
  movesBuilt_ = byObjectBuilt_ = false;
  // The capacity stays for the next batch; what a batch of the largest size the
  // device reads left (some 8,000 events) is a few tens of kilobytes at most.
  moves_.clear();
  byObject_.clear();
}

std::span<const std::size_t> BatchIndex::directoryMovesAfter(std::size_t index) {
  if (!movesBuilt_) {
    movesBuilt_ = true;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if ((events_[i].mask & (FAN_RENAME | FAN_ONDIR)) == (FAN_RENAME | FAN_ONDIR)) moves_.push_back(i);
  }
  auto first = std::upper_bound(moves_.begin(), moves_.end(), index);
  return {first, moves_.end()};
}

std::optional<std::size_t> BatchIndex::nextRenameOrDeletionOf(const FileId& dir, std::size_t index) {
  if (!byObjectBuilt_) {
    byObjectBuilt_ = true;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const Event& event = events_[i];
      if ((event.mask & FAN_ONDIR) && (event.mask & (FAN_RENAME | FAN_DELETE)) && !event.object.empty())
        byObject_.emplace_back(event.object, i);
    }
    std::sort(byObject_.begin(), byObject_.end());
  }
  auto found =
      std::upper_bound(byObject_.begin(), byObject_.end(), std::pair<std::string_view, std::size_t>(dir, index));
  if (found == byObject_.end() || found->first != dir) return std::nullopt;
  return found->second;
}

}  // namespace platform::fanotify
