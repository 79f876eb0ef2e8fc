// mirvane-sync: the reference sync application. Mirrors its synced folders into a
// mirror folder (the stand-in for the cloud), learns of changes from mirvaned, and
// serves the file-manager extension its badges and menu.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopActions.h"
#include "Installation.h"
#include "LogFile.h"
#include "SettingsFile.h"
#include "SyncApplication.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSString.h"
#include "platform/posix/FileDescriptor.h"

namespace {

// A message for the person who started the program: on standard error, and in the
// application's log once it has one (a program started from the desktop has its
// standard error going nowhere: a settings file it refuses is said there too).
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  std::fputs(text.c_str(), stderr);
  mirvanesync::LogFile::writeToCurrent(text);
}

std::string xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return platform::NSHomeDirectory() + "/" + fallback;
}

std::string currentFolder() {
  std::error_code ec;
  std::string folder = std::filesystem::current_path(ec).string();
  return ec ? std::string() : folder;
}

// The settings file is short text: a FIFO or a huge file put there is refused
// instead of holding or filling the application.
constexpr std::size_t kMaxSettingsFileSize = 1 << 20;
// SIGTERM and SIGINT end the application within 2 seconds, whatever it is doing.
constexpr auto kStopDeadline = std::chrono::milliseconds(1000);

bool readSettingsFile(const std::string& file, std::vector<std::string>& folders, std::string& mirror, bool required) {
  platform::FileDescriptor in(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid()) {
    if (required || errno != ENOENT) say("mirvane-sync: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return !required && errno == ENOENT;
  }
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxSettingsFileSize) {
    say("mirvane-sync: cannot read %s: it is not a file of at most %zu bytes\n", file.c_str(), kMaxSettingsFileSize);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say("mirvane-sync: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return false;
    }
    if (n == 0 || text.size() + static_cast<std::size_t>(n) > kMaxSettingsFileSize) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string problem;
  auto contents = mirvanesync::parseSettingsFile(text, &problem);
  if (!contents) {
    say("mirvane-sync: %s: %s\n", file.c_str(), problem.c_str());
    return false;
  }
  folders.insert(folders.end(), contents->folders.begin(), contents->folders.end());
  if (!contents->mirror.empty()) mirror = contents->mirror;
  return true;
}

// A folder or mirror as given, made absolute and normalised; nullopt with a message.
std::optional<std::string> absolutePath(const std::string& path, const char* what) {
  std::string reason;
  auto absolute = mirvanesync::normalisedPath(path, currentFolder(), &reason);
  if (!absolute)
    say("mirvane-sync: the %s %s is refused: %s\n", what, mirvanesync::printable(path).c_str(), reason.c_str());
  return absolute;
}

// Absolute, each once; a name that is not text, or a folder that would hold the
// mirror, is refused with a message.
std::optional<std::vector<std::string>> checkedFolders(const std::vector<std::string>& folders,
                                                       const std::string& mirror) {
  std::vector<std::string> checked;
  for (const auto& folder : folders) {
    auto absolute = absolutePath(folder, "folder");
    if (!absolute) return std::nullopt;
    const std::string& path = *absolute;
    if (!platform::isValidUTF8(path)) {
      say("mirvane-sync: the folder %s has a name that is not UTF-8 text\n", mirvanesync::printable(path).c_str());
      return std::nullopt;
    }
    if (mirror == path || mirror.starts_with(path == "/" ? path : path + "/")) {
      say("mirvane-sync: the mirror %s lies inside the synced folder %s: it would copy itself\n", mirror.c_str(),
          path.c_str());
      return std::nullopt;
    }
    if (mirror == "/" || path.starts_with(mirror + "/")) {
      say("mirvane-sync: the synced folder %s lies inside the mirror %s: it would copy its copies\n",
          mirvanesync::printable(path).c_str(), mirror.c_str());
      return std::nullopt;
    }
    if (std::find(checked.begin(), checked.end(), path) == checked.end()) checked.push_back(path);
  }
  return checked;
}

// What the command line asks for.
struct Options {
  std::vector<std::string> folders;
  std::string mirror, config, loginItem;
  bool installDaemon = false;
  bool open = false;
  double replyTimeout = mirvanesync::Settings{}.daemonReplyTimeout;
};

void defineOptions(CLI::App& app, Options& options) {
  app.set_version_flag("--version", std::string("mirvane-sync ") + MIRVANE_VERSION, "Print the version and exit");
  app.add_option("--folder", options.folders, "A folder to sync (any number of times)");
  app.add_option("--mirror", options.mirror,
                 "The mirror folder; the copy of /a/b lies at MIRROR/a/b\n"
                 "(default ${XDG_DATA_HOME:-~/.local/share}/Mirvane/Mirror)");
  app.add_option("--config", options.config,
                 "Settings file read when no --folder is given (\"folder = DIR\" and\n"
                 "\"mirror = DIR\" lines; default ${XDG_CONFIG_HOME:-~/.config}/Mirvane/mirvane-sync.conf)");
  auto* install = app.add_flag("--install-daemon", options.installDaemon,
                               "Install the daemon's job: run mirvane-utils from this bundle with root rights");
  auto* login = app.add_option("--login-item", options.loginItem,
                               "on: open Mirvane at login (an XDG autostart entry); off: no more")
                    ->check(CLI::IsMember({"on", "off"}));
  install->excludes(login);
  app.add_option("--daemon-reply-timeout", options.replyTimeout,
                 "Seconds the event daemon may take to answer one call before it counts as unreachable\n"
                 "(default 30, at least 4: an idle pull waits 3 s; tests set less)")
      ->check(CLI::Range(4.0, 3600.0));
  auto* openFlag = app.add_flag("--open", options.open,
                                "Show the synced folders in the file manager, and run unless another instance\n"
                                "does already (what the desktop menu's entry does)");
  openFlag->excludes(install)->excludes(login);
  app.footer(
      "Environment:\n"
      "  MIRVANE_ROOT  folder under which the daemon's launch marker (/tmp/mirvane-daemon.launch) and\n"
      "                the service sockets are found: the same as the daemon was started with\n"
      "\n"
      "Log: every line also goes to ${XDG_STATE_HOME:-~/.local/state}/mirvane/mirvane-sync.log\n"
      "(at most 1 MiB; the one before is mirvane-sync.log.1).\n"
      "\n"
      "Exit status: 0 stopped by a signal or done (--open: also when another instance runs); 1 another\n"
      "instance runs, or an installation step failed;\n"
      "2 bad folders or settings; 105 an argument's value is refused; 108 --install-daemon with\n"
      "--login-item; 109 an argument too many or unknown; 114 an option without its value.");
}

// The folders and the mirror, from the command line or the settings file, checked,
// and the mirror made; nullopt (exit status 2) with a message when they are refused.
std::optional<mirvanesync::Settings> settingsFrom(Options& options) {
  if (options.folders.empty()) {
    bool given = !options.config.empty();
    if (!given) options.config = xdgFolder("XDG_CONFIG_HOME", ".config") + "/Mirvane/mirvane-sync.conf";
    std::string configured;
    if (!readSettingsFile(options.config, options.folders, configured, given)) return std::nullopt;
    if (options.mirror.empty()) options.mirror = configured;
  }
  if (options.mirror.empty()) options.mirror = xdgFolder("XDG_DATA_HOME", ".local/share") + "/Mirvane/Mirror";

  mirvanesync::Settings settings;
  settings.daemonReplyTimeout = options.replyTimeout;
  auto absoluteMirror = absolutePath(options.mirror, "mirror");
  if (!absoluteMirror) return std::nullopt;
  settings.mirror = *absoluteMirror;
  auto checked = checkedFolders(options.folders, settings.mirror);
  if (!checked) return std::nullopt;
  settings.folders = std::move(*checked);
  // The folders made for the mirror are the user's alone.
  std::error_code ec;
  const mode_t mask = umask(077);
  std::filesystem::create_directories(settings.mirror, ec);
  umask(mask);
  if (ec) say("mirvane-sync: cannot make the mirror %s: %s\n", settings.mirror.c_str(), ec.message().c_str());
  return settings;
}

// Blocked before any thread starts, so that only the wait for them takes them.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Opened from the desktop's menu: something a person sees, whether this process
// becomes the application or finds it running. The folders travel on the file
// manager's own thread, so this does not hold up the start. Only those that are
// there: one not made yet has nothing to show (it shows ERROR).
void showFolders(mirvanesync::DesktopActions& desktop, const std::vector<std::string>& folders) {
  std::size_t shown = 0;
  for (const auto& folder : folders) {
    std::error_code missing;
    if (shown == mirvanesync::DesktopActions::kMaxPendingActions) break;
    if (!std::filesystem::is_directory(folder, missing)) continue;
    desktop.showItem(folder, "Open");
    ++shown;
  }
}

// Serves until SIGINT or SIGTERM; SIGHUP reads the settings file `config` again ("":
// the folders came from the command line), and a changed folder set is taken on.
void serveUntilStopped(mirvanesync::SyncApplication& application, const sigset_t& stopSignals,
                       const std::string& config, const std::string& mirror) {
  for (;;) {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0 || signal != SIGHUP) return;
    if (config.empty()) {
      say("mirvane-sync: the folders came from the command line; there is nothing to read again\n");
      continue;
    }
    std::vector<std::string> again;
    std::string ignored;
    if (!readSettingsFile(config, again, ignored, true)) continue;
    if (auto checkedAgain = checkedFolders(again, mirror)) application.setFolders(std::move(*checkedAgain));
  }
}

// Whatever the threads are doing (copying a large file, waiting on a peer that does
// not answer), a stop request ends the process in time; what was left undone is
// found by comparing at the next start.
void stopInTime(mirvanesync::SyncApplication& application) {
  std::thread([] {
    std::this_thread::sleep_for(kStopDeadline);
    say("mirvane-sync: stopping takes too long; leaving now\n");
    _exit(0);
  }).detach();
  application.stop();
}

// The application's own log, besides standard error; a log that cannot be kept is
// said there, and the application runs on. It is kept to the end of the process:
// a thread may still log while the process leaves.
void keepLog() {
  auto* log = new mirvanesync::LogFile(mirvanesync::LogFile::defaultFolder());
  if (!log->valid()) {
    say("mirvane-sync: no log file: %s\n", log->problem().c_str());
    delete log;
    return;
  }
  mirvanesync::LogFile::logTo(log);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The mirror asks whether a file is still being written by taking a read lease and
  // giving it back at once; a writer that opens the file in between has the kernel
  // send the holder SIGIO, which would end the process.
  signal(SIGIO, SIG_IGN);
  CLI::App app{
      "The Mirvane sync application (reference): mirrors each synced folder into the mirror folder,\n"
      "learns of changes from mirvaned, and serves the file-manager extension its badges and menu\n"
      "under com.quorvel.mirvane.clientipc.<uid>. Runs until Ctrl-C (SIGINT) or SIGTERM; SIGHUP\n"
      "reads the settings file again (when the folders came from it)."};
  Options options;
  defineOptions(app, options);
  CLI11_PARSE(app, argc, argv);

  if (options.installDaemon) return mirvanesync::installDaemon();
  if (!options.loginItem.empty()) return mirvanesync::setLoginItem(options.loginItem == "on");

  keepLog();
  const bool fromSettingsFile = options.folders.empty();
  auto settings = settingsFrom(options);
  if (!settings) return 2;
  const sigset_t stopSignals = blockStopSignals();

  std::optional<mirvanesync::DesktopActions> opened;
  if (options.open) showFolders(opened.emplace(), settings->folders);

  mirvanesync::SyncApplication application(*settings);
  if (!application.start()) {
    if (opened) {
      opened->waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(
          mirvanesync::DesktopActions::kActionTimeout * (settings->folders.size() + 1)));
      say("mirvane-sync: another instance already serves %s; its folders were shown\n",
          mirvanesync::serviceNameForThisUser().c_str());
      return 0;
    }
    say("mirvane-sync: another instance already serves %s; this one leaves\n",
        mirvanesync::serviceNameForThisUser().c_str());
    return 1;
  }
  say("mirvane-sync: serving %s; syncing %zu folder(s) into %s\n", mirvanesync::serviceNameForThisUser().c_str(),
      settings->folders.size(), settings->mirror.c_str());
  serveUntilStopped(application, stopSignals, fromSettingsFile ? options.config : std::string(), settings->mirror);
  stopInTime(application);
  return 0;
}
