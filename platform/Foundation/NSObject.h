#pragma once
// The values that cross the remote-object messaging: null, booleans, integers,
// strings, lists, dictionaries, and references to objects (a MessagePack extension
// value, see NSConnection.h). One type for arguments and results.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

using Value = nlohmann::json;

// A failure raised by the platform or by an operation; a remote call that raised
// raises it again, with the same reason, on the caller's side.
class NSException : public std::runtime_error {
 public:
  explicit NSException(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// An object whose operations can be called by their full selector string
// ("updatePredicateWithPath:forEventQueue:recursive:"). Raises NSException for a
// selector it does not know or for arguments of the wrong type or number.
class RemoteObject {
 public:
  virtual ~RemoteObject() = default;
  virtual Value performSelector(const std::string& selector, const std::vector<Value>& arguments) = 0;
};

}  // namespace platform
