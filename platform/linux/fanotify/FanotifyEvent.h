#pragma once
// One fanotify event as the device reads it (FAN_REPORT_DFID_NAME_TARGET: the
// directory and the entry's name, the old and new places of a rename, and the
// object itself, each by file handle), and the parse of a read into such events.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fanotify {

// A file handle as fanotify reports it, as one opaque key: the file system id
// (8 bytes), the handle type (4 bytes, native order) and the handle's bytes.
using FileId = std::string;

struct Event {
  uint64_t mask = 0;
  int32_t pid = 0;
  FileId dir;  // FAN_EVENT_INFO_TYPE_DFID_NAME: the directory and the entry's name
  std::string name;
  FileId oldDir;  // FAN_RENAME: where the entry was ...
  std::string oldName;
  FileId newDir;  // ... and where it is now
  std::string newName;
  FileId object;      // FAN_EVENT_INFO_TYPE_FID: the object itself (the child, for entry events)
  uint64_t read = 0;  // which read of the group brought it (counted by the device; 0 in tests)
};

// Appends the events found in `bytes` (one read of a fanotify descriptor) to `out`.
// Events carrying a descriptor have it closed; malformed tails are dropped.
void parseEvents(std::string_view bytes, std::vector<Event>& out);

}  // namespace platform::fanotify
