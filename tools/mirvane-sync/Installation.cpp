#include "Installation.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/Foundation/NSTask.h"
#include "platform/posix/SystemPaths.h"

namespace mirvanesync {

namespace {

constexpr const char* kLauncherIdentifier = "com.quorvel.mirvane.MirvaneLauncher";

std::shared_ptr<platform::NSBundle> applicationBundle() {
  auto bundle = platform::NSBundle::mainBundle();
  if (!bundle)
    std::fprintf(stderr, "mirvane-sync: this program does not run from the application bundle (Mirvane.app)\n");
  return bundle;
}

// A path as a desktop entry's string value (TryExec=): its one escape is the
// backslash's (line breaks are refused before); a leading space is written "\s".
std::string stringValue(const std::string& path) {
  std::string value;
  for (char c : path) {
    if (c == '\\') value += '\\';
    value += c;
  }
  if (!value.empty() && value.front() == ' ') value.replace(0, 1, "\\s");
  return value;
}

// A desktop entry's Exec argument: quoted, with the characters that quoting
// reserves escaped, then escaped once more as the entry's string values are.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The service unit that launchctl writes for the daemon's job when it takes it.
constexpr const char* kDaemonUnit = "/etc/systemd/system/com.quorvel.mirvane.daemon.service";

// Why someone other than root could change what `program` is, or nullopt: the
// program and every folder above it must be root's, no link, and writable by
// neither group nor others.
std::optional<std::string> changeableByOthers(const std::string& program) {
  if (program.empty() || program.front() != '/') return fmt::format("{} is not an absolute path", program);
  std::string path = program;
  for (bool file = true;; file = false) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return fmt::format("{}: {}", path, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return fmt::format("{} is a link, which another could point elsewhere", path);
    if (file && !S_ISREG(st.st_mode)) return fmt::format("{} is not a file", path);
    if (!file && !S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", path);
    if (st.st_uid != 0) return fmt::format("{} belongs to user {}, not to root", path, st.st_uid);
    if ((st.st_mode & 022) != 0)
      return fmt::format("{} is writable by {} (mode {:04o})", path,
                         (st.st_mode & 022) == 022 ? "its group and others"
                         : (st.st_mode & 020)      ? "its group"
                                                   : "others",
                         st.st_mode & 07777);
    if (path == "/") return std::nullopt;
    path = platform::stringByDeletingLastPathComponent(path);  // "/" after "/x"
  }
}

bool notOlderThan(const timespec& time, const timespec& since) {
  return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

}  // namespace

int installDaemon() {
  auto bundle = applicationBundle();
  if (!bundle) return 1;
  const auto daemon = bundle->pathForAuxiliaryExecutable("mirvaned");
  const auto installer = bundle->pathForAuxiliaryExecutable("mirvane-utils");
  if (!daemon || !installer) {
    std::fprintf(stderr, "mirvane-sync: the bundle %s holds no %s\n", bundle->bundlePath().c_str(),
                 daemon ? "mirvane-utils" : "mirvaned");
    return 1;
  }
  // The job runs the daemon as root from where it lies now: whoever could change it
  // there would have root's rights.
  if (auto why = changeableByOthers(*daemon)) {
    std::fprintf(stderr,
                 "mirvane-sync: the daemon's job is not installed: it would run %s as root, but %s.\n"
                 "Install Mirvane.app where only root can change it (e.g. /opt/Mirvane).\n",
                 daemon->c_str(), why->c_str());
    return 1;
  }
  // File times are taken from a coarse clock, a tick behind this one at most.
  timespec started{};
  clock_gettime(CLOCK_REALTIME, &started);
  started.tv_sec -= started.tv_nsec < 100'000'000 ? 1 : 0;
  started.tv_nsec = (started.tv_nsec + 900'000'000) % 1'000'000'000;
  platform::NSTask task;
  std::vector<std::string> arguments{"--daemon-install", *daemon};
  if (geteuid() == 0) {
    task.setLaunchPath(*installer);
  } else {
    // Root rights are asked of the person at the keyboard, for this one program.
    task.setLaunchPath("/usr/bin/sudo");
    arguments.insert(arguments.begin(), {"--", *installer});
  }
  task.setArguments(arguments);
  try {
    task.launch();
    task.waitUntilExit();
  } catch (const platform::NSException& e) {
    std::fprintf(stderr, "mirvane-sync: cannot run the installer: %s\n", e.what());
    return 1;
  }
  if (task.terminatedBySignal() || task.terminationStatus() != 0) {
    std::fprintf(stderr, "mirvane-sync: the installer did not finish (%s %d)\n",
                 task.terminatedBySignal() ? "signal" : "exit status", task.terminationStatus());
    return 1;
  }
  // The installer says nothing of launchctl's answer (its status is 0 whatever
  // launchctl did), so the outcome is looked at: launchctl writes the job's service
  // unit when it takes the job, and writes nothing when it refuses it.
  const std::string unit = platform::systemPath(kDaemonUnit);
  struct stat st {};
  if (lstat(unit.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !notOlderThan(st.st_mtim, started)) {
    std::fprintf(stderr,
                 "mirvane-sync: the daemon's job is not installed: launchctl did not take it (%s was not written; "
                 "its messages are above)\n",
                 unit.c_str());
    return 1;
  }
  std::printf("The daemon's job is installed: %s runs %s\n", installer->c_str(), daemon->c_str());
  return 0;
}

std::string autostartEntry(const std::string& launcherProgram) {
  if (launcherProgram.find_first_of("\n\r") != std::string::npos)
    throw std::invalid_argument("a path with a line break cannot go into a desktop entry");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Mirvane\n"
      "Comment=Opens the Mirvane sync application at login\n"
      "TryExec={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n"
      "X-Mirvane-Identifier={}\n",
      stringValue(launcherProgram), execArgument(launcherProgram), kLauncherIdentifier);
}

std::string autostartEntryPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = config != nullptr && config[0] == '/' ? config : platform::NSHomeDirectory() + "/.config";
  return base + "/autostart/" + kLauncherIdentifier + ".desktop";
}

int setLoginItem(bool on) {
  const std::string entry = autostartEntryPath();
  if (!on) {
    if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "mirvane-sync: cannot remove %s: %s\n", entry.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("Mirvane no longer opens at login (%s is gone)\n", entry.c_str());
    return 0;
  }
  auto bundle = applicationBundle();
  if (!bundle) return 1;
  auto launcher =
      platform::NSBundle::bundleWithPath(bundle->bundlePath() + "/Contents/Library/LoginItems/MirvaneLauncher.app");
  std::string program = launcher ? launcher->executablePath() : "";
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "mirvane-sync: the bundle %s holds no launcher\n", bundle->bundlePath().c_str());
    return 1;
  }
  try {
    std::error_code ec;
    std::filesystem::create_directories(platform::stringByDeletingLastPathComponent(entry), ec);
    platform::writeDataToFile(autostartEntry(program), entry, true, 0644);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirvane-sync: cannot write %s: %s\n", entry.c_str(), e.what());
    return 1;
  }
  std::printf("Mirvane opens at login: %s starts %s\n", entry.c_str(), program.c_str());
  return 0;
}

}  // namespace mirvanesync
