#pragma once
// The sync application's own log, where a person looks when the program was started
// from the desktop's menu or at login and its standard error goes nowhere:
// ${XDG_STATE_HOME:-~/.local/state}/mirvane/mirvane-sync.log, every line of the
// system log besides standard error. Bounded: past kMaxBytes the file is renamed to
// mirvane-sync.log.1 (replacing the one before) and a new one begun, so that the two
// hold at most about twice that.
//
// What can go wrong? Two instances (the one that runs and one started from the menu
// that finds it running) append to the same file: lines are whole writes to a file
// opened O_APPEND, and a file already rotated by the other is not rotated again, only
// left for the current one. A link put at the log's name is not followed.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/posix/FileDescriptor.h"

namespace mirvanesync {

class LogFile {
 public:
  static constexpr std::size_t kMaxBytes = 1 << 20;

  // The folder from the environment: $XDG_STATE_HOME/mirvane when it is absolute,
  // else ~/.local/state/mirvane.
  static std::string defaultFolder();

  // Makes `folder` (the user's alone) and opens the log in it; `problem` says why
  // not when it cannot.
  LogFile(std::string folder, std::size_t maxBytes = kMaxBytes);
  bool valid() const { return file_.valid(); }
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

  // One whole line, with its newline. Any thread.
  void write(std::string_view line);

  // Every line of the system log goes to `log` from now on, besides standard error.
  static void logTo(LogFile* log);
  // A line for the log set by logTo, if any (one already written on standard error).
  static void writeToCurrent(std::string_view line);

 private:
  bool open();
  void rotate();

  std::string folder_, path_, problem_;
  std::size_t maxBytes_;
  std::mutex lock_;
  platform::FileDescriptor file_;  // guarded by lock_ once lines are written
};

}  // namespace mirvanesync
