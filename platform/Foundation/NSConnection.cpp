#include "platform/Foundation/NSConnection.h"

// First among the Asio users: it settles how Asio is configured.
#include "platform/linux/runloop/RemoteRunLoop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "platform/Foundation/NSLog.h"
#include "platform/linux/remote/RemoteServiceFolder.h"
#include "platform/linux/remote/RemoteWire.h"

namespace platform {

namespace {

// Buffers that grew for one large message are given back afterwards, so that a
// single big answer does not pin its size for the life of the connection.
constexpr std::size_t kRetainedBufferSize = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

thread_local std::weak_ptr<NSConnection> currentRequestConnection;

struct RequestScope {
  explicit RequestScope(std::weak_ptr<NSConnection> connection)
      : previous(std::exchange(currentRequestConnection, std::move(connection))) {}
  ~RequestScope() { currentRequestConnection = std::move(previous); }
  std::weak_ptr<NSConnection> previous;
};

std::string executableOf(pid_t pid) {
  if (pid <= 0) return {};
  char target[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

PeerCredentials credentialsOf(int fd) {
  PeerCredentials credentials;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    credentials.pid = cred.pid;
    credentials.executable = executableOf(cred.pid);
  }
  return credentials;
}

// Bytes received but not yet taken as frames.
class InputBuffer {
 public:
  std::size_t size() const { return end_ - begin_; }
  const std::uint8_t* data() const { return data_.get() + begin_; }
  std::uint8_t* spare() { return data_.get() + end_; }
  std::size_t spareSize() const { return capacity_ - end_; }
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (capacity_ > kRetainedBufferSize) release();
    }
  }
  // Room for at least `want` more bytes.
  void reserve(std::size_t want) {
    if (spareSize() >= want) return;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
      if (spareSize() >= want) return;
    }
    std::size_t capacity = std::max(capacity_ * 2, end_ + want);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  void release() {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

void trim(std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (buffer.capacity() > kRetainedBufferSize) buffer.shrink_to_fit();
}

}  // namespace

struct NSConnection::Impl : std::enable_shared_from_this<NSConnection::Impl> {
  // Service: a registered name that accepts peers. Child: the service's end of one
  // peer. Client: this side's end of a looked-up service.
  enum class Role { Service, Child, Client };
  enum class Stage { Idle, Listening, Handshaking, Open, Closed };

  struct Reply {
    bool keepEncoded = false;  // the caller reads the value's MessagePack bytes itself
    bool done = false;
    bool raised = false;
    Value value;
    std::string reason;
  };

  explicit Impl(Role r) : role(r) {}
  ~Impl() {
    if (role == Role::Service)
      closeService();
    else
      close(false);
  }

  // ---- common ----
  std::shared_ptr<NSRunLoop::Impl> loop;  // first: the descriptors below need its io_context
  Role role;
  Stage stage = Stage::Idle;
  std::atomic<bool> valid{true};
  std::weak_ptr<NSConnection> owner;
  std::string label;  // who is at the other end, for messages
  PeerCredentials peer;
  std::optional<asio::posix::stream_descriptor> socket;

  // ---- service ----
  std::string serviceName;
  remote::Claim claim;
  RemoteObject* root = nullptr;
  NSConnectionDelegate* delegate = nullptr;
  std::vector<std::shared_ptr<NSConnection>> children;  // peers being greeted or served
  std::optional<asio::steady_timer> acceptRetry;

  // ---- child ----
  std::weak_ptr<Impl> parent;
  bool accepted = false;

  // ---- client ----
  bool refused = false;
  bool retained = false;

  // ---- stream ----
  InputBuffer in;
  bool readArmed = false;  // a wait or a posted continuation will call onReadable
  bool hungUp = false;
  std::string hangUpReason;
  bool closePending = false;  // ended on our side; the next onReadable closes
  std::vector<std::uint8_t> out;
  std::size_t outOffset = 0;
  bool writeArmed = false;
  std::vector<std::uint8_t> frame;  // scratch for one outgoing frame
  std::uint64_t nextCallId = 1;
  std::unordered_map<std::uint64_t, Reply> replies;
  std::size_t encodedReplies = 0;  // replies awaited with keepEncoded
  std::unordered_map<std::uint64_t, std::shared_ptr<RemoteObject>> exports;
  std::unordered_map<const RemoteObject*, std::uint64_t> exportIds;
  std::uint64_t nextExportId = 1;

  static std::shared_ptr<NSConnection> wrap(const std::shared_ptr<Impl>& impl) {
    auto connection = std::make_shared<NSConnection>(impl);
    impl->owner = connection;
    return connection;
  }

  NSException lost() const { return NSException(fmt::format("The connection to {} was lost", label)); }

  void adoptStream(int fd) {
    socket.emplace(loop->io);
    asio::error_code ec;
    socket->assign(fd, ec);
    if (ec) {
      ::close(fd);
      socket.reset();
      stage = Stage::Closed;
      valid = false;
      return;
    }
    ++loop->sources;
    stage = Stage::Handshaking;
  }

  // ---- service side ----

  bool registerName(const std::string& name) {
    if (role != Role::Service || stage != Stage::Idle) return false;
    if (!remote::isValidServiceName(name)) {
      NSLog("Cannot register the service name {}: not a valid name", name);
      return false;
    }
    std::string error;
    auto folder = remote::prepareServiceFolder(geteuid(), error);
    if (!folder) {
      NSLog("Cannot register the service name {}: {}", name, error);
      return false;
    }
    switch (remote::claimName(*folder, name, claim, error)) {
      case remote::ClaimResult::Held:
        return false;
      case remote::ClaimResult::Failed:
        NSLog("Cannot register the service name {}: {}", name, error);
        return false;
      case remote::ClaimResult::Claimed:
        break;
    }
    loop = NSRunLoop::currentRunLoop().sharedImpl();
    socket.emplace(loop->io);
    asio::error_code ec;
    socket->assign(claim.listenFd, ec);
    if (ec) {
      NSLog("Cannot register the service name {}: {}", name, ec.message());
      ::close(claim.listenFd);
      remote::releaseClaim(claim);
      socket.reset();
      return false;
    }
    serviceName = name;
    label = name;
    stage = Stage::Listening;
    valid = true;
    ++loop->sources;
    armAccept();
    return true;
  }

  void armAccept() {
    socket->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->onAcceptable();
    });
  }

  void onAcceptable() {
    if (stage != Stage::Listening) return;
    for (;;) {
      int fd = accept4(socket->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ++loop->handledSources;
        adoptPeer(fd);
        // One peer per pass; more may wait in the backlog, and the edge that
        // announced them is spent, so look again in the next pass.
        asio::post(loop->io, [weak = weak_from_this()] {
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
      NSLog("Cannot accept a peer of {}: {}", serviceName, strerror(errno));
      acceptRetry.emplace(loop->io, std::chrono::milliseconds(100));
      acceptRetry->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onAcceptable();
      });
      return;
    }
  }

  void adoptPeer(int fd) {
    auto child = std::make_shared<Impl>(Role::Child);
    child->loop = loop;
    child->parent = weak_from_this();
    child->peer = credentialsOf(fd);
    child->label = fmt::format("peer pid {} (uid {})", child->peer.pid, child->peer.uid);
    child->adoptStream(fd);
    if (child->stage == Stage::Closed) return;
    children.push_back(wrap(child));
    child->continueReading();
  }

  void forgetChild(const Impl* child) {
    std::erase_if(children, [&](const std::shared_ptr<NSConnection>& c) { return c->impl_.get() == child; });
  }

  RemoteObject* rootObject() const {
    if (role != Role::Child) return root;
    auto service = parent.lock();
    return service ? service->root : nullptr;
  }

  // The service ends: its name is released and its peers are cut off. Those
  // peers get no death notices: nothing is served any more to act on them.
  void closeService() {
    valid = false;
    if (stage != Stage::Listening) {
      stage = Stage::Closed;
      return;
    }
    stage = Stage::Closed;
    acceptRetry.reset();
    asio::error_code ec;
    socket->close(ec);
    --loop->sources;
    remote::releaseClaim(claim);
    auto peers = std::move(children);
    children.clear();
    for (auto& child : peers) child->impl_->close(false);
  }

  void greet(const wire::Message& hello) {
    if (hello.version != wire::kProtocolVersion) {
      fail(fmt::format("unsupported protocol version {}", hello.version));
      return;
    }
    auto service = parent.lock();
    if (!service || service->stage != Stage::Listening) {
      close(false);
      return;
    }
    bool accept = true;
    if (service->delegate != nullptr) {
      std::shared_ptr<NSConnection> self = owner.lock();
      std::shared_ptr<NSConnection> serviceConnection = service->owner.lock();
      try {
        accept = service->delegate->makeNewConnection(self, serviceConnection);
      } catch (const std::exception& e) {
        NSLog("Refusing {}: makeNewConnection raised: {}", label, e.what());
        accept = false;
      }
    }
    if (stage != Stage::Handshaking) return;  // the delegate invalidated it
    wire::encodeVerdict(frame, accept);
    if (accept) {
      stage = Stage::Open;
      accepted = true;
      sendFrame();
    } else {
      sendFrame();
      close(false);
    }
  }

  // ---- reading ----

  enum class Peek { Incomplete, Complete, Oversized };

  Peek peek(std::uint32_t& length) const {
    if (in.size() < wire::kFrameHeaderSize) return Peek::Incomplete;
    length = wire::readFrameLength(in.data());
    if (length > wire::kMaxFrameSize) return Peek::Oversized;
    return in.size() - wire::kFrameHeaderSize >= length ? Peek::Complete : Peek::Incomplete;
  }

  // Reads what the socket has. false when it would block (nothing more now).
  bool receive() {
    // Room grows with what has arrived, not with what a frame header announces:
    // a peer that announces a large frame and sends little holds little memory.
    std::uint32_t length = 0;
    std::size_t want = kReadChunk;
    if (peek(length) == Peek::Incomplete && in.size() >= wire::kFrameHeaderSize)
      want = std::clamp(wire::kFrameHeaderSize + length - in.size(), kReadChunk, std::max(kReadChunk, in.size()));
    in.reserve(want);
    for (;;) {
      ssize_t n = ::recv(socket->native_handle(), in.spare(), in.spareSize(), MSG_DONTWAIT);
      if (n > 0) {
        in.commit(static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        hungUp = true;
        if (in.size() > 0) hangUpReason = "the peer closed the connection in the middle of a frame";
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      hungUp = true;
      if (errno != ECONNRESET) hangUpReason = strerror(errno);
      return true;
    }
  }

  void postReadable() {
    readArmed = true;
    asio::post(loop->io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onReadable();
    });
  }

  // Makes sure that onReadable will run when there is something to handle: a
  // buffered frame or a hang-up (posted, to be handled in a pass of its own), or
  // more bytes (a wait, armed only after the socket said EAGAIN: the reactor is
  // edge-triggered, so a wait armed over unread bytes would never complete).
  void continueReading() {
    if (readArmed || stage == Stage::Closed || !socket) return;
    for (;;) {
      std::uint32_t length = 0;
      if (closePending || hungUp || peek(length) != Peek::Incomplete) {
        postReadable();
        return;
      }
      if (!receive()) {
        readArmed = true;
        socket->async_wait(asio::posix::descriptor_base::wait_read,
                           [weak = weak_from_this()](const asio::error_code& ec) {
                             if (ec == asio::error::operation_aborted) return;
                             if (auto self = weak.lock()) self->onReadable();
                           });
        return;
      }
    }
  }

  // One input source: a frame, a hang-up, or nothing yet (more bytes needed).
  void onReadable() {
    readArmed = false;
    if (stage == Stage::Closed) return;
    auto keepAlive = shared_from_this();
    for (;;) {
      if (closePending) {
        ++loop->handledSources;
        close(true);
        return;
      }
      std::uint32_t length = 0;
      Peek state = peek(length);
      if (state == Peek::Oversized) {
        ++loop->handledSources;
        fail(fmt::format("a frame announces {} bytes, more than the limit of {}", length, wire::kMaxFrameSize));
        return;
      }
      if (state == Peek::Complete) {
        ++loop->handledSources;
        wire::Message message;
        std::string error;
        bool decoded =
            encodedReplies == 0
                ? wire::decodeMessage(in.data() + wire::kFrameHeaderSize, length, message, error)
                : wire::decodeMessage(in.data() + wire::kFrameHeaderSize, length, message, error,
                                      [this](std::uint64_t id) {
                                        auto it = replies.find(id);
                                        return it != replies.end() && it->second.keepEncoded && !it->second.done;
                                      });
        // Taken out of the buffer before it is acted on: serving it may wait for
        // an answer on this same connection and read further frames meanwhile.
        in.consume(wire::kFrameHeaderSize + length);
        if (!decoded) {
          fail(error);
          return;
        }
        dispatch(message);
        continueReading();
        return;
      }
      if (hungUp) {
        ++loop->handledSources;
        if (!hangUpReason.empty()) NSLog("Closing the connection with {}: {}", label, hangUpReason);
        close(true);
        return;
      }
      if (!receive()) {
        continueReading();
        return;
      }
    }
  }

  void dispatch(wire::Message& message) {
    using wire::MessageKind;
    switch (stage) {
      case Stage::Handshaking:
        if (role == Role::Child && message.kind == MessageKind::Hello) return greet(message);
        if (role == Role::Client && message.kind == MessageKind::Accepted) {
          stage = Stage::Open;
          return;
        }
        if (role == Role::Client && message.kind == MessageKind::Refused) {
          refused = true;
          close(false);
          return;
        }
        return fail("the greeting is out of order");
      case Stage::Open:
        if (message.kind == MessageKind::Request) return serve(message);
        if (message.kind == MessageKind::Answer || message.kind == MessageKind::Raised) {
          auto it = replies.find(message.id);
          if (it == replies.end() || it->second.done) return fail(fmt::format("an answer to no call ({})", message.id));
          it->second.done = true;
          it->second.raised = message.kind == MessageKind::Raised;
          it->second.value = std::move(message.value);
          it->second.reason = std::move(message.reason);
          return;
        }
        return fail("a greeting on an established connection");
      default:
        return;
    }
  }

  void serve(wire::Message& request) {
    std::shared_ptr<RemoteObject> exported;
    RemoteObject* target = nullptr;
    if (request.target == 0) {
      target = rootObject();
    } else if (auto it = exports.find(request.target); it != exports.end()) {
      exported = it->second;  // kept alive even if the connection dies during the call
      target = exported.get();
    }
    Value result;
    std::string reason;
    bool raised = true;
    if (target == nullptr) {
      reason = request.target == 0 ? std::string("This connection has no root object")
                                   : fmt::format("No object with id {} on this connection", request.target);
    } else {
      RequestScope scope(owner);
      try {
        result = target->performSelector(request.selector, request.arguments);
        raised = false;
      } catch (const NSException& e) {
        reason = e.reason();
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
        reason = "Unknown failure in " + request.selector;
      }
    }
    if (stage != Stage::Open) return;  // the peer left while the call ran
    if (!raised) {
      if (wire::repairUtf8(result))
        NSLog("The answer to {} holds text that is not UTF-8; it is sent with replacement characters",
              request.selector);
      wire::encodeAnswer(frame, request.id, result);
      if (frame.size() - wire::kFrameHeaderSize > wire::kMaxFrameSize) {
        NSLog("The answer to {} is too large to send ({} bytes)", request.selector, frame.size());
        trim(frame);
        raised = true;
        reason = fmt::format("The answer to {} is too large to send", request.selector);
      }
    }
    if (raised) wire::encodeRaised(frame, request.id, reason);
    sendFrame();
  }

  // ---- writing ----

  // Sends the frame in `frame` (or queues what the socket does not take now).
  bool sendFrame() {
    if (stage == Stage::Closed || closePending || !socket) {
      trim(frame);
      return false;
    }
    const std::uint8_t* data = frame.data();
    std::size_t size = frame.size();
    if (out.size() == outOffset) {
      ssize_t n = sendSome(data, size);
      if (n < 0) {
        trim(frame);
        endSoon(std::string());
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    if (size > 0) {
      if (out.size() - outOffset + size > wire::kMaxQueuedOutput) {
        trim(frame);
        endSoon(fmt::format("more than {} bytes of messages wait unread", wire::kMaxQueuedOutput));
        return false;
      }
      out.insert(out.end(), data, data + size);
      armWrite();
    }
    trim(frame);
    return true;
  }

  // Bytes written, 0 when the socket is full, -1 when the peer is gone.
  ssize_t sendSome(const std::uint8_t* data, std::size_t size) {
    for (;;) {
      ssize_t n = ::send(socket->native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  void armWrite() {
    if (writeArmed) return;
    writeArmed = true;
    socket->async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this()](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->onWritable();
    });
  }

  void onWritable() {
    writeArmed = false;
    if (stage == Stage::Closed || closePending) return;
    while (outOffset < out.size()) {
      ssize_t n = sendSome(out.data() + outOffset, out.size() - outOffset);
      if (n < 0) {
        endSoon(std::string());
        return;
      }
      if (n == 0) {
        armWrite();
        return;
      }
      outOffset += static_cast<std::size_t>(n);
    }
    trim(out);
    outOffset = 0;
  }

  // The connection cannot go on (the peer is gone, or it does not read): stop
  // talking now, and close in a pass of its own, like any other hang-up.
  void endSoon(const std::string& reason) {
    if (closePending || stage == Stage::Closed) return;
    if (!reason.empty()) NSLog("Closing the connection with {}: {}", label, reason);
    closePending = true;
    ::shutdown(socket->native_handle(), SHUT_RDWR);
    trim(out);
    outOffset = 0;
    if (!readArmed) postReadable();
  }

  // ---- ending ----

  void fail(const std::string& reason) {
    NSLog("Closing the connection with {}: {}", label, reason);
    close(true);
  }

  // Ends the connection at once. Only an accepted peer of a service posts a death
  // notice, and only when `notify` (not for a refusal, nor when the service or the
  // connection object itself goes away).
  void close(bool notify) {
    if (stage == Stage::Closed) return;
    bool post = notify && role == Role::Child && accepted;
    stage = Stage::Closed;
    valid = false;
    if (socket) {
      asio::error_code ec;
      socket->close(ec);
      --loop->sources;
    }
    in.release();
    trim(out);
    outOffset = 0;
    std::shared_ptr<NSConnection> self = owner.lock();
    auto droppedExports = std::move(exports);
    exports.clear();
    exportIds.clear();
    if (role == Role::Child)
      if (auto service = parent.lock()) service->forgetChild(this);
    if (retained) {
      retained = false;
      std::erase_if(loop->retainedConnections, [&](const std::shared_ptr<NSConnection>& c) { return c.get() == self.get(); });
    }
    if (post && self) NSNotificationCenter::defaultCenter().postNotification(NSConnectionDidDieNotification, self.get());
  }

  void invalidateHere() {
    if (role == Role::Service)
      closeService();
    else
      close(true);
  }

  // ---- calling ----

  Value call(std::uint64_t target, const std::string& selector, std::vector<Value>& arguments,
             bool keepEncoded = false) {
    if (!loop || !loop->onOwnThread())
      throw NSException(fmt::format("The connection to {} is used outside the thread that serves it", label));
    if (stage != Stage::Open) throw lost();
    for (auto& argument : arguments) wire::repairUtf8(argument);
    std::uint64_t id = nextCallId++;
    wire::encodeRequest(frame, id, target, selector, arguments);
    if (frame.size() - wire::kFrameHeaderSize > wire::kMaxFrameSize) {
      trim(frame);
      throw NSException(fmt::format("The arguments of {} are too large to send", selector));
    }
    auto keepAlive = shared_from_this();
    Reply pending;
    pending.keepEncoded = keepEncoded;
    replies.emplace(id, std::move(pending));
    encodedReplies += keepEncoded ? 1 : 0;
    struct Forget {
      std::size_t& count;
      bool counted;
      ~Forget() { count -= counted ? 1 : 0; }
    } forget{encodedReplies, keepEncoded};
    sendFrame();
    // The reply mode: only this loop's sockets are served (our own objects may be
    // called back meanwhile); its timers wait until the answer is in.
    for (;;) {
      auto it = replies.find(id);
      if (it->second.done) {
        Reply reply = std::move(it->second);
        replies.erase(it);
        if (reply.raised) throw NSException(reply.reason);
        return std::move(reply.value);
      }
      if (stage == Stage::Closed) {
        replies.erase(it);
        throw lost();
      }
      continueReading();
      loop->runOneHandler();
    }
  }
};

// ---- NSConnection --------------------------------------------------------------

NSConnection::NSConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NSConnection::~NSConnection() {
  if (impl_->role == Impl::Role::Service)
    impl_->closeService();
  else
    impl_->close(false);
}

std::shared_ptr<NSConnection> NSConnection::connection() {
  return Impl::wrap(std::make_shared<Impl>(Impl::Role::Service));
}

bool NSConnection::registerName(const std::string& name) { return impl_->registerName(name); }

void NSConnection::setRootObject(RemoteObject* root) { impl_->root = root; }

void NSConnection::setDelegate(NSConnectionDelegate* delegate) { impl_->delegate = delegate; }

bool NSConnection::isValid() const { return impl_->valid.load(std::memory_order_acquire); }

void NSConnection::invalidate() {
  Impl& impl = *impl_;
  if (!impl.loop) {
    impl.valid = false;
    impl.stage = Impl::Stage::Closed;
    return;
  }
  if (impl.loop->onOwnThread()) {
    impl.invalidateHere();
    return;
  }
  // From another thread: invalid at once for everyone who asks; the socket is
  // closed, and the death posted, by the serving thread.
  impl.valid = false;
  asio::post(impl.loop->io, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) {
      ++self->loop->handledSources;
      self->invalidateHere();
    }
  });
}

const PeerCredentials& NSConnection::peerCredentials() const { return impl_->peer; }

std::shared_ptr<NSDistantObject> NSConnection::rootProxyForConnectionWithRegisteredName(const std::string& name) {
  if (!remote::isValidServiceName(name)) throw NSException(fmt::format("{} is not a valid service name", name));
  int fd = -1;
  int lastError = ENOENT;
  for (const auto& folder : remote::lookupFolders(geteuid())) {
    fd = remote::connectToService(folder, name);
    if (fd >= 0) break;
    if (errno != ENOENT && errno != ECONNREFUSED) lastError = errno;
  }
  if (fd < 0) {
    if (lastError == ENOENT) throw NSException(fmt::format("No service named {} is running", name));
    throw NSException(fmt::format("No service named {} can be reached: {}", name, strerror(lastError)));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto impl = std::make_shared<Impl>(Impl::Role::Client);
  impl->loop = NSRunLoop::currentRunLoop().sharedImpl();
  impl->label = name;
  impl->peer = credentialsOf(fd);
  impl->adoptStream(fd);
  auto connection = Impl::wrap(impl);
  if (impl->stage == Impl::Stage::Closed) throw impl->lost();
  wire::encodeHello(impl->frame);
  impl->sendFrame();
  while (impl->stage == Impl::Stage::Handshaking) {
    impl->continueReading();
    impl->loop->runOneHandler();
  }
  if (impl->stage != Impl::Stage::Open) {
    if (impl->refused) throw NSException(fmt::format("The service {} refused this connection", name));
    throw NSException(fmt::format("The service {} closed the connection before accepting it", name));
  }
  return std::make_shared<NSDistantObject>(connection, 0);
}

Value NSConnection::reference(std::shared_ptr<RemoteObject> object) {
  Impl& impl = *impl_;
  if (!object) return Value();
  if (impl.role == Impl::Role::Service)
    throw NSException("Objects are handed by reference over a connection to a peer, not over a service");
  if (auto it = impl.exportIds.find(object.get()); it != impl.exportIds.end()) return wire::objectReference(it->second);
  std::uint64_t id = impl.nextExportId++;
  impl.exportIds.emplace(object.get(), id);
  impl.exports.emplace(id, std::move(object));
  if (impl.role == Impl::Role::Client && !impl.retained && impl.stage == Impl::Stage::Open) {
    impl.retained = true;
    impl.loop->retainedConnections.push_back(shared_from_this());
  }
  return wire::objectReference(id);
}

std::shared_ptr<NSDistantObject> NSConnection::proxyFromValue(const Value& value) {
  std::uint64_t id = 0;
  if (!wire::objectIdFromReference(value, id)) throw NSException("The value is not an object reference");
  return std::make_shared<NSDistantObject>(shared_from_this(), id);
}

std::shared_ptr<NSConnection> NSConnection::connectionForCurrentRequest() { return currentRequestConnection.lock(); }

// ---- NSDistantObject -----------------------------------------------------------

Value NSDistantObject::call(const std::string& selector, std::vector<Value> arguments) {
  return connection_->impl().call(objectId_, selector, arguments);
}

std::vector<std::uint8_t> NSDistantObject::callForEncodedAnswer(const std::string& selector,
                                                                std::vector<Value> arguments) {
  Value answer = connection_->impl().call(objectId_, selector, arguments, true);
  if (wire::encodedBytes(answer) != nullptr) return std::move(answer.get_binary());
  // An answer whose envelope took the ordinary way (an id in a signed form, say)
  // arrives built; it is spelled out again.
  return Value::to_msgpack(answer);
}

}  // namespace platform
