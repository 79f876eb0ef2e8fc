/*
 * Keeps one table of the Linux capabilities the daemon needs and checks the running process
 * against it. The entries found missing go, in table order, into a single log line that gives each
 * name with its reason.
 */
#include "Capabilities.h"

#include <fmt/format.h>

#include "platform/posix/Capabilities.h"

const std::vector<NeededCapability>& neededCapabilities() {
  // Each reason begins with "to" because the log line puts it straight after "needed"; a new entry
  // has to read on the same way.
  static const std::vector<NeededCapability> needed = {
      {"CAP_SYS_ADMIN", "to watch whole file systems (fanotify) and mount what they need"},
      {"CAP_DAC_READ_SEARCH", "to name a change from its directory handle (open_by_handle_at)"},
      {"CAP_SYS_PTRACE", "to read which program a peer runs (/proc/PID/exe)"},
      {"CAP_SETUID", "to act with a peer's own rights"},
      {"CAP_SETGID", "to act with a peer's own groups"},
      {"CAP_DAC_OVERRIDE", "to replace an installed bundle"},
      {"CAP_FOWNER", "to keep the modes and times of a bundle's files"},
      {"CAP_FSETID", "to keep the set-id bits of a bundle's files"},
      {"CAP_CHOWN", "to give a bundle's files their owners"},
  };
  return needed;
}

std::vector<NeededCapability> missingCapabilities() {
  std::vector<NeededCapability> missing;
  for (const auto& capability : neededCapabilities())
    if (platform::hasEffectiveCapability(capability.name) == false) missing.push_back(capability);
  return missing;
}

std::string missingCapabilitiesLine(const std::vector<NeededCapability>& missing) {
  // An empty text marks the first entry, so "; " stands between entries and at neither end.
  std::string what;
  for (const auto& capability : missing)
    what += fmt::format("{}{}, needed {}", what.empty() ? "" : "; ", capability.name, capability.why);
  return fmt::format("mirvaned: runs as root without {}. It would run blind, so it stops", what);
}
