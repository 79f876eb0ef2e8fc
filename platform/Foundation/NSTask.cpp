/*
 * Runs one child process per object and collects how it ended. The calls go in order: launch()
 * spawns and records the pid, waitUntilExit() reaps the child and decodes its wait status, and
 * terminationStatus() hands out the decoded number. Each raises NSException when called too early,
 * or a second time for launch(), because pid_ and exited_ are never reset.
 */
#include "platform/Foundation/NSTask.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace platform {

namespace {

// Owns the spawn attributes and file actions, released on every exit from launch().
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void NSTask::launch() {
  if (pid_ != 0) throw NSException(fmt::format("task {} was launched already", launchPath_));
  if (launchPath_.empty()) throw NSException("launch path not set");

  // posix_spawn reports a failed chdir and a failed exec with the same kind of errno;
  // these checks only exist so that the reason names the right culprit.
  if (!currentDirectoryPath_.empty()) {
    struct stat status {};
    if (::stat(currentDirectoryPath_.c_str(), &status) != 0) {
      throw NSException(
          fmt::format("working directory {} not accessible: {}", currentDirectoryPath_, std::strerror(errno)));
    }
    if (!S_ISDIR(status.st_mode)) {
      throw NSException(
          fmt::format("working directory {} not accessible: {}", currentDirectoryPath_, std::strerror(ENOTDIR)));
    }
  }
  if (::access(launchPath_.c_str(), X_OK) != 0) {
    throw NSException(fmt::format("launch path {} not accessible: {}", launchPath_, std::strerror(errno)));
  }

  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  // A signal the parent ignores would stay ignored across exec, so every signal is put back to its
  // default action.
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  // Without these flags posix_spawn disregards the mask and default set stored above.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!currentDirectoryPath_.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, currentDirectoryPath_.c_str());
  }

  // These pointers borrow the members' own buffers, so launchPath_ and arguments_ must stay
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(launchPath_.data());
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = posix_spawn(&pid, launchPath_.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno. pid_ is still 0 here, so a
  // failed launch may be tried again.
  if (error != 0) throw NSException(fmt::format("cannot launch {}: {}", launchPath_, std::strerror(error)));
  pid_ = pid;
}

void NSTask::waitUntilExit() {
  if (pid_ == 0) throw NSException("task not launched");
  if (exited_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    // A signal handler in the parent can interrupt the wait; the child is then still unreaped.
    if (errno == EINTR) continue;
    throw NSException(fmt::format("cannot wait for {} (pid {}): {}", launchPath_, pid_, std::strerror(errno)));
  }
  exited_ = true;
  signaled_ = WIFSIGNALED(status);
  // An exit with code 3 stores 3; death by SIGKILL stores 9 with signaled_ true, which tells it
  // from a plain exit code 9.
  status_ = signaled_ ? WTERMSIG(status) : WEXITSTATUS(status);
}

int NSTask::terminationStatus() const {
  if (!exited_) throw NSException(fmt::format("task {} has not been waited for", launchPath_));
  return status_;
}

}  // namespace platform
