/*
 * Runs the accepting end of a named service on one run loop: once the name is claimed, a readiness
 * wait leads to an accept, the kernel's account of the peer is measured against the connection
 * caps, and an endpoint is started for it. Accepting advances by one-shot steps (a wait, a posted
 * call or a retry timer) that hold the listener weakly and return to one function, which checks
 * the state before it touches the socket. The peer list ties the rest together: adopting a peer
 * adds to it, the caps count it, and forgetting a peer or closing removes from it.
 */
#include "platform/linux/remote/ServiceListener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // readlink adds no terminating NUL, so the string is built from the returned length. A failed
  // read gives an empty string, and a path over 4095 bytes would be cut.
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
  // The supplementary groups as they were at connect time, so that what the peer may
  // do can be judged with its own rights rather than its user's configured groups.
  std::vector<gid_t> groups(64);
  // When the buffer is too small the kernel fails with ERANGE and writes the size it needs into
  // `bytes`. For a peer in 100 groups, the first call (256 bytes) reports 400, the vector grows to
  // 101 entries, and the second call succeeds and is trimmed to 100.
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      credentials.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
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
    // The caller learns of a held name from the false alone; unlike Failed, it leaves no log line.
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
  // Ownership passes to asio only if this succeeds. On failure the descriptor is still claim_'s,
  // so it is closed there before the claim is released.
  socket_->assign(claim_.listener.get(), ec);
  if (ec) {
    NSLog("Cannot register the service name {}: {}", name, ec.message());
    claim_.listener.reset();
    releaseClaim(claim_);
    socket_.reset();
    return false;
  }
  claim_.listener.release();  // the asio descriptor owns it now
  rlimit files{};
  // A limit of 1024 descriptors allows 960 peers, 4096 is capped at kMaxPeers, and 100, too small
  // to spare the whole reserve, allows half, 50. Without a finite limit kMaxPeers stands.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    maxPeers_ = std::clamp<std::size_t>(
        files.rlim_cur > 2 * kDescriptorReserve ? files.rlim_cur - kDescriptorReserve : files.rlim_cur / 2, 1,
        kMaxPeers);
  spare_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  name_ = name;
  state_ = State::Listening;
  valid = true;
  registration_ = SourceRegistration(*loop_);
  armAccept();
  return true;
}

// The wait is good for one wakeup, so it must be armed again each time the backlog has been
// emptied. Errors other than cancellation go on to onAcceptable, where accept4 reports them.
void ServiceListener::armAccept() {
  socket_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->onAcceptable();
  });
}

void ServiceListener::onAcceptable() {
  // A posted call or an expired timer may already be queued when close() runs, and cancelling
  // cannot recall it; this check stops it from using the closed socket.
  if (state_ != State::Listening) return;
  // Each return from this loop leaves exactly one continuation behind: a posted call, an armed
  // wait or a timer. A path that left none would stop accepting for good.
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
    // The call was interrupted, or that peer hung up while queued; neither says anything about the
    // next one in the backlog.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      armAccept();
      return;
    }
    if ((errno == EMFILE || errno == ENFILE) && turnAwayWithoutDescriptors()) continue;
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

// Out of descriptors: the spare one is given up to accept the waiting peer and
// close it at once, so that the backlog drains instead of the loop spinning on it.
bool ServiceListener::turnAwayWithoutDescriptors() {
  if (!spare_.valid()) return false;
  spare_.reset();
  FileDescriptor peer(accept4(socket_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  spare_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!peer.valid()) return false;
  if (!std::exchange(outOfDescriptors_, true))
    NSLog("Turning peers of {} away: no descriptors are left ({} peers are connected)", name_, peers_.size());
  return true;
}

bool ServiceListener::roomFor(const PeerCredentials& peer) {
  if (peer.uid == 0) return true;
  // Connections count from the moment they are adopted, greeted or not, so silent ones use up
  // their user's share. With 63 held the next is taken; with 64 it is refused.
  const std::size_t ofUser = std::count_if(peers_.begin(), peers_.end(), [&](const std::shared_ptr<NSConnection>& c) {
    return c->peerCredentials().uid == peer.uid;
  });
  if (ofUser >= kMaxPeersPerUser) {
    if (cappedUsers_.insert(peer.uid).second)
      NSLog("Turning peers of uid {} away from {}: it holds {} connections, the most one user may", peer.uid, name_,
            kMaxPeersPerUser);
    return false;
  }
  // Root's connections count towards this total although root is not held to it, so they can leave
  // no room for others.
  if (peers_.size() >= maxPeers_) {
    if (!std::exchange(totalCapped_, true))
      NSLog("Turning peers other than root's away from {}: {} connections are open, the most it serves", name_,
            maxPeers_);
    return false;
  }
  return true;
}

void ServiceListener::adoptPeer(FileDescriptor socket) {
  PeerCredentials credentials = credentialsOf(socket.get());
  if (!roomFor(credentials)) return;  // the socket closes: the peer's lookup fails
  std::string label = fmt::format("peer pid {} (uid {})", credentials.pid, credentials.uid);
  auto endpoint = std::make_shared<Endpoint>(Endpoint::Role::Child, loop_, std::move(credentials), std::move(label));
  // Set before start, so that the endpoint can already reach its listener from anything start
  // does.
  endpoint->service = weak_from_this();
  auto connection = wrapEndpoint(endpoint);
  endpoint->start(std::move(socket));
  // An endpoint that closed during start is not stored: its entry would count against the caps
  // with no later departure to remove it.
  if (endpoint->stage() == Endpoint::Stage::Closed) return;
  peers_.push_back(std::move(connection));
}

bool ServiceListener::admit(const std::shared_ptr<NSConnection>& peer, const std::string& label) {
  if (delegate == nullptr) return true;
  // Locked for the whole call, so the service's connection outlives the delegate's use of it; it
  // is null if the owner is already gone.
  std::shared_ptr<NSConnection> service = owner_.lock();
  try {
    return delegate->makeNewConnection(peer, service);
  } catch (const std::exception& e) {
    NSLog("Refusing {}: makeNewConnection raised: {}", label, e.what());
    return false;
  }
}

void ServiceListener::forget(const Endpoint* peer) {
  // The pointer is only compared, never followed.
  std::erase_if(peers_, [&](const std::shared_ptr<NSConnection>& c) { return endpointOf(*c) == peer; });
  outOfDescriptors_ = false;
  if (peers_.size() < maxPeers_) totalCapped_ = false;
  std::erase_if(cappedUsers_, [&](uid_t uid) {
    return std::count_if(peers_.begin(), peers_.end(), [&](const std::shared_ptr<NSConnection>& c) {
             return c->peerCredentials().uid == uid;
           }) < static_cast<std::ptrdiff_t>(kMaxPeersPerUser);
  });
}

void ServiceListener::close() {
  valid = false;
  // Reached on a repeated close, as from the destructor, and on a listener that never registered,
  // which can then no longer register.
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
  // Moved out first because closing an endpoint may lead back to forget(), which erases from
  // peers_ and would invalidate a loop over it. The local list also keeps each connection alive
  // until the loop is done.
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& peer : peers) endpointOf(*peer)->close(false);
}

}  // namespace platform::remote
