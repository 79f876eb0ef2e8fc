#pragma once
// A launchd job, as launchctl reads it from its property list, translated into the
// two systemd units that do the job's work on Linux: a service that runs the program
// and a path unit that starts that service while a launch marker exists.
//
// The translation, key by key (anything else is refused, never dropped):
//
// | launchd key                  | systemd                                                        |
// |------------------------------|----------------------------------------------------------------|
// | Label (string, required)     | the unit names: Label escaped as systemd-escape does it, plus  |
// |                              | ".service" and ".path"                                         |
// | Program (string)             | ExecStart=:@"Program" "argv0" "arg1" ...: "@" makes the next   |
// | ProgramArguments (strings)   | word argv[0], as launchd passes ProgramArguments whole; ":"    |
// |                              | turns off systemd's $VARIABLE expansion; argv[0] is Program    |
// |                              | when ProgramArguments is absent, the program is                |
// |                              | ProgramArguments[0] when Program is absent. Every word is      |
// |                              | quoted: backslash, quote and control characters escaped in     |
// |                              | C style, "%" written "%%".                                     |
// | UserName (string)            | User=; absent: root, launchd's and systemd's default alike     |
// | StandardOutPath (path)       | StandardOutput=append:PATH; absent: null (launchd's /dev/null) |
// | StandardErrorPath (path)     | StandardError=append:PATH; absent: null                        |
// | KeepAlive = {PathState =     | one PathExists=PATH per path in the path unit: systemd starts  |
// |   {PATH = true, ...}}        | the service while any of them exists, and when the service     |
// |                              | ends checks again and starts it anew if one still does         |
// | Version (string)             | ignored: it describes the job file, not the job                |
//
// Refused, each with a reason that names the key:
// - a missing Label, or both Program and ProgramArguments missing: there is no job;
// - a program path that is not absolute: launchd would resolve it from its own
//   working folder or search path, systemd from a different one, so it could run
//   something else; or one holding quotes, backslashes or control characters,
//   which systemd refuses to execute;
// - KeepAlive missing, a plain boolean, or a dictionary with anything but PathState:
//   only launch markers are translated (a job without them would never start, or
//   would need launchd's other conditions);
// - a PathState value other than true: "run while the path is absent" has no path
//   unit condition; an empty PathState: nothing would ever start the job;
// - a path (PathState key, StandardOutPath, StandardErrorPath) that a unit file
//   cannot carry unchanged: not absolute, not normalised ("." or ".." components,
//   "//", a trailing "/"), with control characters or trailing whitespace (unit
//   lines are trimmed), or ending in a backslash (a line continuation);
// - a UserName that systemd would not take as a user name;
// - text that is not valid UTF-8, or that holds a NUL.
//
// The job's paths are data: they are written as they stand, never moved under
// MIRVANE_ROOT.
//
// One thing launchd does differently: it throttles a job that keeps ending to one
// start every 10 seconds and never gives up, while systemd's start limit (5 starts in
// 10 seconds) puts the path unit in the failed state; `systemctl reset-failed` and a
// start of the path unit revive it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Foundation/NSObject.h"

namespace launchctl {

// The first line of every unit launchctl writes: a unit without it is not ours to
// replace or remove.
inline constexpr std::string_view kUnitHeader =
    "# Written by launchctl load from a launchd job; launchctl unload removes it.\n";

// A job that cannot be translated; what() says why, naming the key.
class JobRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SystemdUnits {
  std::string label;
  std::string serviceName;  // "com.quorvel.mirvane.daemon.service"
  std::string pathName;     // "com.quorvel.mirvane.daemon.path"
  std::string service;      // the unit files' text
  std::string path;
};

// The units for `job` (a property list's top-level value). Raises JobRefused.
SystemdUnits unitsForJob(const platform::Value& job);

// The escaped unit name stem of a label (systemd-escape's rules: "/" becomes "-";
// "-", "\" and every byte but letters, digits, ":", "_" and "." become "\xNN"; so
// does a leading "."). Raises JobRefused when the label is empty, not UTF-8, or
// too long for a unit name.
std::string unitNameForLabel(const std::string& label);

// The Label of a job, as unload needs it even from a job that load would refuse.
// Raises JobRefused when there is no string Label.
std::string labelOfJob(const platform::Value& job);

}  // namespace launchctl
