#pragma once
// The event device as the daemon opens, clones and reads it, for the device tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KernelRecords.h"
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

// Runs `work` in a child process (its changes are another process's, as the device
// sees them) and waits for it to exit with status 0.
inline void inChild(const std::function<void()>& work) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// For a child's work: a failed step ends the child with a status the parent sees.
inline void writeFileOrExit(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text, strlen(text)) < 0 || close(fd) != 0) _exit(10);
}

inline void must(bool ok) {
  if (!ok) _exit(11);
}

// The records of one clone under one folder; the rest of the machine's changes
// (other programs run meanwhile) are read and passed over.
class Clone {
 public:
  Clone(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  ~Clone() {
    if (fd_ >= 0) close(fd_);
  }

  // Reads until `done` holds for the records seen so far, or the time-out passes.
  bool readUntil(const std::function<bool(const std::vector<KernelRecordView>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(records_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto message = readOnce(fd_, left);
      if (!message) continue;
      if (message->empty()) return false;
      largestMessage_ = std::max(largestMessage_, message->size());
      auto records = testsupport::readKernelRecords(*message);
      EXPECT_TRUE(records) << "a message that is not whole records";
      if (!records) return false;
      for (auto& record : *records)
        if (!record.paths.empty() && record.paths[0].starts_with(folder_)) records_.push_back(std::move(record));
    }
    return true;
  }

  bool readUntilSeen(const KernelRecordView& wanted) {
    return readUntil([&](const auto& records) { return contains(records, wanted); });
  }

  static bool contains(const std::vector<KernelRecordView>& records, const KernelRecordView& wanted) {
    return std::any_of(records.begin(), records.end(), [&](const KernelRecordView& record) {
      return record.type == wanted.type && record.paths == wanted.paths;
    });
  }

  const std::vector<KernelRecordView>& records() const { return records_; }
  std::size_t largestMessage() const { return largestMessage_; }
  int fd() const { return fd_; }
  void closeNow() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string folder_;
  std::vector<KernelRecordView> records_;
  std::size_t largestMessage_ = 0;
};

inline std::string describe(const std::vector<KernelRecordView>& records) {
  std::string text;
  for (const auto& record : records) {
    text += std::to_string(record.type);
    for (const auto& path : record.paths) text += " " + path;
    text += "\n";
  }
  return text;
}

}  // namespace testsupport
