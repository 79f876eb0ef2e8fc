/*
 * Builds fanotify events in memory and runs them through the real translator, whose output is
 * parsed back into records that a test can compare. Directories are named by short identifiers,
 * which the harness resolves through a map instead of the kernel. A test changes that map to make
 * a directory appear, move or vanish between runs.
 */
#pragma once
// fanotify events built by hand, and a translator over a fake directory resolver,
// for the tests of the translation and the batching (no kernel involved).
#include <sys/fanotify.h>
#include <sys/types.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KernelRecords.h"
#include "platform/linux/fanotify/Translator.h"

namespace testsupport {

// The translator gets this as its own process number, while the builders stamp kPid, so built
// events come from another process unless a test changes pid.
constexpr pid_t kOwnPid = 4242;
constexpr int32_t kPid = 77;

inline platform::fanotify::Event entry(uint64_t mask, const std::string& dir, const std::string& name,
                                       const std::string& object = "") {
  platform::fanotify::Event event;
  event.mask = mask;
  event.pid = kPid;
  event.dir = dir;
  event.name = name;
  event.object = object;
  return event;
}

// One event carries both sides of the move; dir and name stay empty, unlike in entry.
inline platform::fanotify::Event rename(const std::string& oldDir, const std::string& oldName,
                                        const std::string& newDir, const std::string& newName,
                                        const std::string& object, bool isDir = false) {
  platform::fanotify::Event event;
  event.mask = FAN_RENAME | (isDir ? FAN_ONDIR : 0);
  event.pid = kPid;
  event.oldDir = oldDir;
  event.oldName = oldName;
  event.newDir = newDir;
  event.newName = newName;
  event.object = object;
  return event;
}

// The live directories, as the kernel would resolve their handles; anything else is gone.
struct Harness {
  // The resolver reads this map through the captured this, so edits show at the next lookup, but a
  // copied Harness would still consult the original's map.
  std::map<std::string, std::string> live{{"R", "/r"}};
  // Must be declared before translator, whose initializer uses it. Indexes 6 and 8 are off, as in
  // kDaemonSelection.
  std::array<bool, 9> selection{true, true, true, true, true, true, false, true, false};
  platform::fanotify::Translator translator{selection, kOwnPid, [this](const std::string& id) {
                                              auto found = live.find(id);
                                              return found == live.end() ? std::nullopt
                                                                         : std::optional<std::string>(found->second);
                                            }};
  // The same translator serves successive runs, so any state it keeps carries over. Unreadable
  // output fails the test without stopping it and yields an empty list.
  std::vector<testsupport::KernelRecordView> run(const std::vector<platform::fanotify::Event>& events) {
    std::string bytes;
    translator.translate(events, [&](std::string_view record) { bytes.append(record); });
    auto records = testsupport::readKernelRecords(bytes);
    EXPECT_TRUE(records);
    return records.value_or(std::vector<testsupport::KernelRecordView>{});
  }
};

}  // namespace testsupport
