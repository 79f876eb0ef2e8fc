#pragma once
// Output of mirvanectl: one JSON value per line, gathered in a buffer and written
// to standard output with one write per flush.
#include <string>

#include "platform/RemoteValue.h"

namespace mirvanectl {

class JsonLines {
 public:
  // Appends `value` and a newline. Dictionaries list "action", "path" and
  // "destPath" first (the event record's own order), then any other keys.
  void add(const platform::Value& value);
  // false when standard output is gone (a closed pipe).
  bool flush();
  bool empty() const { return buffer_.empty(); }

 private:
  std::string buffer_;
};

// Appends `value` as compact JSON to `out`.
void appendJson(std::string& out, const platform::Value& value);

}  // namespace mirvanectl
