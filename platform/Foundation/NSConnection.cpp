#include "platform/Foundation/NSConnection.h"

// First among the Asio users: it settles how Asio is configured.
#include "platform/linux/runloop/RemoteRunLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/remote/Endpoint.h"
#include "platform/linux/remote/RemoteServiceFolder.h"
#include "platform/linux/remote/ServiceListener.h"
#include "platform/posix/SystemPaths.h"

namespace platform {

// A connection is one of three things, by role: a registered service (its
// listener), a service's end of one peer, or a client's end of a service (an
// endpoint each). The roles' machinery lives in linux/remote/: ServiceListener,
// Endpoint, and the FrameStream under every endpoint.
struct NSConnection::Impl {
  std::shared_ptr<remote::ServiceListener> listener;
  std::shared_ptr<remote::Endpoint> endpoint;
};

namespace remote {

std::shared_ptr<NSConnection> wrapEndpoint(const std::shared_ptr<Endpoint>& endpoint) {
  auto impl = std::make_shared<NSConnection::Impl>();
  impl->endpoint = endpoint;
  auto connection = std::make_shared<NSConnection>(impl);
  endpoint->owner = connection;
  return connection;
}

Endpoint* endpointOf(NSConnection& connection) { return connection.impl().endpoint.get(); }

}  // namespace remote

NSConnection::NSConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NSConnection::~NSConnection() {
  if (impl_->listener) impl_->listener->close();
  if (impl_->endpoint) impl_->endpoint->close(false);
}

std::shared_ptr<NSConnection> NSConnection::connection() {
  auto impl = std::make_shared<Impl>();
  auto connection = std::make_shared<NSConnection>(impl);
  impl->listener = std::make_shared<remote::ServiceListener>(connection);
  return connection;
}

bool NSConnection::registerName(const std::string& name) {
  return impl_->listener && impl_->listener->registerName(name);
}

void NSConnection::setRootObject(RemoteObject* root) {
  if (impl_->listener) impl_->listener->root = root;
}

void NSConnection::setDelegate(NSConnectionDelegate* delegate) {
  if (impl_->listener) impl_->listener->delegate = delegate;
}

bool NSConnection::isValid() const {
  const auto& flag = impl_->listener ? impl_->listener->valid : impl_->endpoint->valid;
  return flag.load(std::memory_order_acquire);
}

void NSConnection::invalidate() {
  if (impl_->endpoint) {
    impl_->endpoint->invalidate();
    return;
  }
  remote::ServiceListener& listener = *impl_->listener;
  auto loop = listener.loop();
  if (!loop || loop->onOwnThread()) {
    listener.close();
    return;
  }
  // From another thread: invalid at once for everyone who asks; the name is
  // released, and the peers cut off, by the serving thread.
  listener.valid = false;
  asio::post(loop->io, [weak = std::weak_ptr<remote::ServiceListener>(impl_->listener), loop] {
    if (auto self = weak.lock()) {
      ++loop->handledSources;
      self->close();
    }
  });
}

void NSConnection::setReplyTimeout(double seconds) {
  if (impl_->endpoint) impl_->endpoint->replyTimeout = seconds > 0 ? seconds : 0;
}

double NSConnection::replyTimeout() const { return impl_->endpoint ? impl_->endpoint->replyTimeout : 0; }

const PeerCredentials& NSConnection::peerCredentials() const {
  static const PeerCredentials none;
  return impl_->endpoint ? impl_->endpoint->peer() : none;
}

std::shared_ptr<NSDistantObject> NSConnection::rootProxyForConnectionWithRegisteredName(const std::string& name) {
  if (!remote::isValidServiceName(name)) throw NSException(fmt::format("{} is not a valid service name", name));
  FileDescriptor socket;
  int lastError = ENOENT;
  for (const auto& folder : remote::lookupFolders(geteuid())) {
    socket = remote::connectToService(folder, name);
    if (socket.valid()) break;
    if (errno != ENOENT && errno != ECONNREFUSED) lastError = errno;
  }
  if (!socket.valid()) {
    if (lastError == ENOENT) {
      // Names live in folders below MIRVANE_ROOT: a service started with another root
      // (or none) is not seen, which is the usual reason on a terminal of one's own.
      const std::string root = mirvaneRoot();
      throw NSServiceNotRegistered(
          root.empty() ? fmt::format("No service named {} is running (a service started with MIRVANE_ROOT set is "
                                     "found only with the same MIRVANE_ROOT)",
                                     name)
                       : fmt::format("No service named {} is running under MIRVANE_ROOT={} (a service started "
                                     "with another MIRVANE_ROOT, or without one, is not found from here)",
                                     name, root));
    }
    throw NSException(fmt::format("No service named {} can be reached: {}", name, strerror(lastError)));
  }
  fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) | O_NONBLOCK);

  PeerCredentials credentials = remote::credentialsOf(socket.get());
  auto endpoint = std::make_shared<remote::Endpoint>(
      remote::Endpoint::Role::Client, NSRunLoop::currentRunLoop().sharedImpl(), std::move(credentials), name);
  auto connection = remote::wrapEndpoint(endpoint);
  endpoint->start(std::move(socket));
  endpoint->handshake(name);
  return std::make_shared<NSDistantObject>(connection, 0);
}

Value NSConnection::reference(std::shared_ptr<RemoteObject> object) {
  if (!impl_->endpoint)
    throw NSException("Objects are handed by reference over a connection to a peer, not over a service");
  return impl_->endpoint->reference(std::move(object), shared_from_this());
}

std::shared_ptr<NSDistantObject> NSConnection::proxyFromValue(const Value& value) {
  std::uint64_t id = 0;
  if (!wire::objectIdFromReference(value, id)) throw NSException("The value is not an object reference");
  return std::make_shared<NSDistantObject>(shared_from_this(), id);
}

std::shared_ptr<NSConnection> NSConnection::connectionForCurrentRequest() {
  return remote::connectionForCurrentRequest();
}

std::shared_ptr<NSDeferredAnswer> NSConnection::deferAnswerForCurrentRequest() {
  return remote::deferAnswerForCurrentRequest();
}

// ---- NSDistantObject -----------------------------------------------------------

namespace {

remote::Endpoint& endpointForCalls(NSConnection& connection) {
  remote::Endpoint* endpoint = remote::endpointOf(connection);
  if (endpoint == nullptr) throw NSException("A service connection has no remote object to call");
  return *endpoint;
}

}  // namespace

Value NSDistantObject::call(const std::string& selector, std::vector<Value> arguments) {
  return endpointForCalls(*connection_).call(objectId_, selector, arguments);
}

std::vector<std::uint8_t> NSDistantObject::callForEncodedAnswer(const std::string& selector,
                                                                std::vector<Value> arguments) {
  Value answer = endpointForCalls(*connection_).call(objectId_, selector, arguments, true);
  if (wire::encodedBytes(answer) != nullptr) return std::move(answer.get_binary());
  // An answer whose envelope took the ordinary way (an id in a signed form, say)
  // arrives built; it is spelled out again.
  return Value::to_msgpack(answer);
}

std::span<const std::uint8_t> NSDistantObject::callInPlace(const std::string& selector, std::vector<Value> arguments) {
  return endpointForCalls(*connection_).callInPlace(objectId_, selector, arguments);
}

}  // namespace platform
