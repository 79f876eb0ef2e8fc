#pragma once
// Output of mirvanectl, gathered in a buffer and written to standard output with one
// write per flush. Values (session answers) are always one JSON line each. Event
// records are JSON lines too ("action", "path", "destPath", as the daemon sends
// them), or, for a person at a terminal, lines read at a glance:
//
//   14:03:12 created  /home/u/Sync/a.txt
//   14:03:13 moved    /home/u/Sync/a.txt -> /home/u/Sync/b.txt
//
// the time the record was printed (records carry none), what happened in words, the
// path and, for a move, its destination. Control characters, bidirectional-text
// controls and "\" in a path are written as escapes (\n, \x1b, \u202e, \\), so that a
// file name cannot rewrite the terminal or read as another path.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace mirvanectl {

enum class RecordFormat { json, human };

// A record's texts as received; a filter keeps the records it answers true for.
using RecordFilter =
    std::function<bool(std::optional<std::string_view> path, std::optional<std::string_view> destPath)>;

class OutputLines {
 public:
  explicit OutputLines(RecordFormat format = RecordFormat::json) : format_(format) {}

  // Appends `value` and a newline. Dictionaries list "action", "path" and
  // "destPath" first (the event record's own order), then any other keys.
  void add(const platform::Value& value);
  // Appends one event record in the output's format. false (nothing appended) when
  // `filter` turns it away.
  bool addRecord(const platform::Value& record, const RecordFilter* filter = nullptr);
  // Appends the event records of an encoded list (the MessagePack bytes of a
  // getEventsList: answer, already checked by the connection) that pass `filter`,
  // at most `limit` of them (0: all), and returns how many. nullopt, with nothing
  // appended, when the bytes are not a list of event records; the caller then takes
  // them as a value.
  std::optional<std::size_t> addEncodedRecords(std::span<const std::uint8_t> bytes, std::size_t limit,
                                               const RecordFilter* filter = nullptr);
  // false when standard output is gone (a closed pipe).
  bool flush();
  bool empty() const { return buffer_.empty(); }

 private:
  void appendRecord(std::int64_t action, std::optional<std::string_view> path,
                    std::optional<std::string_view> destPath);

  RecordFormat format_;
  std::string buffer_;
};

// Appends `value` as compact JSON to `out`.
void appendJson(std::string& out, const platform::Value& value);

// Appends `text` for a terminal: escapes as described above, everything else as is.
void appendForTerminal(std::string& out, std::string_view text);

}  // namespace mirvanectl
