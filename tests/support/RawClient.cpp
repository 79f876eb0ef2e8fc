/*
 * Speaks the daemon's wire protocol over a blocking Unix stream socket, without a thread of its
 * own. Outgoing messages are encoded into a frame and sent in one call; incoming bytes gather in
 * buffer_, from which receiveFrame cuts one frame at a time and receive decodes it. Bytes beyond
 * that frame stay in buffer_ for the next call, so a time-out loses nothing already read.
 */
#include "RawClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace wire = platform::wire;

RawClient::RawClient(const MirvaneRoot& root) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (root / "var/run/mirvane/com.quorvel.mirvane.daemon").string();
  // One byte is held back so that the zeroed last byte still ends the path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() { close(fd_); }

void RawClient::hello() {
  std::vector<std::uint8_t> frame;
  wire::encodeHello(frame);
  sendFrame(frame);
}

std::uint64_t RawClient::request(const std::string& selector, std::vector<platform::Value> arguments) {
  std::vector<std::uint8_t> frame;
  const std::uint64_t id = nextId_++;
  wire::encodeRequest(frame, id, 0, selector, arguments);
  sendFrame(frame);
  return id;
}

std::optional<std::vector<std::uint8_t>> RawClient::receiveFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= wire::kFrameHeaderSize) {
      const std::size_t whole = wire::kFrameHeaderSize + wire::readFrameLength(buffer_.data());
      if (buffer_.size() >= whole) {
        std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
        return frame;
      }
    }
    // Worked out afresh on each pass, so a frame that trickles in cannot stretch the wait. A frame
    // already in buffer_ is returned before this, even with a zero time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    const std::size_t had = buffer_.size();
    // Room is made first and cut back afterwards: with 10 bytes held and 30 received, the size
    // goes 10, 262154, 40.
    buffer_.resize(had + 256 * 1024);
    ssize_t n = recv(fd_, buffer_.data() + had, buffer_.size() - had, 0);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return std::nullopt;
  }
}

std::optional<wire::Message> RawClient::receive(std::chrono::milliseconds timeout) {
  std::optional<std::vector<std::uint8_t>> frame = receiveFrame(timeout);
  if (!frame) return std::nullopt;
  wire::Message message;
  std::string error;
  if (!wire::decodeMessage(frame->data() + wire::kFrameHeaderSize, frame->size() - wire::kFrameHeaderSize, message,
                           error))
    return std::nullopt;
  return message;
}

void RawClient::sendFrame(const std::vector<std::uint8_t>& frame) {
  // A failed assertion returns from this function only, so request still hands back its id.
  ASSERT_EQ(send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

}  // namespace testsupport
