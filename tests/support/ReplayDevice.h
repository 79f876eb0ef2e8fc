#pragma once
// A replay event device for tests: <root>/dev/fsevents as a listening SOCK_SEQPACKET
// socket that accepts one client, takes its 17-byte clone request, answers it, and
// then sends whatever buffers the test gives it, one message per read of the clone.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

class ReplayDevice {
 public:
  struct Options {
    int32_t answer = 0;                    // 0 grants the clone; a positive errno value refuses it
    std::optional<std::string> rawAnswer;  // sent instead of `answer`: an answer of the wrong size
    bool closeWithoutAnswer = false;       // hang up after the clone request instead of answering
  };

  // Creates <root>/dev (if needed) and the socket, and starts accepting one client.
  explicit ReplayDevice(const std::filesystem::path& root) : ReplayDevice(root, Options{}) {}
  ReplayDevice(const std::filesystem::path& root, Options options);
  // Hangs up, stops accepting, removes the socket file and joins the thread.
  ~ReplayDevice();
  ReplayDevice(const ReplayDevice&) = delete;
  ReplayDevice& operator=(const ReplayDevice&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

  // True once a client's clone request has come and has been answered as configured.
  bool waitForClone(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The bytes of the clone request as received (empty before it came).
  std::string cloneRequest() const;

  // Sends one message once the clone is granted. False when there is no granted
  // clone within the time-out, or the client has gone.
  bool send(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Hangs up: the client's reads return 0 once it has read what was sent.
  void close();

 private:
  void serve();
  bool waitReadable(int fd);

  std::filesystem::path socketPath_;
  Options options_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable answeredChanged_;
  bool answered_ = false;
  int clientFd_ = -1;
  std::string request_;
  std::thread thread_;
};

}  // namespace testsupport
