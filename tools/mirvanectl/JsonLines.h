#pragma once
// Output of mirvanectl: one JSON value per line, gathered in a buffer and written
// to standard output with one write per flush.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace mirvanectl {

class JsonLines {
 public:
  // Appends `value` and a newline. Dictionaries list "action", "path" and
  // "destPath" first (the event record's own order), then any other keys.
  void add(const platform::Value& value);
  // Appends the event records of an encoded list (the MessagePack bytes of a
  // getEventsList: answer, already checked by the connection) as lines, at most
  // `limit` of them (0: all), and returns how many. nullopt, with nothing appended,
  // when the bytes are not a list of event records; the caller then takes them as
  // a value.
  std::optional<std::size_t> addEncodedRecords(const std::vector<std::uint8_t>& bytes, std::size_t limit);
  // false when standard output is gone (a closed pipe).
  bool flush();
  bool empty() const { return buffer_.empty(); }

 private:
  std::string buffer_;
};

// Appends `value` as compact JSON to `out`.
void appendJson(std::string& out, const platform::Value& value);

}  // namespace mirvanectl
