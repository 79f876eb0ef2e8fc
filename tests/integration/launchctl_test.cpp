// The real mirvane-utils with our launchctl under a private MIRVANE_ROOT, and
// launchctl on its own. Under MIRVANE_ROOT, launchctl writes and enables units there
// and never asks the running service manager; where systemd runs the machine, one
// more test loads a job for real and watches systemd start and stop its program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "InstallerJob.h"
#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/posix/FileDescriptor.h"

namespace fs = std::filesystem;
using platform::Value;
using testsupport::countOf;
using testsupport::installerJob;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const char* const kJobFileName = "com.quorvel.mirvane.daemon.plist";
const char* const kService = "com.quorvel.mirvane.daemon.service";
const char* const kPath = "com.quorvel.mirvane.daemon.path";

// Runs our launchctl and records, per run, the arguments, the unit folder before and
// after, and the exit status: "<arguments>|<before>|<status>|<after>".
const char* const kRecordingWrapper = R"sh(#!/bin/sh
export LC_ALL=C
dir="$(dirname "$0")/.."
units="$dir/etc/systemd/system"
before=$(ls "$units" 2>/dev/null | tr '\n' ' ')
"$(dirname "$0")/launchctl.real" "$@"
status=$?
after=$(ls "$units" 2>/dev/null | tr '\n' ' ')
printf '%s|%s|%s|%s\n' "$*" "$before" "$status" "$after" >> "$dir/launchctl.log"
exit $status
)sh";

bool systemdRuns() {
  std::error_code error;
  return fs::is_directory("/run/systemd/system", error);
}

RunResult verify(const std::vector<fs::path>& units) {
  std::vector<std::string> arguments = {"verify"};
  for (const auto& unit : units) arguments.push_back(unit.string());
  return testsupport::run("/usr/bin/systemd-analyze", arguments);
}

// launchctl in `folder`, as the installer runs it.
RunResult launchctlIn(const fs::path& folder, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment) {
  std::vector<std::string> shell = {"-c", "cd \"$0\" && exec \"$@\"", folder.string(), LAUNCHCTL_PATH};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  testsupport::ChildProcess::Options options;
  options.environment = environment;
  return testsupport::run("/bin/sh", shell, options);
}

class LaunchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(daemons());
    fs::create_directories(root.path() / "bin");
    fs::create_symlink(LAUNCHCTL_PATH, root.path() / "bin/launchctl.real");
    writeFile(root.path() / "bin/launchctl", kRecordingWrapper);
    fs::permissions(root.path() / "bin/launchctl", fs::perms(0755));
  }

  fs::path daemons() const { return root.path() / "Library/LaunchDaemons"; }
  fs::path units() const { return root.path() / "etc/systemd/system"; }
  std::map<std::string, std::string> environment() const { return {{"MIRVANE_ROOT", root.path().string()}}; }

  RunResult install(const std::string& program) {
    testsupport::ChildProcess::Options options;
    options.environment = environment();
    return testsupport::run(MIRVANE_UTILS_PATH, {"--daemon-install", program}, options);
  }
  RunResult launchctl(const std::vector<std::string>& arguments) {
    return launchctlIn(daemons(), arguments, environment());
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string log = readFile(root.path() / "launchctl.log");
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(log.substr(start, end - start));
    }
    return lines;
  }

  // The units of the installer's job, as systemd would read them.
  void expectUnitsFor(const std::string& program) {
    std::string service = readFile(units() / kService);
    EXPECT_NE(service.find("\nExecStart=:@\"" + program + "\" \"" + program + "\"\n"), std::string::npos) << service;
    EXPECT_NE(service.find("\nUser=root\n"), std::string::npos) << service;
    EXPECT_NE(service.find("\nStandardOutput=append:/var/log/mirvane.out.log\n"), std::string::npos) << service;
    EXPECT_NE(service.find("\nStandardError=append:/var/log/mirvane.error.log\n"), std::string::npos) << service;
    std::string path = readFile(units() / kPath);
    EXPECT_NE(path.find("\nPathExists=/tmp/mirvane-daemon.launch\nPathExists=/var/run/mirvane-daemon.launch\n"),
              std::string::npos)
        << path;
    for (const char* unit : {kService, kPath}) {
      struct stat status {};
      ASSERT_EQ(stat((units() / unit).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0644u) << unit;
    }
    // Enabled as systemd enables a unit in that folder: the link names the real place.
    fs::path wanted = units() / "paths.target.wants" / kPath;
    ASSERT_TRUE(fs::is_symlink(wanted));
    EXPECT_EQ(fs::read_symlink(wanted), fs::path("/etc/systemd/system") / kPath);

    RunResult verified = verify({units() / kService, units() / kPath});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
  }

  TempDir root;
};

TEST_F(LaunchctlTest, InstallerLoadsTheJobAsUnitsAndReinstallReplacesThem) {
  const std::string second = (root.path() / "second mirvaned").string();
  fs::copy_file(MIRVANED_PATH, second);

  RunResult first = install(MIRVANED_PATH);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(countOf(first.err, "Done stuff\n"), 1u) << first.err;
  EXPECT_EQ(countOf(first.err, "launchctl: " + std::string(kService) + " and " + kPath + " written to " +
                                   units().string() + ", but MIRVANE_ROOT is set"),
            1u)
      << first.err;
  expectUnitsFor(MIRVANED_PATH);

  RunResult again = install(second);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(countOf(again.err, "Done stuff\n"), 1u) << again.err;
  EXPECT_EQ(countOf(again.err, "is not loaded"), 0u) << again.err;
  expectUnitsFor(second);

  const std::string loaded = std::string(kPath) + " " + kService + " paths.target.wants ";
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        std::string("load ") + kJobFileName + "||2|" + loaded,
                        std::string("unload ") + kJobFileName + "|" + loaded + "|0|",
                        std::string("load ") + kJobFileName + "||2|" + loaded,
                    }));
}

TEST_F(LaunchctlTest, UnloadRemovesEverythingAndAnUnloadedJobIsHarmless) {
  platform::writePropertyListToFile(installerJob(MIRVANED_PATH), (daemons() / kJobFileName).string(), true);

  RunResult never = launchctl({"unload", kJobFileName});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.err, "launchctl: com.quorvel.mirvane.daemon is not loaded: no units for it in " + units().string() +
                           "; nothing to do\n");
  EXPECT_FALSE(fs::exists(root.path() / "etc"));

  EXPECT_EQ(launchctl({"load", kJobFileName}).status, 2);
  RunResult unloaded = launchctl({"unload", kJobFileName});
  EXPECT_EQ(unloaded.status, 0) << unloaded.err;
  EXPECT_EQ(unloaded.err, "");
  EXPECT_TRUE(fs::is_empty(units()));

  RunResult twice = launchctl({"unload", kJobFileName});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(countOf(twice.err, "is not loaded"), 1u) << twice.err;
}

TEST_F(LaunchctlTest, RefusedJobsAndForeignUnitsLeaveTheUnitFolderAsItWas) {
  const fs::path job = daemons() / kJobFileName;
  struct Case {
    const char* name;
    std::string jobData;
    std::string message;
  };
  Value booleanKeepAlive = installerJob(MIRVANED_PATH);
  booleanKeepAlive["KeepAlive"] = true;
  const Case cases[] = {
      {"KeepAlive a plain boolean", platform::NSPropertyListSerialization::dataWithPropertyList(booleanKeepAlive),
       std::string("launchctl: ") + kJobFileName + ": not loaded: KeepAlive: a plain boolean is not translated"},
      {"not a property list", "<plist><dict><key>Label", std::string("launchctl: ") + kJobFileName + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(job, c.jobData);
    RunResult result = launchctl({"load", kJobFileName});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_FALSE(fs::exists(units()));
  }

  RunResult missing = launchctl({"load", "no-such-job.plist"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "launchctl: cannot read no-such-job.plist: No such file or directory\n");

  // An administrator's unit of the same name, or a mask, is neither replaced nor removed.
  platform::writePropertyListToFile(installerJob(MIRVANED_PATH), job.string(), true);
  fs::create_directories(units());
  writeFile(units() / kService, "[Service]\nExecStart=/bin/true\n");
  fs::create_symlink("/dev/null", units() / kPath);
  for (const char* command : {"load", "unload"}) {
    SCOPED_TRACE(command);
    RunResult result = launchctl({command, kJobFileName});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(countOf(result.err, "was not written by launchctl; it is left alone"), 1u) << result.err;
    EXPECT_EQ(readFile(units() / kService), "[Service]\nExecStart=/bin/true\n");
    EXPECT_EQ(fs::read_symlink(units() / kPath), "/dev/null");
  }
}

TEST_F(LaunchctlTest, UnitFolderIsMadeReadableToAllWhateverTheUmask) {
  platform::writePropertyListToFile(installerJob(MIRVANED_PATH), (daemons() / kJobFileName).string(), true);
  testsupport::ChildProcess::Options options;
  options.environment = environment();
  RunResult loaded = testsupport::run(
      "/bin/sh",
      {"-c", "umask 077 && cd \"$0\" && exec \"$@\"", daemons().string(), LAUNCHCTL_PATH, "load", kJobFileName},
      options);
  EXPECT_EQ(loaded.status, 2) << loaded.err;
  for (const fs::path& folder : {root.path() / "etc", root.path() / "etc/systemd", units()}) {
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 07777, 0755u) << folder;
  }
  for (const char* unit : {kService, kPath}) {
    struct stat status {};
    ASSERT_EQ(stat((units() / unit).c_str(), &status), 0) << unit;
    EXPECT_EQ(status.st_mode & 07777, 0644u) << unit;
  }
}

// Under umask 000 every unit file is never open to others: a file another user could
// open for writing at any moment, even empty and under a temporary name, would give a
// descriptor that keeps writing into the root unit once it has its name. Every file
// made in the unit folder is looked at as soon as it appears, and its history is read
// from inotify: its mode changes only before its first byte, never after its rename.
TEST_F(LaunchctlTest, UnitFilesAreNeverWritableByOthersWhateverTheUmask) {
  platform::writePropertyListToFile(installerJob(MIRVANED_PATH), (daemons() / kJobFileName).string(), true);
  fs::create_directories(units());
  fs::permissions(units(), fs::perms(0755));
  platform::FileDescriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(
      inotify_add_watch(watch.get(), units().c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO),
      0);

  // name -> what happened to it, in order: c(reated), a(ttributes changed), w(ritten),
  // f (renamed away), t (renamed to)
  std::map<std::string, std::string> history;
  std::map<std::string, std::string> cameFrom;  // final name -> the temporary it was
  std::vector<std::string> openToOthers;
  size_t seenModes = 0;
  std::map<uint32_t, std::string> renamedFrom;  // cookie -> temporary name
  auto drain = [&] {
    alignas(struct inotify_event) char buffer[64 * 1024];
    ssize_t got;
    while ((got = read(watch.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<struct inotify_event*>(at);
        at += sizeof(struct inotify_event) + event->len;
        if (event->len == 0) continue;
        std::string name = event->name;
        if (event->mask & IN_CREATE) {
          history[name] += 'c';
          struct stat status {};
          if (fstatat(AT_FDCWD, (units() / name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            ++seenModes;
            if (status.st_mode & (S_IWGRP | S_IWOTH)) openToOthers.push_back(name);
          }
        }
        if (event->mask & IN_ATTRIB) history[name] += 'a';
        if (event->mask & IN_MODIFY) history[name] += 'w';
        if (event->mask & IN_MOVED_FROM) {
          history[name] += 'f';
          renamedFrom[event->cookie] = name;
        }
        if (event->mask & IN_MOVED_TO) {
          history[name] += 't';
          cameFrom[name] = renamedFrom[event->cookie];
        }
      }
    }
  };

  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      pollfd ready{watch.get(), POLLIN, 0};
      if (poll(&ready, 1, 20) > 0) drain();
    }
    drain();
  });
  testsupport::ChildProcess::Options options;
  options.environment = environment();
  RunResult loaded = testsupport::run(
      "/bin/sh",
      {"-c", "umask 000 && cd \"$0\" && exec \"$@\"", daemons().string(), LAUNCHCTL_PATH, "load", kJobFileName},
      options);
  done = true;
  watcher.join();
  EXPECT_EQ(loaded.status, 2) << loaded.err;

  EXPECT_EQ(openToOthers, std::vector<std::string>{}) << "seen writable by others as soon as they were made";
  for (const char* unit : {kService, kPath}) {
    SCOPED_TRACE(unit);
    struct stat status {};
    ASSERT_EQ(stat((units() / unit).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // It took its name by a rename, and nothing changed it after.
    EXPECT_EQ(history[unit], "t");
    const std::string& temporary = cameFrom[unit];
    ASSERT_NE(temporary, "");
    // Created, its mode set again at most before its first byte, written, renamed.
    EXPECT_TRUE(std::regex_match(history[temporary], std::regex("ca?w+f"))) << temporary << ": " << history[temporary];
  }
  // The watch looked at most files while they were there; one too quick for it is
  // still covered by its history above.
  RecordProperty("modes_seen_at_creation", static_cast<int>(seenModes));
}

TEST_F(LaunchctlTest, CommandLine) {
  RunResult help = launchctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("load"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("unload"), std::string::npos) << help.out;
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{}, {"load"}, {"start", kJobFileName}, {"load", kJobFileName, "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RunResult result = launchctl(arguments);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err, "");
  }
  EXPECT_FALSE(fs::exists(root.path() / "etc"));
}

// On a machine that systemd runs: a job loaded for real (its units in the machine's
// own unit folder, under a label of its own) starts its program while a marker exists
// and is not started again once both are gone.
TEST(LaunchctlUnderSystemd, ProgramRunsWhileAMarkerExists) {
  if (!systemdRuns()) {
    GTEST_SKIP() << "systemd is not the running service manager here (/run/systemd/system is absent), so "
                    "nothing can start a unit; the units themselves are checked by the other tests, and under "
                    "a real systemd by systemd_container_test";
  }
  if (geteuid() != 0) GTEST_SKIP() << "loading a job into the machine's systemd needs root rights";

  TempDir scratch;
  // Letters, digits and dots only: the label is then its units' name as it stands.
  const std::string label = "com.quorvel.mirvane.launchctltest" + std::to_string(getpid());
  const fs::path markers[] = {scratch / "marker-a", scratch / "marker-b"};
  const fs::path starts = scratch / "starts";
  const fs::path program = scratch / "program";
  // Runs for 3 seconds, then ends as a daemon ends when it is done: the path unit
  // starts it again while a marker is there.
  writeFile(program, "#!/bin/sh\necho start >> '" + starts.string() + "'\nexec sleep 3\n");
  fs::permissions(program, fs::perms(0755));
  Value job = {
      {"Label", label},
      {"Program", program.string()},
      {"KeepAlive", {{"PathState", {{markers[0].string(), true}, {markers[1].string(), true}}}}},
  };
  const fs::path jobFile = scratch / "job.plist";
  platform::writePropertyListToFile(job, jobFile.string(), true);

  // The machine's own unit folder: no MIRVANE_ROOT, whatever the test's environment says.
  const std::map<std::string, std::string> machine = {{"MIRVANE_ROOT", ""}};
  struct Unloader {
    fs::path folder;
    std::map<std::string, std::string> environment;
    ~Unloader() { launchctlIn(folder, {"unload", "job.plist"}, environment); }
  } unloader{scratch.path(), machine};
  RunResult loaded = launchctlIn(scratch.path(), {"load", "job.plist"}, machine);
  ASSERT_EQ(loaded.status, 0) << loaded.err;

  auto startCount = [&] { return countOf(readFile(starts), "start\n"); };
  auto active = [&] {
    return testsupport::run("/bin/systemctl", {"is-active", "--quiet", label + ".service"}).status == 0;
  };
  EXPECT_FALSE(active());
  EXPECT_EQ(startCount(), 0u);

  writeFile(markers[1], "");
  ASSERT_TRUE(testsupport::waitFor([&] { return startCount() >= 1; })) << "not started for the marker";
  // Started again 10 seconds after it ends (launchd's throttle).
  ASSERT_TRUE(testsupport::waitFor([&] { return startCount() >= 2; }, std::chrono::seconds(16)))
      << "not started again while it exists";

  fs::remove(markers[1]);
  // It ends within 3 seconds; the restart 10 seconds later finds no marker.
  ASSERT_TRUE(testsupport::waitFor([&] { return !active(); }, std::chrono::seconds(16)));
  size_t count = startCount();
  // The path unit checks the markers as soon as the service ends; give it time to act.
  EXPECT_FALSE(testsupport::waitFor([&] { return active() || startCount() != count; }, std::chrono::seconds(2)))
      << "started again with no marker left";
}

}  // namespace
