#pragma once
// A child process, started with posix_spawn: program, arguments, working directory.
// The child inherits the environment and the standard streams, and starts with an
// empty signal mask and every signal at its default action.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSTask {
 public:
  NSTask() = default;
  // A task that was launched and not waited for is left running; it is not killed.
  ~NSTask() = default;
  NSTask(const NSTask&) = delete;
  NSTask& operator=(const NSTask&) = delete;

  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  const std::string& launchPath() const { return launchPath_; }
  // The arguments after the program name; the child's argv[0] is the launch path.
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // "" (the default) keeps the parent's working directory.
  void setCurrentDirectoryPath(std::string path) { currentDirectoryPath_ = std::move(path); }
  const std::string& currentDirectoryPath() const { return currentDirectoryPath_; }

  // Starts the child. Raises NSException when it cannot be started, with a reason
  // that says whether the working directory or the program was at fault and why;
  // also when the task was launched already.
  void launch();

  // Blocks until the child has exited. Returns at once if it has already been reaped.
  // Raises NSException when the task was never launched.
  void waitUntilExit();

  // The exit status, or the number of the signal that ended the child. Raises
  // NSException while the child has not been waited for.
  int terminationStatus() const;
  bool terminatedBySignal() const { return signaled_; }

  pid_t processIdentifier() const { return pid_; }

 private:
  std::string launchPath_;
  std::vector<std::string> arguments_;
  std::string currentDirectoryPath_;
  pid_t pid_ = 0;
  bool exited_ = false;
  bool signaled_ = false;
  int status_ = 0;
};

}  // namespace platform
