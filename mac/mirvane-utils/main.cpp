// mirvane-utils: installs mirvaned as a launchd daemon. The sync application runs it
// with root rights as `mirvane-utils --daemon-install <path of mirvaned>`.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/Foundation/NSTask.h"
#include "platform/posix/SystemPaths.h"

namespace {

constexpr const char* kDaemonLabel = "com.quorvel.mirvane.daemon";
constexpr const char* kLaunchDaemonsFolder = "/Library/LaunchDaemons";
constexpr const char* kLaunchctl = "/bin/launchctl";

std::string jobFileName() { return fmt::format("{}.plist", kDaemonLabel); }

// launchd keeps the daemon running while either launch marker exists: the sync
// application's in /tmp, or the one the daemon itself writes in /var/run. These
// paths are read by launchd, so they are written as they stand.
platform::Value jobDictionary(const std::string& program) {
  return {
      {"Label", kDaemonLabel},
      {"Program", program},
      {"KeepAlive", {{"PathState", {{"/tmp/mirvane-daemon.launch", true}, {"/var/run/mirvane-daemon.launch", true}}}}},
      {"UserName", "root"},
      {"StandardOutPath", "/var/log/mirvane.out.log"},
      {"StandardErrorPath", "/var/log/mirvane.error.log"},
      {"Version", "1.9"},
  };
}

// Runs launchctl on the job file inside the job folder and waits for it. Its exit
// status is not examined: unloading a job that launchd does not know fails as well,
// and either way the next step is the same.
bool runLaunchctl(const std::string& subcommand) {
  platform::NSTask task;
  task.setLaunchPath(platform::systemPath(kLaunchctl));
  task.setArguments({subcommand, jobFileName()});
  task.setCurrentDirectoryPath(platform::systemPath(kLaunchDaemonsFolder));
  try {
    task.launch();
    task.waitUntilExit();
  } catch (const platform::NSException& exception) {
    NSLog("Running launchctl {} failed: {}", subcommand, exception.reason());
    return false;
  }
  return true;
}

// false after a step that could not be done, with a log line naming it. The tool
// stops there, so a job that is still installed is not torn down for nothing.
bool install_daemon(const std::string& program) {
  // Only succeeds when the tool already has root rights; launchctl then runs as root
  // too. Without them the steps below fail on their own and say so.
  [[maybe_unused]] const int switched = setuid(0);

  const std::string jobPath = fmt::format("{}/{}", platform::systemPath(kLaunchDaemonsFolder), jobFileName());

  // Serialised before the old job is touched: a program path that a property list
  // cannot carry (not UTF-8, control characters) is refused while the installed job
  // still works.
  std::string jobData;
  try {
    jobData = platform::NSPropertyListSerialization::dataWithPropertyList(jobDictionary(program));
  } catch (const platform::NSException& exception) {
    NSLog("Writing the job file failed: {}", exception.reason());
    return false;
  }

  if (platform::NSFileManager::defaultManager().fileExistsAtPath(jobPath)) {
    if (!runLaunchctl("unload")) return false;
    platform::NSFileManager::defaultManager().removeItemAtPath(
        jobPath);  // a file left behind is replaced by the rename below
  }

  // The mode (step 6) is the new file's from its creation, set on its descriptor
  // again before its first byte: under any umask, nobody else can open it for
  // writing and rewrite the job's program once it is installed. 0644:
  // launchd refuses a job file that others can write, and others may read it.
  try {
    platform::writeDataToFile(jobData, jobPath, /*atomically=*/true, 0644);
  } catch (const platform::NSException& exception) {
    NSLog("Writing the job file failed: {}", exception.reason());
    return false;
  }

  if (!runLaunchctl("load")) return false;
  NSLog("Done stuff");
  return true;
}

void printUsage() {
  std::fputs(
      "usage: mirvane-utils --daemon-install PROGRAM\n"
      "\n"
      "Writes the launchd job of the daemon PROGRAM to\n"
      "/Library/LaunchDaemons/com.quorvel.mirvane.daemon.plist and (re)loads it with\n"
      "/bin/launchctl. Needs root rights.\n"
      "\n"
      "Environment:\n"
      "  MIRVANE_ROOT  folder under which the job folder and /bin/launchctl are found\n"
      "                (the job's own paths are written as they stand)\n"
      "\n"
      "Exit status: 0 done, and for any other command line (which is logged as\n"
      "\"Invalid run N\"); 1 the job file cannot be written or launchctl cannot be started.\n",
      stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], "--daemon-install") == 0) {
    return install_daemon(argv[2]) ? 0 : 1;
  }
  // Callers rely on status 0 for a wrong command line; the log line is the report.
  NSLog("Invalid run {}", argc);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) printUsage();
  return 0;
}
