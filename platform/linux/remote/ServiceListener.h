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
#include <string>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/linux/remote/FrameStream.h"
#include "platform/linux/remote/RemoteServiceFolder.h"

namespace platform::remote {

class Endpoint;

// Who is at the other end of a connected socket (SO_PEERCRED, and the executable
// behind the pid), read once.
PeerCredentials credentialsOf(int socket);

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

  RemoteObject* root = nullptr;               // not owned
  NSConnectionDelegate* delegate = nullptr;   // not owned
  std::atomic<bool> valid{true};

 private:
  enum class State { Idle, Listening, Closed };

  void armAccept();
  void onAcceptable();
  void adoptPeer(FileDescriptor socket);

  std::weak_ptr<NSConnection> owner_;
  State state_ = State::Idle;
  std::string name_;
  Claim claim_;
  std::shared_ptr<NSRunLoop::Impl> loop_;
  std::optional<asio::posix::stream_descriptor> socket_;
  SourceRegistration registration_;
  std::optional<asio::steady_timer> acceptRetry_;
  std::vector<std::shared_ptr<NSConnection>> peers_;  // being greeted or served
};

}  // namespace platform::remote
