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
// |                              | ".service" and ".path"; Description= is the program's file     |
// |                              | name and the escaped Label ("mirvaned (com.quorvel...)")       |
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
// | KeepAlive = {PathState =     | the path unit: one PathExists=PATH per path; the service: one  |
// |   {PATH = true, ...}}        | ConditionPathExists=|PATH per path, Restart=always,            |
// |                              | RestartSec=10s, RestartPreventExitStatus=0,                    |
// |                              | StartLimitIntervalSec=0, an ExecStartPre= that waits out the   |
// |                              | throttle (see "Keeping the job alive" below)                   |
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
// - a UserName that systemd would not take as a user name, or that names no user on
//   this machine (the service would fail at every start);
// - text that is not valid UTF-8, or that holds a NUL.
//
// The job's paths are data: they are written as they stand, never moved under
// MIRVANE_ROOT.
//
// Keeping the job alive. launchd's rules for KeepAlive = { PathState = { PATH = true } }:
// (1) while the job is not running and one of the paths exists, it is started;
// (2) whatever ended it (an exit with any status, a signal), it is started again as
//     long as a path exists, and left stopped once none does;
// (3) no two starts are closer than 10 seconds (the default ThrottleInterval): a job
//     that ends sooner waits out the rest;
// (4) it never gives up, however often the job ends.
// systemd, as these units say it:
// (1) the path unit (PathExists=, one per path) starts the service whenever it is
//     inactive and a path exists: at load, when a path appears, and when the service
//     becomes inactive while one exists;
// (2) the service restarts itself 10 seconds after it ends (Restart=always,
//     RestartSec=10s), whatever ended it but an exit with status 0
//     (RestartPreventExitStatus=0), and only while a path exists: a restart that
//     finds none is skipped by the condition (ConditionPathExists=|PATH, one per
//     path: any of them will do), and the service is inactive, not failed. After an
//     exit with status 0 the service is inactive at once, and the path unit starts
//     it again if a path exists (rule (1)). So a normal stop (the program removes
//     the paths, then exits with status 0) leaves it inactive at once, with no
//     restart pending and no condition evaluated. Measured from the end rather than
//     the start of a run, a restart's wait is never shorter than launchd's and at
//     most 10 seconds longer: a job that ran for an hour and crashed comes back
//     after 10 seconds, where launchd would start it at once; a path that appears
//     during those 10 seconds starts it when they are up (the path unit does not
//     start a service that waits to restart);
// (3) every start, however asked for, first waits out the rest of 10 seconds since
//     the last start (ExecStartPre=, with a stamp in kThrottleFolder), so that an exit
//     with status 0 while a path exists, or a program that removes the paths, exits,
//     and has them made again at once, cannot start it faster than launchd would;
// (4) systemd's start limit (by default 5 starts in 10 seconds, after which the
//     service fails with start-limit-hit, the path unit with unit-start-limit-hit,
//     and nothing starts it again) is off: StartLimitIntervalSec=0. The path unit's
//     own limit (by default 200 starts in 2 seconds, after which it fails for good
//     with trigger-limit-hit) is left as it is, as it cannot be reached: the path unit
//     starts the service only from inactive, and a start waits out the throttle as
//     an activating service, so it starts the service at most once in 10 seconds.
// A stop by hand (systemctl stop of the service) is not followed by a restart; the
// path unit starts the service again if a path exists, as launchd would, once the
// throttle allows.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Foundation/NSObject.h"

namespace launchctl {

// The first line of every unit launchctl writes: a unit without it is not ours to
// replace or remove.
inline constexpr std::string_view kUnitHeader =
    "# Written by launchctl load from a launchd job; launchctl unload removes it.\n";

// Where each service's start leaves its time, for the throttle before the next
// (<folder>/<service unit>.started); unload removes the job's stamp.
inline constexpr std::string_view kThrottleFolder = "/run/launchctl";

// The line of every service that waits out the throttle before a start: the same
// for every job, and the one line of a unit with a systemd specifier ("%n", its name).
std::string throttleWaitLine();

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
