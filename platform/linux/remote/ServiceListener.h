#pragma once
// Private to the platform library: the listening end of a registered service name.
//
// States:  Idle ──registerName()──▶ Listening ──close()──▶ Closed
//
// While Listening it claims the name (an flock beside the socket, held until
// close), accepts one peer per run-loop pass, reads the peer's credentials once at
// accept, and keeps the peer's connection until that peer goes away. A peer is
// admitted (the delegate's makeNewConnection:sender:) when its hello arrives,
// before anything of it is served.
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/linux/remote/FrameStream.h"
#include "platform/linux/remote/RemoteServiceFolder.h"

namespace platform::remote {

class Endpoint;

// Who is at the other end of a connected socket (SO_PEERCRED, SO_PEERGROUPS, and
// the executable behind the pid), read once.
PeerCredentials credentialsOf(int socket);

// Peers one user other than root may hold at once, and all peers together. Root's
// peers are never turned away by either cap, and a few descriptors are always kept
// in reserve, so that accepting neither fails for root nor spins when others have
// taken every descriptor they may.
inline constexpr std::size_t kMaxPeersPerUser = 64;
inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kDescriptorReserve = 64;

class ServiceListener : public std::enable_shared_from_this<ServiceListener> {
 public:
  explicit ServiceListener(std::weak_ptr<NSConnection> owner) : owner_(std::move(owner)) {}
  ~ServiceListener() { close(); }

  // Claims the name and listens on the calling thread's run loop.
  bool registerName(const std::string& name);

  // The service ends: its name is released and its peers are cut off. Those peers
  // get no death notices: nothing is served any more to act on them.
  void close();

  bool listening() const { return state_ == State::Listening; }
  const std::string& name() const { return name_; }
  // The loop it listens on; null before registerName.
  const std::shared_ptr<NSRunLoop::Impl>& loop() const { return loop_; }

  // The peer check, asked when a peer's hello arrives. A delegate that raises
  // refuses the peer.
  bool admit(const std::shared_ptr<NSConnection>& peer, const std::string& label);
  void forget(const Endpoint* peer);

  RemoteObject* root = nullptr;              // not owned
  NSConnectionDelegate* delegate = nullptr;  // not owned
  std::atomic<bool> valid{true};

 private:
  enum class State { Idle, Listening, Closed };

  void armAccept();
  void onAcceptable();
  void adoptPeer(FileDescriptor socket);
  bool roomFor(const PeerCredentials& peer);
  bool turnAwayWithoutDescriptors();

  std::weak_ptr<NSConnection> owner_;
  State state_ = State::Idle;
  std::string name_;
  Claim claim_;
  std::shared_ptr<NSRunLoop::Impl> loop_;
  std::optional<asio::posix::stream_descriptor> socket_;
  SourceRegistration registration_;
  std::optional<asio::steady_timer> acceptRetry_;
  std::vector<std::shared_ptr<NSConnection>> peers_;  // being greeted or served
  std::size_t maxPeers_ = kMaxPeers;
  // Each cap is logged once when it is reached, and again only after it was left.
  std::set<uid_t> cappedUsers_;
  bool totalCapped_ = false;
  bool outOfDescriptors_ = false;
  FileDescriptor spare_;  // given up for a moment to turn a peer away when none is left
};

}  // namespace platform::remote
