#pragma once
// The real mirvaned under a private MIRVANE_ROOT, and real clients of it
// (mirvanectl), for integration tests.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ReplayDevice.h"
#include "TestSupport.h"

namespace testsupport {

// The settings line that shortens the daemon's grace time of a dead client from its
// 5 s to half a second, for tests that wait for the grace timer without testing its
// length (one test checks the 5 s themselves).
inline constexpr const char* kShortGraceSettings = "disconnection-grace-seconds = 0.5\n";

// A MIRVANE_ROOT with the folders the daemon expects (var/run, tmp, etc/mirvane).
class MirvaneRoot {
 public:
  MirvaneRoot();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& relative) const { return dir_.path() / relative; }
  std::map<std::string, std::string> environment() const { return {{"MIRVANE_ROOT", path().string()}}; }

 private:
  TempDir dir_;
};

class Daemon {
 public:
  enum class Device { replay, fanotify };
  // Starts mirvaned; with the replay device, the device is made first and the
  // clone granted as `options` say.
  explicit Daemon(const MirvaneRoot& root, Device device = Device::replay, ReplayDevice::Options options = {});

  ChildProcess& process() { return *process_; }
  ReplayDevice* device() { return device_.get(); }
  std::string log() const { return process_->standardError(); }
  // Waits until the log holds `text` at least `count` times.
  bool waitForLog(const std::string& text, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Waits for "Starting daemon with name: ..." (and the clone, with the replay device).
  bool waitUntilServing();

 private:
  const MirvaneRoot& root_;
  std::unique_ptr<ReplayDevice> device_;
  std::unique_ptr<ChildProcess> process_;
};

// `mirvanectl session`: one connection, one JSON call per line.
class Session {
 public:
  explicit Session(const MirvaneRoot& root, std::optional<uid_t> user = std::nullopt);
  // Sends one line and returns the answer line ("" when none came in time).
  std::string call(const std::string& jsonLine, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a line without waiting for its answer; answer(k) reads the k-th answer.
  void send(const std::string& jsonLine);
  std::string answer(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ChildProcess& process() { return *process_; }
  // Closes standard input: the client closes its connection and exits.
  std::optional<int> finish();

 private:
  std::unique_ptr<ChildProcess> process_;
  size_t sent_ = 0;
};

std::vector<std::string> lines(const std::string& text);

}  // namespace testsupport
