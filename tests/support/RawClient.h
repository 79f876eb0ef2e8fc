#pragma once
// A peer of the daemon's service on a socket of its own, speaking the protocol
// itself: so that a test holds many peers without a process each, and sees the
// frames exactly as they cross the socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "platform/linux/remote/RemoteWire.h"

namespace testsupport {

class RawClient {
 public:
  explicit RawClient(const MirvaneRoot& root);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void hello();
  // Sends a request to the root object; returns its id.
  std::uint64_t request(const std::string& selector, std::vector<platform::Value> arguments);
  // The next whole frame, header included, or nullopt when none came in time or
  // the connection ended.
  std::optional<std::vector<std::uint8_t>> receiveFrame(std::chrono::milliseconds timeout);
  // The next frame, decoded; nullopt as above, or when it does not decode.
  std::optional<platform::wire::Message> receive(std::chrono::milliseconds timeout);

 private:
  void sendFrame(const std::vector<std::uint8_t>& frame);
  int fd_ = -1;
  bool connected_ = false;
  std::uint64_t nextId_ = 1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace testsupport
