// The batch's index of what the translation looks ahead for, against the scans of
// the rest of the batch it replaces, on a table of batches.
#include <sys/fanotify.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FanotifyEvents.h"
#include "platform/linux/fanotify/BatchIndex.h"

using platform::fanotify::BatchIndex;
using platform::fanotify::Event;
using testsupport::entry;
using testsupport::rename;

namespace {

// The directory moves after `index`, as the backward scan of the batch found them.
std::vector<std::size_t> movesByScan(const std::vector<Event>& events, std::size_t index) {
  std::vector<std::size_t> moves;
  for (std::size_t later = index + 1; later < events.size(); ++later)
    if ((events[later].mask & (FAN_RENAME | FAN_ONDIR)) == (FAN_RENAME | FAN_ONDIR)) moves.push_back(later);
  return moves;
}

// The first rename or deletion of directory `dir` after `index`, as the forward scan found it.
std::optional<std::size_t> namingByScan(const std::vector<Event>& events, const std::string& dir, std::size_t index) {
  for (std::size_t later = index + 1; later < events.size(); ++later) {
    const Event& event = events[later];
    if (!(event.mask & FAN_ONDIR) || event.object != dir) continue;
    if (event.mask & (FAN_RENAME | FAN_DELETE)) return later;
  }
  return std::nullopt;
}

void expectAsScanned(BatchIndex& index, const std::vector<Event>& events) {
  std::set<std::string> objects{"", "NOT-IN-BATCH"};
  for (const Event& event : events) objects.insert(event.object);
  for (std::size_t at = 0; at <= events.size(); ++at) {
    SCOPED_TRACE("after event " + std::to_string(at));
    auto moves = index.directoryMovesAfter(at);
    EXPECT_EQ(std::vector<std::size_t>(moves.begin(), moves.end()), movesByScan(events, at));
    for (const std::string& object : objects) {
      // An empty handle names nothing: the translation never asks for one.
      if (object.empty()) continue;
      EXPECT_EQ(index.nextRenameOrDeletionOf(object, at), namingByScan(events, object, at)) << object;
    }
  }
}

TEST(FanotifyBatchIndex, FindsWhatTheScansOfTheRestOfTheBatchFound) {
  struct Case {
    const char* what;
    std::vector<Event> events;
  };
  const std::vector<Case> cases{
      {"an empty batch", {}},
      {"changes only, no move", {entry(FAN_CREATE, "R", "f", "F"), entry(FAN_CLOSE_WRITE, "R", "f", "F")}},
      {"a file's move is no directory move",
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "d", "R", "e", "F"), rename("R", "a", "R", "b", "A", true)}},
      {"one directory moved twice, other changes between",
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "a", "R", "b", "D", true), entry(FAN_CREATE, "R", "x", "X"),
        rename("R", "b", "R", "c", "D", true)}},
      {"both halves of an exchange of directories, and one of a file with a directory",
       {rename("R", "a", "R", "b", "A", true), rename("R", "b", "R", "a", "B", true), rename("R", "f", "R", "g", "F"),
        rename("R", "g", "R", "f", "G", true)}},
      {"a directory created, renamed, then deleted; another deleted twice over",
       {entry(FAN_CREATE | FAN_ONDIR, "R", "n", "N"), rename("R", "n", "R", "m", "N", true),
        entry(FAN_DELETE | FAN_ONDIR, "R", "m", "N"), entry(FAN_DELETE | FAN_ONDIR, "R", "o", "O"),
        entry(FAN_CREATE | FAN_DELETE | FAN_ONDIR, "R", "o", "O")}},
      {"a file's deletion and a directory's attributes name no directory",
       {entry(FAN_DELETE, "R", "f", "D"), entry(FAN_ATTRIB | FAN_ONDIR, "R", "d", "D"),
        entry(FAN_DELETE | FAN_ONDIR, "R", "d", "D")}},
      {"handles that begin alike",
       {entry(FAN_DELETE | FAN_ONDIR, "R", "a", "AB"), entry(FAN_DELETE | FAN_ONDIR, "R", "b", "A"),
        rename("R", "c", "R", "d", "ABC", true)}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    BatchIndex index;
    index.reset(test.events);
    expectAsScanned(index, test.events);
  }
}

// The index is of the batch given last: one made for an earlier batch, even of the
// same size in the same storage, must not answer for the next.
TEST(FanotifyBatchIndex, AnotherBatchIsIndexedAfresh) {
  std::vector<Event> events{rename("R", "a", "R", "b", "A", true), entry(FAN_DELETE | FAN_ONDIR, "R", "c", "C")};
  BatchIndex index;
  index.reset(events);
  expectAsScanned(index, events);
  events = {entry(FAN_DELETE | FAN_ONDIR, "R", "a", "A"), rename("R", "c", "R", "d", "C", true)};
  index.reset(events);
  expectAsScanned(index, events);
}

}  // namespace
