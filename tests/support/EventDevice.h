#pragma once
// The event device as the daemon opens, clones and reads it, for the device tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "platform/fsevents/fsevents.h"

namespace testsupport {

constexpr std::size_t kReadSize = 131072;
using Selection = std::array<int8_t, 9>;
constexpr Selection kDaemonSelection{1, 1, 1, 1, 1, 1, 0, 1, 0};

// Points MIRVANE_ROOT at a folder for the test's duration.
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::filesystem::path& root) { setenv("MIRVANE_ROOT", root.c_str(), 1); }
  ~ScopedRoot() { unsetenv("MIRVANE_ROOT"); }
};

// Opens and clones the device as the daemon does: the device descriptor is closed
// right after the clone. Returns the clone, or -1 with errno.
inline int openAndClone(Selection selection = kDaemonSelection, int32_t numEvents = 9) {
  int device = platform::fsevents_open(O_RDONLY);
  if (device < 0) return -1;
  int32_t clone = -1;
  fsevent_clone_args args{selection.data(), numEvents, 4096, &clone};
  int result = platform::fsevents_ioctl(device, FSEVENTS_CLONE, &args);
  int saved = errno;
  close(device);
  errno = saved;
  return result == 0 ? clone : -1;
}

// One read of the clone, waiting at most `timeout` for it: nullopt on time-out.
inline std::optional<std::string> readOnce(int fd, std::chrono::milliseconds timeout) {
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::nullopt;
  std::string buffer(kReadSize, '\0');
  ssize_t got = platform::fsevents_read(fd, buffer.data(), buffer.size());
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

// Waits until thread `tid` of this process sleeps (here: blocked in its read).
inline bool waitUntilBlocked(pid_t tid) {
  std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return testsupport::waitFor([&] {
    std::string stat = testsupport::readFile(statPath);
    auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
  });
}

}  // namespace testsupport
