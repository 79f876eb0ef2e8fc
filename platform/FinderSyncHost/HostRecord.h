#pragma once
// What a file manager's host writes down as it goes: one JSON line per thing it
// hears from its keeper or does, in the file an environment variable names. A
// person chasing a badge reads it, and so do the file managers' headless tests.
// Every host writes a keeper's events in the same lines (keeperEventLines).
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FinderSyncHost/ExtensionHostKeeper.h"

namespace platform {

class HostRecord {
 public:
  // Appends to the file `variable` names; records nothing when it is unset or empty,
  // or the file cannot be opened (which is logged).
  explicit HostRecord(const std::string& variable);
  ~HostRecord();
  HostRecord(const HostRecord&) = delete;
  HostRecord& operator=(const HostRecord&) = delete;

  // Any thread: one line, whole.
  void write(const Value& line);

 private:
  std::mutex lock_;
  FILE* file_ = nullptr;
};

// A menu request as the record gives it: {"kind", "target", "selection"}.
const char* menuKindName(FIMenuKind kind);
Value menuRequestRecord(const ExtensionHostKeeper::MenuRequest& request);

// The lines of one keeper event: none for an event that tells nothing to record,
// and none for a badge of an item the host does not show. `emblemFolder` is where
// the host's badge images are written.
std::vector<Value> keeperEventLines(const ExtensionHostKeeper::Event& event, const ExtensionHostKeeper& keeper,
                                    const std::string& emblemFolder);

}  // namespace platform
