// The daemon's remote interface: each selector a peer may send, its arguments
// checked before the operation sees them, and who the caller is.
#include <cstdint>
#include <string>
#include <vector>

#include "FSLogger.h"
#include "platform/Foundation/NSLog.h"

using platform::NSConnection;
using platform::NSException;
using platform::Value;

namespace {

// Must run before any argument is read: the helpers below index the vector without a bounds check.
// refuseCall throws, so a return from here means the count matched exactly.
void expectCount(const std::string& selector, const std::vector<Value>& arguments, size_t count) {
  if (arguments.size() != count)
    refuseCall(selector, fmt::format("expects {} argument(s), got {}", count, arguments.size()));
}

// The result refers into the arguments, not to a copy, so it is good only while that vector lives.
// Refusals count from one: index 0 is reported as argument 1.
const std::string& stringArgument(const std::string& selector, const std::vector<Value>& arguments, size_t index) {
  if (!arguments[index].is_string())
    refuseCall(selector, fmt::format("argument {} must be a string, got {}", index + 1, arguments[index].type_name()));
  return arguments[index].get_ref<const std::string&>();
}

// Null is the only value that becomes nullopt; a number or a list is still refused by
// stringArgument.
std::optional<std::string> optionalStringArgument(const std::string& selector, const std::vector<Value>& arguments,
                                                  size_t index) {
  if (arguments[index].is_null()) return std::nullopt;
  return stringArgument(selector, arguments, index);
}

uint32_t idArgument(const std::string& selector, const std::vector<Value>& arguments, size_t index) {
  const Value& value = arguments[index];
  // The range is checked at 64 bits before narrowing: 4294967296 is refused here and below rather
  // than wrapping to 0, which would be root's id.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) return value.get<uint32_t>();
  // Takes a non-negative id that was stored as a signed integer; -1 is refused, while 4294967295
  // passes and reaches chown, where it leaves that id unchanged.
  if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= UINT32_MAX)
    return static_cast<uint32_t>(value.get<int64_t>());
  refuseCall(selector, fmt::format("argument {} must be an unsigned 32-bit id", index + 1));
}

}  // namespace

Value FSLogger::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  // Who makes this call: a peer's credentials as the kernel gave them when it
  // connected. Root, and the daemon's own calls (no connection), get every operation
  // whole; any other accepted peer gets the bounded forms of the two that work with
  // root's rights on the file system.
  std::shared_ptr<NSConnection> connection = NSConnection::connectionForCurrentRequest();
  const platform::PeerCredentials* peer = connection ? &connection->peerCredentials() : nullptr;
  if (peer != nullptr && peer->uid == 0) peer = nullptr;

  if (selector == "registerClient:") {
    expectCount(selector, arguments, 1);
    return registerClient(peer, optionalStringArgument(selector, arguments, 0));
  }
  if (selector == "updatePredicateWithPath:forEventQueue:recursive:") {
    expectCount(selector, arguments, 3);
    updatePredicateWithPath(peer, stringArgument(selector, arguments, 0), stringArgument(selector, arguments, 1),
                            optionalStringArgument(selector, arguments, 2));
    return nullptr;
  }
  if (selector == "removePredicatePath:forEventQueue:") {
    expectCount(selector, arguments, 2);
    removePredicatePath(peer, stringArgument(selector, arguments, 0), stringArgument(selector, arguments, 1));
    return nullptr;
  }
  if (selector == "unregisterClient:") {
    expectCount(selector, arguments, 1);
    unregisterClient(peer, stringArgument(selector, arguments, 0));
    return nullptr;
  }
  if (selector == "getEventsList:") {
    expectCount(selector, arguments, 1);
    const std::string& name = stringArgument(selector, arguments, 0);
    std::shared_ptr<EventsQueue> queue = queueNamed(keyFor(peer, name));
    if (!queue) return nullptr;
    if (connection) return pullWithoutWaiting(queue, connection);
    std::optional<EventList> events = getEventsList(peer, name);
    return events ? encodeRecords(*events) : Value();
  }
  if (selector == "updateClient:newBundle:oldBundle:") {
    expectCount(selector, arguments, 3);
    const std::string& client = stringArgument(selector, arguments, 0);
    const std::string& newBundle = stringArgument(selector, arguments, 1);
    const std::string& oldBundle = stringArgument(selector, arguments, 2);
    if (peer != nullptr) return updateClient(*peer, client, newBundle, oldBundle);
    return updateClient(client, newBundle, oldBundle);
  }
  if (selector == "recursiveChown:uid:gid:") {
    expectCount(selector, arguments, 3);
    const std::string& path = stringArgument(selector, arguments, 0);
    uint32_t uid = idArgument(selector, arguments, 1);
    uint32_t gid = idArgument(selector, arguments, 2);
    if (peer != nullptr)
      recursiveChown(*peer, path, uid, gid);
    else
      recursiveChown(path, uid, gid);
    return nullptr;
  }
  if (selector == "status") {
    expectCount(selector, arguments, 0);
    return status(peer);
  }
  if (selector == "daemonIsAlive") {
    expectCount(selector, arguments, 0);
    return daemonIsAlive();
  }
  std::string reason = fmt::format("-[FSLogger {}]: unrecognized selector sent to instance", selector);
  NSLog("Refused call {}", platform::quotedForLog(reason));
  throw NSException(reason);
}
