#pragma once
// What the translation of one batch looks ahead for, found once per batch: the
// directory moves (to take a freshly resolved path back to where the directory was
// at the time of an earlier event) and, by directory, the rename or deletion that
// names a directory already gone. Without it each directory resolved would scan the
// rest of the batch, which on a batch of thousands of changes in folders new to the
// device costs more than all the rest of the translation.
//
// Built on first use after reset(): a batch that resolves nothing pays nothing.
// Positions are indices into the batch given to reset(), which must stay unchanged
// (and alive) until the next reset().
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/fanotify/FanotifyEvent.h"

namespace platform::fanotify {

class BatchIndex {
 public:
  void reset(std::span<const Event> events);

  // The positions after `index` of the batch's directory renames (FAN_RENAME with
  // FAN_ONDIR), in the batch's order.
  std::span<const std::size_t> directoryMovesAfter(std::size_t index);

  // The first event after `index` that renames or deletes the directory `dir` (by
  // its own handle, FAN_ONDIR); nullopt when there is none.
  std::optional<std::size_t> nextRenameOrDeletionOf(const FileId& dir, std::size_t index);

 private:
  std::span<const Event> events_;
  bool movesBuilt_ = false;
  bool byObjectBuilt_ = false;
  std::vector<std::size_t> moves_;
  std::vector<std::pair<std::string_view, std::size_t>> byObject_;  // sorted; views into events_
};

}  // namespace platform::fanotify
