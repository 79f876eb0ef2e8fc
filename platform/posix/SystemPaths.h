#pragma once
// Fixed absolute paths of the system ("/var/run", "/tmp/Mirvane.old", "/dev/fsevents", ...)
// are resolved under $MIRVANE_ROOT when it is set, so that tests can run the real
// programs side by side without touching the machine. Paths that come from callers
// or from data are never passed through here.
#include <string>
#include <string_view>

namespace platform {

// The root folder, "" when MIRVANE_ROOT is unset or empty. Read with secure_getenv,
// so a set-user-id process never takes it from an unprivileged caller.
std::string mirvaneRoot();

// systemPath("/var/run/mirvane-daemon.launch") -> "$MIRVANE_ROOT/var/run/mirvane-daemon.launch".
std::string systemPath(std::string_view absolutePath);

}  // namespace platform
