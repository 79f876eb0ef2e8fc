#include "platform/linux/remote/Endpoint.h"

#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/linux/remote/ServiceListener.h"

namespace platform::remote {

namespace {

// Weak, so that serving a request does not by itself keep the connection alive;
// connectionForCurrentRequest returns null once it is gone, or outside a request.
thread_local std::weak_ptr<NSConnection> currentRequestConnection;

// The connection whose request is being served on this thread, for the length of
// the call; calls nest when a served operation calls out and is called back.
struct RequestScope {
  explicit RequestScope(std::weak_ptr<NSConnection> connection)
      : previous(std::exchange(currentRequestConnection, std::move(connection))) {}
  ~RequestScope() { currentRequestConnection = std::move(previous); }
  std::weak_ptr<NSConnection> previous;
};

// The answer of one request, given later on the serving thread. Holds its endpoint
// weakly: a connection that ends meanwhile takes no answer.
class DeferredAnswer final : public NSDeferredAnswer {
 public:
  DeferredAnswer(std::weak_ptr<Endpoint> endpoint, std::shared_ptr<NSRunLoop::Impl> loop, std::uint64_t id,
                 std::string selector)
      : endpoint_(std::move(endpoint)), loop_(std::move(loop)), id_(id), selector_(std::move(selector)) {}
  // An answer never given would leave the connection silent for good: it is given
  // as a failure. Off the serving thread (the loop has ended) there is nobody to
  // give it to.
  ~DeferredAnswer() override {
    // This also runs at the end of serve when an operation deferred its answer but nobody kept the
    // object: the peer gets the failure and reading resumes.
    if (!done_ && loop_->onOwnThread()) finish(true, Value(), "The call ended without an answer");
  }

  void answer(Value result) override { finish(false, std::move(result), std::string()); }
  void answerSpelled(const wire::ValueSpeller& writeValue) override {
    finish(false, Value(), std::string(), &writeValue);
  }
  void raise(const std::string& reason) override { finish(true, Value(), reason); }
  void performOnServingThread(std::function<void()> work) override {
    // The handler lives in the loop's own io_context, so it never outlives `loop`.
    NSRunLoop::Impl* loop = loop_.get();
    asio::post(loop->io, [loop, work = std::move(work)] {
      ++loop->handledSources;
      work();
    });
  }
  bool isPending() const override {
    if (done_) return false;
    auto endpoint = endpoint_.lock();
    return endpoint && endpoint->stage() == Endpoint::Stage::Open;
  }
  bool done() const { return done_; }

 private:
  void finish(bool raised, Value result, std::string reason, const wire::ValueSpeller* spell = nullptr) {
    // The first answer wins: a second one, or one from another thread, is dropped without an
    // error. done_ is set before sending, so that code reached from the send finds the answer
    // given.
    if (done_ || !loop_->onOwnThread()) return;
    done_ = true;
    if (auto endpoint = endpoint_.lock()) endpoint->sendDeferredAnswer(id_, selector_, raised, result, reason, spell);
  }

  std::weak_ptr<Endpoint> endpoint_;
  std::shared_ptr<NSRunLoop::Impl> loop_;
  const std::uint64_t id_;
  const std::string selector_;
  bool done_ = false;  // the serving thread only
};

// The request being served on this thread, for deferAnswerForCurrentRequest.
struct CurrentRequest {
  Endpoint* endpoint;
  std::uint64_t id;
  const std::string& selector;
  std::shared_ptr<DeferredAnswer> deferred;
};
thread_local CurrentRequest* currentRequest = nullptr;

}  // namespace

std::shared_ptr<NSConnection> connectionForCurrentRequest() { return currentRequestConnection.lock(); }

std::shared_ptr<NSDeferredAnswer> deferAnswerForCurrentRequest() {
  CurrentRequest* current = currentRequest;
  if (current == nullptr) throw NSException("No request of a peer is being served on this thread");
  if (!current->deferred)
    current->deferred = std::make_shared<DeferredAnswer>(current->endpoint->weak_from_this(), current->endpoint->loop(),
                                                         current->id, current->selector);
  return current->deferred;
}

Endpoint::Endpoint(Role role, std::shared_ptr<NSRunLoop::Impl> loop, PeerCredentials peer, std::string label)
    : role_(role), loop_(std::move(loop)), peer_(std::move(peer)), label_(std::move(label)) {}

Endpoint::~Endpoint() { close(false); }

void Endpoint::start(FileDescriptor socket) {
  // weak_from_this needs an owning shared_ptr, which does not exist yet in the constructor; hence
  // this separate step, called once the endpoint is shared.
  stream_ = std::make_unique<FrameStream>(loop_, std::move(socket), *this, weak_from_this());
  if (!stream_->ok()) {
    stage_ = Stage::Closed;
    valid = false;
    return;
  }
  stream_->setFrameLimit(wire::kMaxGreetingFrameSize);
  if (role_ == Role::Child) armGreetingDeadline();
  stream_->continueReading();
}

void Endpoint::open() {
  stage_ = Stage::Open;
  greetingDeadline_.reset();
  stream_->setFrameLimit(wire::kMaxFrameSize);
}

void Endpoint::armGreetingDeadline() {
  greetingDeadline_.emplace(loop_->io, kGreetingTimeout);
  greetingDeadline_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    // Destroying the timer in open() or close() cancels the wait, which arrives here as an error.
    // A wait that had already expired by then gets through, and the stage test in
    // onGreetingDeadline stops it.
    if (ec) return;
    if (auto self = weak.lock()) self->onGreetingDeadline();
  });
}

void Endpoint::onGreetingDeadline() {
  if (stage_ != Stage::Handshaking) return;
  // A busy service may come to a hello that arrived in time only after the
  // deadline: that peer is not the one to drop.
  if (stream_->wholeFrameSent()) {
    armGreetingDeadline();
    return;
  }
  ++loop_->handledSources;
  NSLog("Closing the connection with {}: no greeting within {} seconds", label_, kGreetingTimeout.count());
  close(false);
}

NSException Endpoint::lost() const { return NSException(fmt::format("The connection to {} was lost", label_)); }

void Endpoint::handshake(const std::string& name) {
  if (stage_ == Stage::Closed) throw lost();
  wire::encodeHello(frame_);
  send();
  // A handler run below may release the last other reference to this endpoint. The loop ends when
  // onMessage opens the connection or something closes it, and other handlers of the same loop may
  // run meanwhile.
  auto keepAlive = shared_from_this();
  while (stage_ == Stage::Handshaking) {
    stream_->continueReading();
    loop_->runOneHandler();
  }
  if (stage_ != Stage::Open) {
    if (refused_) throw NSException(fmt::format("The service {} refused this connection", name));
    throw NSException(fmt::format("The service {} closed the connection before accepting it", name));
  }
}

void Endpoint::send() {
  if (stage_ == Stage::Closed || !stream_) {
    trimBuffer(frame_);
    return;
  }
  stream_->send(frame_);
}

// ---- receiving ----

bool Endpoint::decodeFrame(const std::uint8_t* payload, std::size_t length, wire::Message& out, std::string& error) {
  // The test passed below marks the answers whose value is to stay encoded: those of an open call
  // made with keepEncoded. While encodedReplies_ is 0 there is no such call and the lookup is
  // spared.
  if (encodedReplies_ == 0) return wire::decodeMessage(payload, length, out, error);
  return wire::decodeMessage(payload, length, out, error, [this](std::uint64_t id) {
    auto it = replies_.find(id);
    return it != replies_.end() && it->second.keepEncoded && !it->second.done;
  });
}

void Endpoint::onEnded(const std::string& reason) {
  if (!reason.empty()) NSLog("Closing the connection with {}: {}", label_, reason);
  close(true);
}

void Endpoint::fail(const std::string& reason) {
  NSLog("Closing the connection with {}: {}", label_, reason);
  close(true);
}

void Endpoint::onMessage(wire::Message& message) {
  NSAssert(loop_->onOwnThread(), "frames are handled on the thread that serves the connection");
  using wire::MessageKind;
  switch (stage_) {
    case Stage::Handshaking:
      if (role_ == Role::Child && message.kind == MessageKind::Hello) return greet(message);
      if (role_ == Role::Client && message.kind == MessageKind::Accepted) {
        open();
        return;
      }
      if (role_ == Role::Client && message.kind == MessageKind::Refused) {
        refused_ = true;
        close(false);
        return;
      }
      return fail("the greeting is out of order");
    case Stage::Open:
      if (message.kind == MessageKind::Request) return serve(message);
      if (message.kind == MessageKind::Answer || message.kind == MessageKind::Raised) {
        auto it = replies_.find(message.id);
        // The waiting call gave up after its timeout but left the entry, so that the late answer
        // is recognised here and dropped; without the entry it would count as an answer to no call
        // and end the connection.
        if (it != replies_.end() && it->second.abandoned) {
          replies_.erase(it);
          return;
        }
        if (it == replies_.end() || it->second.done) return fail(fmt::format("an answer to no call ({})", message.id));
        it->second.done = true;
        it->second.raised = message.kind == MessageKind::Raised;
        it->second.value = std::move(message.value);
        it->second.reason = std::move(message.reason);
        return;
      }
      return fail("a greeting on an established connection");
    case Stage::Closed:
      return;
  }
}

void Endpoint::greet(const wire::Message& hello) {
  if (hello.version != wire::kProtocolVersion) {
    fail(fmt::format("unsupported protocol version {}", hello.version));
    return;
  }
  auto listener = service.lock();
  if (!listener || !listener->listening()) {
    close(false);
    return;
  }
  bool accept = listener->admit(owner.lock(), label_);
  if (stage_ != Stage::Handshaking) return;  // the delegate invalidated it
  wire::encodeVerdict(frame_, accept);
  if (accept) {
    open();
    accepted_ = true;
    send();
  } else {
    // The refusal goes out first, since send drops frames once the endpoint is closed.
    send();
    close(false);
  }
}

RemoteObject* Endpoint::rootObject() const {
  // Only a service offers a root object, so a request for target 0 that reaches a client is
  // answered with a failure.
  if (role_ != Role::Child) return nullptr;
  auto listener = service.lock();
  return listener ? listener->root : nullptr;
}

void Endpoint::serve(wire::Message& request) {
  std::shared_ptr<RemoteObject> exported;
  RemoteObject* target = nullptr;
  if (request.target == 0) {
    target = rootObject();
  } else if (auto it = exports_.find(request.target); it != exports_.end()) {
    exported = it->second;  // kept alive even if the connection dies during the call
    target = exported.get();
  }
  Value result;
  std::string reason;
  bool raised = true;
  std::shared_ptr<DeferredAnswer> deferred;
  if (target == nullptr) {
    reason = request.target == 0 ? std::string("This connection has no root object")
                                 : fmt::format("No object with id {} on this connection", request.target);
  } else {
    // A request may be served inside another one, while the outer operation waits in call. Both
    // thread-local records are therefore put back afterwards, and since every exception is caught
    // below, that happens after a failure too.
    RequestScope scope(owner);
    CurrentRequest current{this, request.id, request.selector, nullptr};
    CurrentRequest* outer = std::exchange(currentRequest, &current);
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
    currentRequest = outer;
    deferred = std::move(current.deferred);
  }
  if (stage_ != Stage::Open) return;  // the peer left while the call ran
  if (deferred) {
    // A failure raised after the answer was deferred is the answer; an answer given
    // already inside the call has gone. Otherwise nothing more of this peer is read
    // until the answer comes.
    if (raised) deferred->raise(reason);
    if (!deferred->done()) {
      // sendDeferredAnswer resumes reading only when this is set, so an answer given during the
      // call itself does not resume a stream that was not paused.
      awaitingDeferred_ = true;
      stream_->pauseReading();
    }
    return;
  }
  sendAnswer(request.id, request.selector, raised, result, reason);
}

void Endpoint::sendAnswer(std::uint64_t id, const std::string& selector, bool raised, Value& result,
                          std::string& reason, const wire::ValueSpeller* spell) {
  if (!raised) {
    if (spell != nullptr) {
      wire::encodeAnswer(frame_, id, *spell);  // its writer repairs text as it spells it
    } else {
      if (wire::repairUtf8(result))
        NSLog("The answer to {} holds text that is not UTF-8; it is sent with replacement characters",
              quotedForLog(selector));
      wire::encodeAnswer(frame_, id, result);
    }
    // The size is known only after encoding. A result over the limit is turned into a failure with
    // the same id, so that the caller gets an error instead of waiting for an answer that does not
    // come.
    if (frame_.size() - wire::kFrameHeaderSize > wire::kMaxFrameSize) {
      NSLog("The answer to {} is too large to send ({} bytes)", quotedForLog(selector), frame_.size());
      trimBuffer(frame_);
      raised = true;
      reason = fmt::format("The answer to {} is too large to send", selector);
    }
  }
  if (raised) wire::encodeRaised(frame_, id, reason);
  send();
}

void Endpoint::sendDeferredAnswer(std::uint64_t id, const std::string& selector, bool raised, Value& result,
                                  std::string& reason, const wire::ValueSpeller* spell) {
  NSAssert(loop_->onOwnThread(), "a deferred answer is sent on the thread that serves its connection");
  if (stage_ != Stage::Open) return;
  auto keepAlive = shared_from_this();
  sendAnswer(id, selector, raised, result, reason, spell);
  if (awaitingDeferred_ && stage_ == Stage::Open) {
    awaitingDeferred_ = false;
    stream_->resumeReading();
  }
}

// ---- calling ----

Value Endpoint::call(std::uint64_t target, const std::string& selector, std::vector<Value>& arguments,
                     bool keepEncoded) {
  if (!loop_->onOwnThread())
    throw NSException(fmt::format("The connection to {} is used outside the thread that serves it", label_));
  if (stage_ != Stage::Open) throw lost();
  for (auto& argument : arguments) wire::repairUtf8(argument);
  std::uint64_t id = nextCallId_++;
  wire::encodeRequest(frame_, id, target, selector, arguments);
  if (frame_.size() - wire::kFrameHeaderSize > wire::kMaxFrameSize) {
    trimBuffer(frame_);
    throw NSException(fmt::format("The arguments of {} are too large to send", selector));
  }
  auto keepAlive = shared_from_this();
  Reply pending;
  pending.keepEncoded = keepEncoded;
  replies_.emplace(id, std::move(pending));
  encodedReplies_ += keepEncoded ? 1 : 0;
  struct Forget {
    std::size_t& count;
    bool counted;
    ~Forget() { count -= counted ? 1 : 0; }
  } forget{encodedReplies_, keepEncoded};
  send();
  auto deadline = replyTimeout > 0 ? std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(replyTimeout))
                                   : std::chrono::steady_clock::time_point::max();
  // The reply mode: only this loop's sockets are served (our own objects may be
  // called back meanwhile); its timers wait until the answer is in.
  bool lookedAtTheDeadline = false;
  for (;;) {
    auto it = replies_.find(id);
    if (it->second.done) {
      Reply reply = std::move(it->second);
      replies_.erase(it);
      if (reply.raised) throw NSException(reply.reason);
      return std::move(reply.value);
    }
    if (stage_ == Stage::Closed) {
      replies_.erase(it);
      throw lost();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The deadline bounds the peer, not this process: one that was stopped
      // (SIGSTOP, a debugger) past it wakes with the answer perhaps already in its
      // socket, and a wait cut short by the stop has read nothing. What has arrived
      // is read, without waiting, before the peer is given up on.
      if (!lookedAtTheDeadline) {
        lookedAtTheDeadline = true;
        stream_->continueReading();
        while (loop_->io.poll_one() > 0) {
          auto waiting = replies_.find(id);
          if (waiting->second.done || stage_ == Stage::Closed) break;
          stream_->continueReading();
        }
        if (loop_->io.stopped()) loop_->io.restart();
        continue;
      }
      it->second.abandoned = true;
      throw NSException(fmt::format("{} did not answer {} within {} seconds", label_, selector, replyTimeout));
    }
    stream_->continueReading();
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      loop_->runOneHandler();
    } else {
      loop_->runOneHandlerUntil(deadline);
    }
  }
}

// Sends and receives directly on the stream instead of running the loop, so that the value can be
// handed out undecoded. The span owns nothing: it points into the received payload or into
// inPlaceValue_, which a later call may overwrite.
std::span<const std::uint8_t> Endpoint::callInPlace(std::uint64_t target, const std::string& selector,
                                                    std::vector<Value>& arguments) {
  if (!loop_->onOwnThread())
    throw NSException(fmt::format("The connection to {} is used outside the thread that serves it", label_));
  // A call that timed out still counts as waiting until its late answer arrives, since its entry
  // stays in replies_.
  if (role_ != Role::Client || !replies_.empty())
    throw NSException(fmt::format("A blocking call to {} is made only while no other call waits", label_));
  if (stage_ != Stage::Open) throw lost();
  for (auto& argument : arguments) wire::repairUtf8(argument);
  const std::uint64_t id = nextCallId_++;
  wire::encodeRequest(frame_, id, target, selector, arguments);
  if (frame_.size() - wire::kFrameHeaderSize > wire::kMaxFrameSize) {
    trimBuffer(frame_);
    throw NSException(fmt::format("The arguments of {} are too large to send", selector));
  }
  auto keepAlive = shared_from_this();
  if (!stream_->sendBlocking(frame_)) {
    close(true);
    throw lost();
  }
  for (;;) {
    const std::uint8_t* payload = nullptr;
    std::uint32_t length = 0;
    std::string error;
    if (!stream_->receiveBlocking(payload, length, error)) {
      if (!error.empty()) NSLog("Closing the connection with {}: {}", label_, error);
      close(true);
      throw lost();
    }
    std::uint64_t answered = 0;
    std::size_t valueAt = 0, valueSize = 0;
    // The short way: the value is found by its position in the frame and not decoded. A frame that
    // scanAnswer does not take, or one with another id, falls through to the full decoding.
    if (wire::scanAnswer(payload, length, answered, valueAt, valueSize) && answered == id)
      return {payload + valueAt, valueSize};
    wire::Message message;
    if (!wire::decodeMessage(payload, length, message, error)) {
      fail(error);
      throw lost();
    }
    using wire::MessageKind;
    if ((message.kind == MessageKind::Answer || message.kind == MessageKind::Raised) && message.id == id) {
      if (message.kind == MessageKind::Raised) throw NSException(message.reason);
      // An envelope in another form than ours (an id in a signed form, say) arrives
      // built; its value is spelled out again.
      inPlaceValue_ = Value::to_msgpack(message.value);
      return {inPlaceValue_.data(), inPlaceValue_.size()};
    }
    onMessage(message);  // a request is served; anything else ends the connection
    if (stage_ != Stage::Open) throw lost();
  }
}

Value Endpoint::reference(std::shared_ptr<RemoteObject> object, const std::shared_ptr<NSConnection>& self) {
  if (!object) return Value();
  // An object sent twice keeps its first id. The raw pointer works as a key because exports_ holds
  // the object, so its address is not reused until close clears both maps.
  if (auto it = exportIds_.find(object.get()); it != exportIds_.end()) return wire::objectReference(it->second);
  std::uint64_t id = nextExportId_++;
  exportIds_.emplace(object.get(), id);
  exports_.emplace(id, std::move(object));
  // A client that has given out an object must stay reachable for the peer's requests, so the loop
  // holds its connection from the first export on an open connection until close; the flag keeps
  // it from being listed twice.
  if (role_ == Role::Client && !retained_ && stage_ == Stage::Open) {
    retained_ = true;
    loop_->retainedConnections.push_back(self);
  }
  return wire::objectReference(id);
}

// ---- ending ----

// Ends the connection at once. Only an accepted peer of a service posts a death
// notice, and only when `notify` (not for a refusal, nor when the service or the
// connection object itself goes away).
void Endpoint::close(bool notify) {
  if (stage_ == Stage::Closed) return;
  bool post = notify && role_ == Role::Child && accepted_;
  // The stage changes first: code reached by the steps below may come back into close, and then
  // returns at the top.
  stage_ = Stage::Closed;
  valid = false;
  greetingDeadline_.reset();
  if (stream_) stream_->close();
  trimBuffer(frame_);
  // Held to the end: erasing the loop's entry may drop the last other reference, and the
  // notification needs the object.
  std::shared_ptr<NSConnection> self = owner.lock();
  // The map lets go of its objects only when this function returns, with both tables already
  // empty, so a destructor that comes back here finds no half-cleared state.
  auto droppedExports = std::move(exports_);
  exports_.clear();
  exportIds_.clear();
  if (role_ == Role::Child)
    if (auto listener = service.lock()) listener->forget(this);
  if (retained_) {
    retained_ = false;
    std::erase_if(loop_->retainedConnections,
                  [&](const std::shared_ptr<NSConnection>& c) { return c.get() == self.get(); });
  }
  // Posted last, when the connection is already invalid and its tables are empty, as observers may
  // call back into it.
  if (post && self) NSNotificationCenter::defaultCenter().postNotification(NSConnectionDidDieNotification, self.get());
}

void Endpoint::invalidate() {
  if (loop_->onOwnThread()) {
    close(true);
    return;
  }
  // From another thread: invalid at once for everyone who asks; the socket is
  // closed, and the death posted, by the serving thread.
  valid = false;
  asio::post(loop_->io, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      ++self->loop_->handledSources;
      self->close(true);
    }
  });
}

}  // namespace platform::remote
