#pragma once
// Property lists in the platform's XML form (header, doctype, <plist version="1.0">,
// tab indentation), written and read with libplist.
//
// A property list is held in a Value: dictionaries, lists, strings, booleans,
// integers and reals. Null has no property-list form, and a string may only hold
// characters that XML 1.0 can carry (valid UTF-8, no control characters other than
// tab, line feed and carriage return, not U+FFFE or U+FFFF). Everything else is
// refused rather than written into a file that other parsers would reject or read
// differently.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSPropertyListSerialization {
 public:
  // The XML form of `plist`. Raises NSException, naming the offending key, for a value
  // a property list cannot hold. A carriage return in a string is written as "&#13;":
  // written raw, XML's line-end rule would hand other parsers a line feed instead.
  static std::string dataWithPropertyList(const Value& plist);

  // Parses the XML or binary form. Raises NSException when `data` is not a property
  // list. Dates and data blobs have no Value form and are refused too.
  static Value propertyListWithData(std::string_view data);
};

// NSData's writeToFile:atomically:. Atomically: the bytes go to a fresh file in the
// same folder, which is then renamed over `path`, so that a reader sees the old file
// or the whole new one, and a symbolic link at `path` is replaced, never followed.
// Otherwise `path` is opened without following a final symbolic link and truncated.
// The file gets the mode `permissions` (the platform's NSFilePosixPermissions
// attribute, set on the open descriptor before any byte is written, whatever the
// umask); without it a created file has mode 0666 less the umask. The temporary file
// of an atomic write is created with that final mode and keeps it: it is never open
// to anyone the final file is not open to, and its mode does not change once it
// holds data or has taken its name. Raises NSException with the system's reason when the file cannot be
// written; a failed atomic write leaves `path` as it was and no temporary file behind.
void writeDataToFile(std::string_view data, const std::string& path, bool atomically,
                     std::optional<mode_t> permissions = std::nullopt);

// NSDictionary's writeToFile:atomically: the XML form of `plist`, written as above.
void writePropertyListToFile(const Value& plist, const std::string& path, bool atomically);

}  // namespace platform
