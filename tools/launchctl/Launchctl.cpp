#include "Launchctl.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "SystemdUnits.h"
#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/Foundation/NSTask.h"
#include "platform/posix/SystemPaths.h"

namespace launchctl {

namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kUnitFolder = "/etc/systemd/system";
// sd_booted()'s test: systemd, and only systemd, creates this folder at boot.
constexpr const char* kSystemdRunning = "/run/systemd/system";
// The machine's own tool, never looked for under MIRVANE_ROOT: under a root it is only
// run with --root, which confines it to the unit files below that folder.
constexpr const char* kSystemctl = "/bin/systemctl";
constexpr std::streamsize kMaxJobSize = 1 << 20;

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = "launchctl: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> readFile(const std::string& path, std::streamsize limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  in.read(data.data(), limit + 1);
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

std::optional<Value> readJob(const std::string& file) {
  std::optional<std::string> data = readFile(file, kMaxJobSize);
  if (!data) {
    say("cannot read {}: {}", file, std::strerror(errno));
    return std::nullopt;
  }
  if (data->size() > static_cast<size_t>(kMaxJobSize)) {
    say("{}: larger than {} bytes, not a launchd job", file, kMaxJobSize);
    return std::nullopt;
  }
  try {
    return platform::NSPropertyListSerialization::propertyListWithData(*data);
  } catch (const platform::NSException& exception) {
    say("{}: {}", file, exception.reason());
    return std::nullopt;
  }
}

// Where the units go, and whether anything can start them there.
struct ServiceManager {
  std::string unitFolder;
  std::string offlineRoot;  // "" when systemd runs and reads unitFolder; else systemctl's --root
  std::string offlineReason;
  std::string offlineOutlook;  // what becomes of enabled units there
};

ServiceManager serviceManager() {
  ServiceManager manager;
  manager.unitFolder = platform::systemPath(kUnitFolder);
  std::string root = platform::mirvaneRoot();
  if (!root.empty()) {
    // The running systemd would act on the machine, with units that it cannot see.
    manager.offlineRoot = root;
    manager.offlineReason =
        fmt::format("MIRVANE_ROOT is set, and no running service manager reads {}", manager.unitFolder);
    manager.offlineOutlook = "a systemd booted with that folder as its root would start it";
  } else if (std::error_code error; !fs::is_directory(kSystemdRunning, error)) {
    manager.offlineRoot = "/";
    manager.offlineReason = fmt::format("systemd is not the running service manager ({} is absent)", kSystemdRunning);
    manager.offlineOutlook = "it starts once systemd runs";
  }
  return manager;
}

bool systemctl(std::vector<std::string> arguments, const ServiceManager& manager, bool quiet = false) {
  if (!manager.offlineRoot.empty()) {
    arguments.insert(arguments.begin(), {"--root=" + manager.offlineRoot, "--quiet"});
  }
  platform::NSTask task;
  task.setLaunchPath(kSystemctl);
  task.setArguments(arguments);
  std::string command = fmt::format("systemctl {}", fmt::join(arguments, " "));
  try {
    task.launch();
    task.waitUntilExit();
  } catch (const platform::NSException& exception) {
    say("cannot run {}: {}", command, exception.reason());
    return false;
  }
  if (task.terminatedBySignal() || task.terminationStatus() != 0) {
    if (!quiet) say("{} failed", command);
    return false;
  }
  return true;
}

// A unit file at `path` that launchctl did not write (an administrator's unit, or a
// mask pointing at /dev/null) is never replaced or removed.
bool ours(const std::string& path) {
  std::optional<std::string> head = readFile(path, static_cast<std::streamsize>(kUnitHeader.size()));
  return head && head->starts_with(kUnitHeader);
}

bool present(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

struct UnitFiles {
  std::string name;  // the escaped label, without suffix
  std::string service;
  std::string path;
};

// The unit files of a label; nothing, with a message, when one is there and not ours.
std::optional<UnitFiles> unitFiles(const std::string& label, const ServiceManager& manager) {
  UnitFiles files;
  try {
    files.name = unitNameForLabel(label);
  } catch (const JobRefused& refusal) {
    say("{}", refusal.what());
    return std::nullopt;
  }
  files.service = fmt::format("{}/{}.service", manager.unitFolder, files.name);
  files.path = fmt::format("{}/{}.path", manager.unitFolder, files.name);
  for (const auto& file : {files.service, files.path}) {
    if (present(file) && !ours(file)) {
      say("{} was not written by launchctl; it is left alone", file);
      return std::nullopt;
    }
  }
  return files;
}

// The unit folder and whatever is missing above it, each made 0755 whatever the
// umask: systemd and the tools that show units to people read them as other users.
// Folders that are there already are left as they are.
bool makeUnitFolder(const std::string& folder) {
  fs::path path;
  for (const auto& component : fs::path(folder)) {
    path /= component;
    if (mkdir(path.c_str(), 0755) == 0) {
      if (chmod(path.c_str(), 0755) != 0) {
        say("cannot set the mode of {}: {}", path.string(), std::strerror(errno));
        return false;
      }
    } else if (errno != EEXIST) {
      say("cannot create {}: {}", path.string(), std::strerror(errno));
      return false;
    }
  }
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    say("{} is not a folder", folder);
    return false;
  }
  return true;
}

// A unit runs as root: it is made with its final mode, 0644, from its first byte and
// whatever the umask, so nobody else ever holds a descriptor that could write it.
// systemd also warns about unit files others can write, and the tools that show
// units to people read them as other users.
bool writeUnit(const std::string& text, const std::string& path) {
  try {
    platform::writeDataToFile(text, path, /*atomically=*/true, 0644);
  } catch (const platform::NSException& exception) {
    say("{}", exception.reason());
    return false;
  }
  return true;
}

}  // namespace

int load(const std::string& file) {
  std::optional<Value> job = readJob(file);
  if (!job) return kFailed;
  SystemdUnits units;
  try {
    units = unitsForJob(*job);
  } catch (const JobRefused& refusal) {
    say("{}: not loaded: {}", file, refusal.what());
    return kFailed;
  }

  ServiceManager manager = serviceManager();
  std::optional<UnitFiles> files = unitFiles(units.label, manager);
  if (!files) return kFailed;
  if (!makeUnitFolder(manager.unitFolder)) return kFailed;
  // The service first: a path unit never names a service that is not there yet.
  if (!writeUnit(units.service, files->service) || !writeUnit(units.path, files->path)) return kFailed;

  if (!manager.offlineRoot.empty()) {
    // Enabled all the same, so that a systemd that reads this folder later starts it.
    bool enabled = systemctl({"enable", units.pathName}, manager);
    say("{} and {} written to {}, but {}: nothing can start {} now{}{}", units.serviceName, units.pathName,
        manager.unitFolder, manager.offlineReason, units.label, enabled ? "; " : "",
        enabled ? manager.offlineOutlook : "");
    return enabled ? kNotStarted : kFailed;
  }
  if (!systemctl({"daemon-reload"}, manager) || !systemctl({"enable", "--now", units.pathName}, manager)) {
    return kFailed;
  }
  return kDone;
}

int unload(const std::string& file) {
  std::optional<Value> job = readJob(file);
  if (!job) return kFailed;
  std::string label;
  try {
    label = labelOfJob(*job);
  } catch (const JobRefused& refusal) {
    say("{}: not unloaded: {}", file, refusal.what());
    return kFailed;
  }

  ServiceManager manager = serviceManager();
  std::optional<UnitFiles> files = unitFiles(label, manager);
  if (!files) return kFailed;
  if (!present(files->service) && !present(files->path)) {
    say("{} is not loaded: no units for it in {}; nothing to do", label, manager.unitFolder);
    return kDone;
  }

  // The path unit first, so that it cannot start the service again once stopped.
  bool stopped = systemctl({"disable", files->name + ".path"}, manager);
  if (manager.offlineRoot.empty()) {
    stopped = systemctl({"stop", files->name + ".path", files->name + ".service"}, manager) && stopped;
    // A failed unit stays listed until reset, even with its file gone. Only a listing
    // is at stake, so its outcome does not decide the unload's. Units that did not
    // fail are left out: systemd has let go of them once stopped, and would say so.
    for (const auto& unit : {files->name + ".path", files->name + ".service"}) {
      if (systemctl({"is-failed", "--quiet", unit}, manager, /*quiet=*/true))
        systemctl({"reset-failed", unit}, manager);
    }
  }
  std::string reason;
  bool removed = true;
  for (const auto& unitFile : {files->path, files->service}) {
    if (present(unitFile) && !platform::NSFileManager::defaultManager().removeItemAtPath(unitFile, &reason)) {
      say("cannot remove {}: {}", unitFile, reason);
      removed = false;
    }
  }
  if (manager.offlineRoot.empty()) {
    removed = systemctl({"daemon-reload"}, manager) && removed;
    // The time of the job's last start, which only the throttle before its next
    // start reads: nothing to keep once the job is gone. The folder goes with its
    // last stamp.
    const std::string folder(kThrottleFolder);
    if (::unlink(fmt::format("{}/{}.service.started", folder, files->name).c_str()) != 0 && errno != ENOENT) {
      say("cannot remove the start stamp of {}: {}", files->name, std::strerror(errno));
      removed = false;
    }
    ::rmdir(folder.c_str());
  }
  return stopped && removed ? kDone : kFailed;
}

}  // namespace launchctl
