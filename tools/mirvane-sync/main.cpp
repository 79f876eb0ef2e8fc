// mirvane-sync: the reference sync application. Mirrors its synced folders into a
// mirror folder (the stand-in for the cloud), learns of changes from mirvaned, and
// serves the file-manager extension its badges and menu.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Installation.h"
#include "SyncApplication.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSString.h"

namespace {

std::string xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return platform::NSHomeDirectory() + "/" + fallback;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) absolute = path;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

// "folder = DIR" and "mirror = DIR" lines; "#" starts a comment line.
bool readSettingsFile(const std::string& file, std::vector<std::string>& folders, std::string& mirror, bool required) {
  std::ifstream in(file);
  if (!in) {
    if (required) std::fprintf(stderr, "mirvane-sync: cannot read %s\n", file.c_str());
    return !required;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    auto equals = line.find('=');
    auto trim = [](std::string text) {
      auto a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
    };
    std::string key = equals == std::string::npos ? "" : trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : trim(line.substr(equals + 1));
    if (key == "folder" && !value.empty())
      folders.push_back(value);
    else if (key == "mirror" && !value.empty())
      mirror = value;
    else {
      std::fprintf(stderr, "mirvane-sync: %s:%d: expected \"folder = DIR\" or \"mirror = DIR\"\n", file.c_str(),
                   number);
      return false;
    }
  }
  return true;
}

// Absolute, each once; a name that is not text, or a folder that would hold the
// mirror, is refused with a message.
std::optional<std::vector<std::string>> checkedFolders(const std::vector<std::string>& folders,
                                                       const std::string& mirror) {
  std::vector<std::string> checked;
  for (const auto& folder : folders) {
    std::string path = absolutePath(folder);
    if (!platform::isValidUTF8(path)) {
      std::fprintf(stderr, "mirvane-sync: the folder %s has a name that is not UTF-8 text\n",
                   mirvanesync::printable(path).c_str());
      return std::nullopt;
    }
    if (mirror == path || mirror.starts_with(path == "/" ? path : path + "/")) {
      std::fprintf(stderr, "mirvane-sync: the mirror %s lies inside the synced folder %s: it would copy itself\n",
                   mirror.c_str(), path.c_str());
      return std::nullopt;
    }
    if (std::find(checked.begin(), checked.end(), path) == checked.end()) checked.push_back(path);
  }
  return checked;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{
      "The Mirvane sync application (reference): mirrors each synced folder into the mirror folder,\n"
      "learns of changes from mirvaned, and serves the file-manager extension its badges and menu\n"
      "under com.quorvel.mirvane.clientipc.<uid>. Runs until Ctrl-C (SIGINT) or SIGTERM; SIGHUP\n"
      "reads the settings file again (when the folders came from it)."};
  std::vector<std::string> folders;
  std::string mirror, config;
  bool installDaemon = false;
  std::string loginItem;
  app.add_option("--folder", folders, "A folder to sync (any number of times)");
  app.add_option("--mirror", mirror,
                 "The mirror folder; the copy of /a/b lies at MIRROR/a/b\n"
                 "(default ${XDG_DATA_HOME:-~/.local/share}/Mirvane/Mirror)");
  app.add_option("--config", config,
                 "Settings file read when no --folder is given (\"folder = DIR\" and\n"
                 "\"mirror = DIR\" lines; default ${XDG_CONFIG_HOME:-~/.config}/Mirvane/mirvane-sync.conf)");
  auto* install = app.add_flag("--install-daemon", installDaemon,
                               "Install the daemon's job: run mirvane-utils from this bundle with root rights");
  auto* login =
      app.add_option("--login-item", loginItem, "on: open Mirvane at login (an XDG autostart entry); off: no more")
          ->check(CLI::IsMember({"on", "off"}));
  install->excludes(login);
  app.footer(
      "Exit status: 0 stopped by a signal or done; 1 another instance runs, or an installation step failed;\n"
      "2 bad arguments or settings.");
  CLI11_PARSE(app, argc, argv);

  if (installDaemon) return mirvanesync::installDaemon();
  if (!loginItem.empty()) return mirvanesync::setLoginItem(loginItem == "on");

  const bool fromSettingsFile = folders.empty();
  if (fromSettingsFile) {
    bool given = !config.empty();
    if (!given) config = xdgFolder("XDG_CONFIG_HOME", ".config") + "/Mirvane/mirvane-sync.conf";
    std::string configured;
    if (!readSettingsFile(config, folders, configured, given)) return 2;
    if (mirror.empty()) mirror = configured;
  }
  if (mirror.empty()) mirror = xdgFolder("XDG_DATA_HOME", ".local/share") + "/Mirvane/Mirror";

  mirvanesync::Settings settings;
  settings.mirror = absolutePath(mirror);
  auto checked = checkedFolders(folders, settings.mirror);
  if (!checked) return 2;
  settings.folders = std::move(*checked);
  std::error_code ec;
  std::filesystem::create_directories(settings.mirror, ec);
  if (ec)
    std::fprintf(stderr, "mirvane-sync: cannot make the mirror %s: %s\n", settings.mirror.c_str(),
                 ec.message().c_str());

  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  mirvanesync::SyncApplication application(settings);
  if (!application.start()) {
    std::fprintf(stderr, "mirvane-sync: another instance already serves %s; this one leaves\n",
                 mirvanesync::serviceNameForThisUser().c_str());
    return 1;
  }
  std::fprintf(stderr, "mirvane-sync: serving %s; syncing %zu folder(s) into %s\n",
               mirvanesync::serviceNameForThisUser().c_str(), settings.folders.size(), settings.mirror.c_str());
  for (;;) {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0 || signal != SIGHUP) break;
    // SIGHUP: the settings file is read again, and a changed folder set taken on.
    if (!fromSettingsFile) {
      std::fprintf(stderr, "mirvane-sync: the folders came from the command line; there is nothing to read again\n");
      continue;
    }
    std::vector<std::string> again;
    std::string ignored;
    if (!readSettingsFile(config, again, ignored, true)) continue;
    if (auto checkedAgain = checkedFolders(again, settings.mirror)) application.setFolders(std::move(*checkedAgain));
  }
  application.stop();
  return 0;
}
