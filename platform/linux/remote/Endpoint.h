#pragma once
// Private to the platform library: one end of an established link between two
// processes, either a service's end of one peer (Child) or a client's end of a
// looked-up service (Client). Calls, answers, exported objects, serving.
//
// Stages:
//
//   Handshaking ──hello accepted──▶ Open ──peer gone, bad frame, invalidate──▶ Closed
//        │                                                                       ▲
//        └──refused, or the service went away──────────────────────────────────┘
//
// A Child that closes after it was accepted posts NSConnectionDidDieNotification
// (with its NSConnection as object) on the serving thread, unless the close comes
// from the service ending or the connection object being destroyed.
//
// What can go wrong? A call made on an endpoint waits for its answer by running
// the loop's handlers one at a time, and those handlers may serve requests that
// arrive meanwhile, on this endpoint or any other of the thread. A served request
// can therefore invalidate the very endpoint whose call is waiting, destroy the
// last NSConnection that refers to it, or make a further call of its own. So:
// every handler holds the endpoint alive while it runs (the stream's guard), a
// waiting call holds it too and looks at the stage after every handler, and an
// answer that arrives for a call no longer waited for ends the connection rather
// than being taken for another call's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/linux/remote/FrameStream.h"

namespace platform::remote {

class ServiceListener;

// A peer of a service that has not sent its whole hello this long after it
// connected is dropped: until then it costs a descriptor and nothing else.
inline constexpr std::chrono::seconds kGreetingTimeout{5};

class Endpoint : public FrameStream::Events, public std::enable_shared_from_this<Endpoint> {
 public:
  enum class Role { Child, Client };
  enum class Stage { Handshaking, Open, Closed };

  Endpoint(Role role, std::shared_ptr<NSRunLoop::Impl> loop, PeerCredentials peer, std::string label);
  ~Endpoint() override;

  // Takes the connected socket and starts reading. Closed when the socket cannot
  // be put on the run loop.
  void start(FileDescriptor socket);

  // Client: sends the hello and runs the loop until the service answers it.
  // Raises NSException when the service refuses or goes away.
  void handshake(const std::string& name);

  // A synchronous call; the loop's thread only. Raises NSException with the remote
  // reason, or when the connection is lost.
  Value call(std::uint64_t target, const std::string& selector, std::vector<Value>& arguments,
             bool keepEncoded = false);

  // The same call in plain blocking system calls, the loop left alone: for a Client
  // with no calls of its own waiting. The answer's value is read in place: its
  // MessagePack bytes, valid until the connection is next used. A request the peer
  // makes meanwhile is served as the loop would serve it.
  std::span<const std::uint8_t> callInPlace(std::uint64_t target, const std::string& selector,
                                            std::vector<Value>& arguments);

  Value reference(std::shared_ptr<RemoteObject> object, const std::shared_ptr<NSConnection>& self);

  // Ends the link at once. `notify`: post the death notice if this is an accepted
  // peer of a service.
  void close(bool notify);
  // invalidate, from any thread.
  void invalidate();

  // The answer to request `id`, given later (NSDeferredAnswer); then the next
  // request of the peer is read. The loop's thread only.
  // `spell`, when given, writes the answer's value in place of `result`.
  void sendDeferredAnswer(std::uint64_t id, const std::string& selector, bool raised, Value& result,
                          std::string& reason, const wire::ValueSpeller* spell = nullptr);
  const std::shared_ptr<NSRunLoop::Impl>& loop() const { return loop_; }

  Stage stage() const { return stage_; }
  const PeerCredentials& peer() const { return peer_; }
  const std::string& label() const { return label_; }

  std::atomic<bool> valid{true};
  // Seconds a call waits for its answer; 0: as long as it takes. The loop's thread only.
  double replyTimeout = 0;
  std::weak_ptr<NSConnection> owner;
  std::weak_ptr<ServiceListener> service;  // Child only

  // FrameStream::Events
  bool decodeFrame(const std::uint8_t* payload, std::size_t length, wire::Message& out, std::string& error) override;
  void onMessage(wire::Message& message) override;
  void onEnded(const std::string& reason) override;

 private:
  struct Reply {
    bool keepEncoded = false;  // the caller reads the value's MessagePack bytes itself
    bool done = false;
    bool raised = false;
    bool abandoned = false;  // its caller gave up waiting; a late answer is dropped
    Value value;
    std::string reason;
  };

  NSException lost() const;
  void greet(const wire::Message& hello);
  void serve(wire::Message& request);
  void sendAnswer(std::uint64_t id, const std::string& selector, bool raised, Value& result, std::string& reason,
                  const wire::ValueSpeller* spell = nullptr);
  RemoteObject* rootObject() const;
  void send();
  void fail(const std::string& reason);
  void open();
  void armGreetingDeadline();
  void onGreetingDeadline();

  const Role role_;
  std::shared_ptr<NSRunLoop::Impl> loop_;
  const PeerCredentials peer_;
  const std::string label_;  // who is at the other end, for messages
  Stage stage_ = Stage::Handshaking;
  std::unique_ptr<FrameStream> stream_;
  std::optional<asio::steady_timer> greetingDeadline_;  // Child, while Handshaking
  bool accepted_ = false;                               // Child: the service admitted the peer
  bool refused_ = false;                                // Client: the service refused us
  bool retained_ = false;                               // Client: kept open by the loop while it exports objects
  bool awaitingDeferred_ = false;                       // a request's answer is still to come: nothing more is read
  std::vector<std::uint8_t> frame_;                     // scratch for one outgoing frame
  std::vector<std::uint8_t> inPlaceValue_;              // callInPlace: an answer that came built
  std::uint64_t nextCallId_ = 1;
  std::unordered_map<std::uint64_t, Reply> replies_;
  std::size_t encodedReplies_ = 0;  // replies awaited with keepEncoded
  std::unordered_map<std::uint64_t, std::shared_ptr<RemoteObject>> exports_;
  std::unordered_map<const RemoteObject*, std::uint64_t> exportIds_;
  std::uint64_t nextExportId_ = 1;
};

// Defined beside NSConnection: the public object of an endpoint, and back.
std::shared_ptr<NSConnection> wrapEndpoint(const std::shared_ptr<Endpoint>& endpoint);
Endpoint* endpointOf(NSConnection& connection);

// While a request is being served on this thread: the connection it arrived on.
std::shared_ptr<NSConnection> connectionForCurrentRequest();
// While a request is being served on this thread: its answer is given later.
std::shared_ptr<NSDeferredAnswer> deferAnswerForCurrentRequest();

}  // namespace platform::remote
