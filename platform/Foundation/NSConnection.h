#pragma once
// Remote-object messaging: named local services over Unix stream sockets.
//
// A service name maps to a socket. Names registered by root live in
// $MIRVANE_ROOT/var/run/mirvane/ (writable by root only, readable by all); names
// registered by another user live in that user's own runtime folder (0700, owner
// checked). A lookup tries the caller's own folder first, then root's. A name is
// claimed by an flock on a lock file beside the socket for the server's lifetime,
// so a stale socket left by a crash is replaced and a live holder is never.
//
// Frames are length-prefixed MessagePack: a request (target object, selector,
// arguments), an answer, or a raised failure with its reason. A malformed or
// oversized frame ends that one connection with a log line.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Foundation/NSEncodedValue.h"
#include "platform/Foundation/NSObject.h"

namespace platform {

class NSConnection;
class NSDistantObject;

// What a lookup raises when nobody serves the name (no socket, or one left by a
// process that is gone), as against a name that is served but cannot be reached.
class NSServiceNotRegistered : public NSException {
 public:
  using NSException::NSException;
};

// Who is at the other end of a connection: read once, with SO_PEERCRED and
// SO_PEERGROUPS, when the peer connected. uid, gid and groups are the kernel's word
// and are what a peer's rights are judged by. `executable` is the target of
// /proc/<pid>/exe ("" if unreadable), read when the peer is accepted: it says what
// that process runs now, not who controls it (a preloaded library, or a process that
// connected and then exec'd, or handed the socket on, all show another program's path).
struct PeerCredentials {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups; empty when the kernel cannot tell
  pid_t pid = 0;
  std::string executable;
};

// The answer to one call, given later: a served operation that cannot answer at
// once (it waits for something) asks for one with deferAnswerForCurrentRequest and
// returns; the serving thread goes on serving other peers meanwhile. The caller
// still sees one synchronous call. Its connection serves nothing more until the
// answer has gone, so that each peer's calls are still answered one at a time, in
// order; the peer's death is noticed after that, as for a call that ran as long.
class NSDeferredAnswer {
 public:
  virtual ~NSDeferredAnswer() = default;
  // The serving thread only. Sends the answer, or the failure, once: later calls do
  // nothing, and so does either after the connection has ended.
  virtual void answer(Value result) = 0;
  // The same answer, its value spelled by `writeValue` straight into the frame that
  // carries it (NSEncodedValue.h): what the peer receives is byte for byte what
  // answer would send for that value, without the value made first. Called before
  // this returns, or not at all.
  virtual void answerSpelled(const wire::ValueSpeller& writeValue) = 0;
  virtual void raise(const std::string& reason) = 0;
  // Any thread: runs `work` on the serving thread, soon, as an input source of its
  // own (it ends a pass of the run loop). Nothing runs once that thread has ended.
  virtual void performOnServingThread(std::function<void()> work) = 0;
  // The serving thread only: the answer is still to be given, and the connection
  // is open to take it.
  virtual bool isPending() const = 0;
};

class NSConnectionDelegate {
 public:
  virtual ~NSConnectionDelegate() = default;
  // Asked on the serving thread before a new peer's first call. NO refuses the peer:
  // its lookup fails on its side and nothing of it is served.
  virtual bool makeNewConnection(const std::shared_ptr<NSConnection>& newConnection,
                                 const std::shared_ptr<NSConnection>& parent) = 0;
};

class NSConnection : public std::enable_shared_from_this<NSConnection> {
 public:
  // A new server connection. It is scheduled on the run loop of the thread that
  // calls registerName; every call of its peers is served there, one at a time.
  static std::shared_ptr<NSConnection> connection();

  // Claims the service name. false when a live process holds it or the socket
  // cannot be made.
  bool registerName(const std::string& name);

  // Not owned: the root object must outlive the connection.
  void setRootObject(RemoteObject* root);
  // Not owned.
  void setDelegate(NSConnectionDelegate* delegate);

  // Thread-safe. A child connection stops being valid when its peer goes away or it
  // is invalidated; the death is posted as NSConnectionDidDieNotification, with the
  // connection as object, on the serving thread.
  bool isValid() const;
  void invalidate();

  // How long a call made over this connection waits for its answer, in seconds;
  // 0 (the default) waits as long as it takes. A call that runs out raises
  // NSException; its answer, should it come later, is dropped. Call on the thread
  // that serves the connection.
  void setReplyTimeout(double seconds);
  double replyTimeout() const;

  // The peer of a child connection (server side) or of a client connection.
  const PeerCredentials& peerCredentials() const;

  // Client side. Connects to the named service and returns a proxy of its root
  // object. Raises NSServiceNotRegistered when nobody serves the name, and
  // NSException with a clear reason when the service cannot be reached or refused
  // this peer. The connection is served on the calling thread's
  // run loop: while a call waits for its answer, calls that arrive for this side's
  // own objects are served.
  static std::shared_ptr<NSDistantObject> rootProxyForConnectionWithRegisteredName(const std::string& name);

  // Object references. reference() hands `object` (kept alive by the connection
  // from then on) by reference in a Value; proxyFromValue() turns a reference
  // received on this connection into a proxy; calls on it travel back over the
  // same connection.
  Value reference(std::shared_ptr<RemoteObject> object);
  std::shared_ptr<NSDistantObject> proxyFromValue(const Value& value);

  // While a request is being served on this thread: the connection it arrived on
  // (so that an operation can turn an object reference among its arguments into a
  // proxy); null otherwise.
  static std::shared_ptr<NSConnection> connectionForCurrentRequest();

  // While a request of a peer is being served on this thread: its answer is given
  // later, through the object returned, and what the operation returns is ignored.
  // Raises NSException outside such a request.
  static std::shared_ptr<NSDeferredAnswer> deferAnswerForCurrentRequest();

  struct Impl;
  explicit NSConnection(std::shared_ptr<Impl> impl);
  ~NSConnection();
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class NSDistantObject {
 public:
  // A synchronous call of a selector on the remote object; returns its result
  // (null for none). Raises NSException with the remote failure's reason, or with a
  // clear reason when the connection is gone.
  Value call(const std::string& selector, std::vector<Value> arguments = {});
  // The same call, for large answers read straight from their bytes: the result's
  // MessagePack encoding, already checked by the rules of every received value.
  std::vector<std::uint8_t> callForEncodedAnswer(const std::string& selector, std::vector<Value> arguments = {});
  // The same call for a thread that waits for nothing else: a plain blocking send
  // and receive, without turning the run loop (so nothing else of the thread is
  // served meanwhile), and the answer's MessagePack bytes read in place, valid until
  // the connection is next used. Raises as call() does; also when a call of the
  // loop's kind waits on the connection.
  std::span<const std::uint8_t> callInPlace(const std::string& selector, std::vector<Value> arguments = {});
  std::shared_ptr<NSConnection> connectionForProxy() const { return connection_; }

  NSDistantObject(std::shared_ptr<NSConnection> connection, uint64_t objectId)
      : connection_(std::move(connection)), objectId_(objectId) {}

 private:
  std::shared_ptr<NSConnection> connection_;
  uint64_t objectId_;
};

}  // namespace platform
