#include "platform/FinderSyncHost/ExtensionProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSExtension.h"
#include "platform/Foundation/NSObject.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The session's buses, display servers and agents, and the authority to use them,
// as the file manager's environment names them. The extension is handed none of
// them: it reaches its host and the sync application, and no library in it should
// so much as try anything else (its sandbox refuses those sockets too). Kept are the
// variables that name no service: locale, paths, the user's folders.
constexpr std::string_view kSessionVariables[] = {
    "DISPLAY",               // X11
    "XAUTHORITY",            // the X11 cookie file
    "XAUTHLOCALHOSTNAME",    //
    "ICEAUTHORITY",          // the X session manager's cookies
    "SESSION_MANAGER",       // the X session manager's sockets
    "XDG_RUNTIME_DIR",       // where the bus, Wayland, PulseAudio, PipeWire and agents listen by default
    "AT_SPI_BUS_ADDRESS",    // the accessibility bus: it reads and drives every window
    "SSH_AUTH_SOCK",         // the SSH agent
    "SSH_AGENT_PID",         //
    "GPG_AGENT_INFO",        // the GnuPG agent
    "KRB5CCNAME",            // Kerberos tickets (a file, or the KCM socket)
    "XDG_ACTIVATION_TOKEN",  // leave to raise a window
    "DESKTOP_STARTUP_ID",    //
};
constexpr std::string_view kSessionPrefixes[] = {
    "DBUS_",           // the session and system buses' addresses, an activated service's bus
    "WAYLAND_",        // WAYLAND_DISPLAY, and WAYLAND_SOCKET (an inherited descriptor)
    "XDG_SESSION_",    // the login session's id, type, class and desktop
    "GNOME_KEYRING_",  // the keyring daemon's control socket
    "PULSE_",          // the sound server's address and cookie
    "PIPEWIRE_",       // the media server's address
};

bool isSessionVariable(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (auto variable : kSessionVariables)
    if (name == variable) return true;
  for (auto prefix : kSessionPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "unknown status";
}

}  // namespace

ExtensionProcess::~ExtensionProcess() {
  stopEndNotice();
  pid_t child;
  {
    std::lock_guard guard(lock_);
    child = ended_ ? -1 : pid_;
  }
  if (child <= 0) return;
  int status = 0;
  if (!waitForExit(std::chrono::seconds(3))) ::kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ExtensionProcess::waitForExit(std::chrono::milliseconds limit) const {
  pid_t child = pid();
  if (child <= 0) return true;
  if (!pidfd_.valid()) {
    // A kernel without pidfds: looked for, as before they existed.
    const auto giveUp = Clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == child) return true;
      if (Clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto giveUp = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int ready = poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // nothing to wait on: let waitpid say
  }
}

void ExtensionProcess::notifyEnd(std::function<void()> ended) {
  stopEndNotice();
  if (!pidfd_.valid()) return;
  stopNotice_.reset(eventfd(0, EFD_CLOEXEC));
  if (!stopNotice_.valid()) return;
  notice_ = std::thread([this, ended = std::move(ended)] {
    pthread_setname_np(pthread_self(), "extension end");
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stopNotice_.get(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[1].revents == 0) ended();
  });
}

void ExtensionProcess::stopEndNotice() {
  if (!notice_.joinable()) return;
  // A write to a valid eventfd fails only when its counter would overflow.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(stopNotice_.get(), &one, sizeof one);
  notice_.join();
  stopNotice_.reset();
}

void ExtensionProcess::launch(const Launch& launch) {
  auto bundle = NSBundle::bundleWithPath(launch.bundlePath);
  if (!bundle) throw NSException(fmt::format("{} is not a bundle", launch.bundlePath));
  std::string program = bundle->executablePath();
  if (program.empty()) throw NSException(fmt::format("{} names no executable (CFBundleExecutable)", launch.bundlePath));
  if (access(program.c_str(), X_OK) != 0)
    throw NSException(fmt::format("{} cannot be run: {}", program, strerror(errno)));

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(std::string(kExtensionHostServiceVariable) + "=") ||
        text.starts_with("MIRVANE_SYSTEM_VERSION=") || isSessionVariable(text))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back(fmt::format("{}={}", kExtensionHostServiceVariable, launch.serviceName));
  environment.push_back(fmt::format("MIRVANE_SYSTEM_VERSION={}", launch.systemVersion));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{program.data(), nullptr};

  // The extension reads nothing of the host's input and writes its lines to the
  // log, never into the host's own output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!launch.logPath.empty())
    posix_spawn_file_actions_addopen(&actions, 2, launch.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw NSException(fmt::format("{} cannot be started: {}", program, strerror(error)));
  // Its end is waited for on this descriptor; a kernel without pidfds (before 5.3)
  // leaves the host to find the end when it next calls.
  pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  std::lock_guard guard(lock_);
  pid_ = child;
}

std::optional<std::string> ExtensionProcess::reap(bool wait) {
  pid_t child;
  {
    std::lock_guard guard(lock_);
    child = ended_ ? -1 : pid_;
  }
  if (child <= 0) return std::nullopt;
  int status = 0;
  if (wait) waitForExit(std::chrono::seconds(2));
  pid_t done = waitpid(child, &status, WNOHANG);
  if (done == 0) return std::nullopt;
  std::string reason = done < 0 ? std::string("it cannot be waited for") : describeStatus(status);
  std::lock_guard guard(lock_);
  ended_ = reason;
  return reason;
}

void ExtensionProcess::kill() {
  std::lock_guard guard(lock_);
  // Once collected, the number may belong to another process.
  if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
}

// Keeps giving the old number after the end; the host logs it with the exit.
pid_t ExtensionProcess::pid() const {
  std::lock_guard guard(lock_);
  return pid_;
}

std::optional<std::string> ExtensionProcess::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

}  // namespace platform
