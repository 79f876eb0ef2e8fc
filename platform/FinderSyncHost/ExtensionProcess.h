#pragma once
// The extension's process, as its host sees it: started from the bundle's program
// with the host's service name in its environment, its exit collected, and ended
// when the host goes. One of the three parts of FinderSyncExtensionHost (with the
// service thread and HostReceiver); hosts use the whole, not the parts.
//
// Thread rule: launch, reap and the end notice's start and stop on one thread at a
// time (the host's service thread); pid() and ended() from any thread.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/FileDescriptor.h"

namespace platform {

class ExtensionProcess {
 public:
  struct Launch {
    std::string bundlePath;
    std::string serviceName;    // the host's, as the extension looks it up
    std::string systemVersion;  // X.Y.Z, as the host reports it
    std::string logPath;        // "" for this process's standard error
  };

  ExtensionProcess() = default;
  // Ends the process if it still runs: its link is closed by then, so it leaves on
  // its own, or is killed after a grace of a few seconds.
  ~ExtensionProcess();
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  // Starts the bundle's program; raises NSException with the reason when it cannot.
  void launch(const Launch& launch);
  // Collects the exit; with `wait`, waits a little for it first. The reason it
  // ended ("exit status 0", "signal 9 (Killed)", ...) the first time it is found
  // ended, nullopt otherwise.
  std::optional<std::string> reap(bool wait);
  // Kills it at once (it did not start in time); reap() collects it.
  void kill();
  // Calls `ended` once, on a thread of its own, when the process ends (its pidfd
  // turns readable): the host learns of an end at once, without looking for it.
  // After launch; `ended` must not wait for the caller's thread.
  void notifyEnd(std::function<void()> ended);
  // Returns once no `ended` call runs or will run. The destructor calls it too.
  void stopEndNotice();

  pid_t pid() const;                         // -1 before launch
  std::optional<std::string> ended() const;  // nullopt while it runs

 private:
  // Waits up to `limit` for the process to end, on its pidfd; whether it has.
  bool waitForExit(std::chrono::milliseconds limit) const;

  mutable std::mutex lock_;
  pid_t pid_ = -1;
  std::optional<std::string> ended_;
  // Readable once the process has ended; written by launch, before any notice runs.
  FileDescriptor pidfd_;
  FileDescriptor stopNotice_;  // an eventfd that ends the notice's wait
  std::thread notice_;
};

}  // namespace platform
