#include "Installation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/Foundation/NSTask.h"

namespace mirvanesync {

namespace {

constexpr const char* kLauncherIdentifier = "com.quorvel.mirvane.MirvaneLauncher";

std::shared_ptr<platform::NSBundle> applicationBundle() {
  auto bundle = platform::NSBundle::mainBundle();
  if (!bundle)
    std::fprintf(stderr, "mirvane-sync: this program does not run from the application bundle (Mirvane.app)\n");
  return bundle;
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

}  // namespace

int installDaemon() {
  auto bundle = applicationBundle();
  if (!bundle) return 1;
  const std::string macos = bundle->bundlePath() + "/Contents/MacOS/";
  platform::NSTask task;
  std::vector<std::string> arguments{"--daemon-install", macos + "mirvaned"};
  if (geteuid() == 0) {
    task.setLaunchPath(macos + "mirvane-utils");
  } else {
    // Root rights are asked of the person at the keyboard, for this one program.
    task.setLaunchPath("/usr/bin/sudo");
    arguments.insert(arguments.begin(), {"--", macos + "mirvane-utils"});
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
  std::printf("The daemon's job is installed: %s runs %smirvaned\n", (macos + "mirvane-utils").c_str(), macos.c_str());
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
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n"
      "X-Mirvane-Identifier={}\n",
      execArgument(launcherProgram), kLauncherIdentifier);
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
