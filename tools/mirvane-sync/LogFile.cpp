#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSPathUtilities.h"

namespace mirvanesync {

namespace {

std::atomic<LogFile*> current{nullptr};

void toCurrent(std::string_view line) {
  if (LogFile* log = current.load()) log->write(line);
}

// Makes each folder of `path` that is missing, for the user alone.
int makeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string LogFile::defaultFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/mirvane";
  return platform::NSHomeDirectory() + "/.local/state/mirvane";
}

LogFile::LogFile(std::string folder, std::size_t maxBytes)
    : folder_(std::move(folder)), path_(folder_ + "/mirvane-sync.log"), maxBytes_(maxBytes) {
  if (int error = makeFolders(folder_); error != 0) {
    problem_ = fmt::format("cannot make the folder {}: {}", folder_, std::strerror(error));
    return;
  }
  open();
}

bool LogFile::open() {
  file_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file_.valid()) {
    problem_ = fmt::format("cannot open {}: {}", path_, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    problem_ = fmt::format("cannot open {}: it is not a file", path_);
    file_.reset();
    return false;
  }
  return true;
}

void LogFile::rotate() {
  struct stat ours {
  }, named{};
  // Another instance may have rotated it already: the name is then a new file, and
  // ours is the old one, which is only left.
  if (fstat(file_.get(), &ours) == 0 && lstat(path_.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
      ours.st_ino == named.st_ino && rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    // Kept in its bound all the same: the lines so far go.
    [[maybe_unused]] auto emptied = ftruncate(file_.get(), 0);
    return;
  }
  open();
}

void LogFile::write(std::string_view line) {
  std::lock_guard guard(lock_);
  if (!file_.valid()) return;
  struct stat st {};
  if (fstat(file_.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) + line.size() > maxBytes_ && st.st_size > 0)
    rotate();
  if (!file_.valid()) return;
  // A full disk loses the line here, as on standard error; nothing else can be done.
  [[maybe_unused]] auto written = ::write(file_.get(), line.data(), line.size());
}

void LogFile::writeToCurrent(std::string_view line) { toCurrent(line); }

void LogFile::logTo(LogFile* log) {
  current.store(log);
  platform::NSLogSetSink(log != nullptr ? toCurrent : nullptr);
}

}  // namespace mirvanesync
