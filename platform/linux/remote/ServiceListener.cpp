#include "platform/linux/remote/ServiceListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Foundation/NSLog.h"
#include "platform/linux/remote/Endpoint.h"

namespace platform::remote {

namespace {

std::string executableOf(pid_t pid) {
  if (pid <= 0) return {};
  char target[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

PeerCredentials credentialsOf(int socket) {
  PeerCredentials credentials;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    credentials.pid = cred.pid;
    credentials.executable = executableOf(cred.pid);
  }
  return credentials;
}

bool ServiceListener::registerName(const std::string& name) {
  if (state_ != State::Idle) return false;
  if (!isValidServiceName(name)) {
    NSLog("Cannot register the service name {}: not a valid name", name);
    return false;
  }
  std::string error;
  auto folder = prepareServiceFolder(geteuid(), error);
  if (!folder) {
    NSLog("Cannot register the service name {}: {}", name, error);
    return false;
  }
  switch (claimName(*folder, name, claim_, error)) {
    case ClaimResult::Held:
      return false;
    case ClaimResult::Failed:
      NSLog("Cannot register the service name {}: {}", name, error);
      return false;
    case ClaimResult::Claimed:
      break;
  }
  loop_ = NSRunLoop::currentRunLoop().sharedImpl();
  socket_.emplace(loop_->io);
  asio::error_code ec;
  socket_->assign(claim_.listener.get(), ec);
  if (ec) {
    NSLog("Cannot register the service name {}: {}", name, ec.message());
    claim_.listener.reset();
    releaseClaim(claim_);
    socket_.reset();
    return false;
  }
  claim_.listener.release();  // the asio descriptor owns it now
  name_ = name;
  state_ = State::Listening;
  valid = true;
  registration_ = SourceRegistration(*loop_);
  armAccept();
  return true;
}

void ServiceListener::armAccept() {
  socket_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->onAcceptable();
  });
}

void ServiceListener::onAcceptable() {
  if (state_ != State::Listening) return;
  for (;;) {
    FileDescriptor peer(accept4(socket_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (peer.valid()) {
      ++loop_->handledSources;
      adoptPeer(std::move(peer));
      // One peer per pass; more may wait in the backlog, and the edge that
      // announced them is spent, so look again in the next pass.
      asio::post(loop_->io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onAcceptable();
      });
      return;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      armAccept();
      return;
    }
    // Out of descriptors or memory: waiting for readiness would spin, so retry
    // after a pause; the peers wait in the backlog meanwhile.
    NSLog("Cannot accept a peer of {}: {}", name_, strerror(errno));
    acceptRetry_.emplace(loop_->io, std::chrono::milliseconds(100));
    acceptRetry_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onAcceptable();
    });
    return;
  }
}

void ServiceListener::adoptPeer(FileDescriptor socket) {
  PeerCredentials credentials = credentialsOf(socket.get());
  std::string label = fmt::format("peer pid {} (uid {})", credentials.pid, credentials.uid);
  auto endpoint = std::make_shared<Endpoint>(Endpoint::Role::Child, loop_, std::move(credentials), std::move(label));
  endpoint->service = weak_from_this();
  auto connection = wrapEndpoint(endpoint);
  endpoint->start(std::move(socket));
  if (endpoint->stage() == Endpoint::Stage::Closed) return;
  peers_.push_back(std::move(connection));
}

bool ServiceListener::admit(const std::shared_ptr<NSConnection>& peer, const std::string& label) {
  if (delegate == nullptr) return true;
  std::shared_ptr<NSConnection> service = owner_.lock();
  try {
    return delegate->makeNewConnection(peer, service);
  } catch (const std::exception& e) {
    NSLog("Refusing {}: makeNewConnection raised: {}", label, e.what());
    return false;
  }
}

void ServiceListener::forget(const Endpoint* peer) {
  std::erase_if(peers_, [&](const std::shared_ptr<NSConnection>& c) { return endpointOf(*c) == peer; });
}

void ServiceListener::close() {
  valid = false;
  if (state_ != State::Listening) {
    state_ = State::Closed;
    return;
  }
  state_ = State::Closed;
  acceptRetry_.reset();
  asio::error_code ec;
  socket_->close(ec);
  registration_.release();
  releaseClaim(claim_);
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& peer : peers) endpointOf(*peer)->close(false);
}

}  // namespace platform::remote
