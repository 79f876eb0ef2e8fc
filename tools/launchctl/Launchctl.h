#pragma once
// The two commands of launchctl on Linux. Each returns the exit status and writes
// its messages, one line each, to standard error.
#include <string>

namespace launchctl {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;      // the job was refused, or a file or systemctl step failed
inline constexpr int kNotStarted = 2;  // units written, but no service manager here can start them

// Reads the job at `file` (relative to the working folder), writes its service and
// path units to the system unit folder, enables the path unit and, where systemd is
// the running service manager, reloads it and starts the path unit.
int load(const std::string& file);

// Reads the job's Label from `file`, stops and disables its units and removes them.
// A job whose units are not there is reported and left as it is, with status 0.
int unload(const std::string& file);

}  // namespace launchctl
