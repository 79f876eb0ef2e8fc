/*
 * Turns keeper events into JSON objects and appends such objects to a file, one line each.
 * keeperEventLines only builds the values, none, one or two for an event, and HostRecord::write
 * puts out one at a time. Without a file, file_ stays null and write does nothing, so callers need
 * not ask whether recording is on.
 */
#include "platform/FinderSyncHost/HostRecord.h"

#include <cstdlib>

#include "platform/Foundation/NSLog.h"

namespace platform {

HostRecord::HostRecord(const std::string& variable) {
  const char* path = variable.empty() ? nullptr : std::getenv(variable.c_str());
  if (path == nullptr || *path == '\0') return;
  // Appending keeps what earlier runs wrote; the "e" closes the file on exec, so a started program
  // does not inherit it.
  file_ = std::fopen(path, "ae");
  if (file_ == nullptr) NSLog("The record file {} cannot be opened", path);
}

HostRecord::~HostRecord() {
  if (file_ != nullptr) std::fclose(file_);
}

void HostRecord::write(const Value& line) {
  if (file_ == nullptr) return;
  // A path need not be valid UTF-8, and dump would raise on such bytes; replace writes U+FFFD for
  // them. The flush below lets a reader see the line at once.
  std::string text = line.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
  std::lock_guard guard(lock_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

const char* menuKindName(FIMenuKind kind) {
  return kind == FIMenuKind::FIMenuKindContextualMenuForContainer ? "container" : "items";
}

Value menuRequestRecord(const ExtensionHostKeeper::MenuRequest& request) {
  return Value{{"kind", menuKindName(request.kind)},
               {"target", request.target ? Value(*request.target) : Value()},
               {"selection", request.selection}};
}

namespace {

// value() raises on anything but an object; here that case gives null, as a missing key does.
Value member(const Value& value, const char* key) { return value.is_object() ? value.value(key, Value()) : Value(); }

}  // namespace

std::vector<Value> keeperEventLines(const ExtensionHostKeeper::Event& event, const ExtensionHostKeeper& keeper,
                                    const std::string& emblemFolder) {
  using Kind = ExtensionHostKeeper::Event::Kind;
  std::vector<Value> lines;
  switch (event.kind) {
    case Kind::Started:
      // The pid is the keeper's at the time the line is built, not one carried by the event.
      lines.push_back(Value{{"event", "extension"}, {"state", "started"}, {"pid", keeper.extensionPid()}});
      break;
    case Kind::StartFailed:
      lines.push_back(Value{{"event", "extension"}, {"state", "not started"}, {"reason", event.value}});
      break;
    case Kind::Ended:
      lines.push_back(Value{{"event", "extension"}, {"state", "ended"}, {"reason", event.value}});
      break;
    case Kind::BadgeImageSet:
      lines.push_back(Value{{"event", "badge-image"},
                            {"identifier", event.path},
                            {"emblem", member(event.value, "emblem")},
                            {"written", member(event.value, "written")},
                            {"folder", emblemFolder}});
      break;
    case Kind::WatchedFoldersSet:
      lines.push_back(Value{{"event", "watched"}, {"folders", event.value}});
      break;
    case Kind::ObservingChanged:
      // The end comes before the new start: a change from /a to /b gives end-observe /a, then
      // observe /b. With only one of the two set there is one line.
      if (event.value.is_string()) lines.push_back(Value{{"event", "end-observe"}, {"path", event.value}});
      if (!event.path.empty()) lines.push_back(Value{{"event", "observe"}, {"path", event.path}});
      break;
    case Kind::BadgeSet:
      // Only a badge the file manager is to show is its host's to record.
      if (!event.showAgain.empty())
        lines.push_back(Value{{"event", "badge"}, {"path", event.path}, {"badge", event.value}});
      break;
    case Kind::MenuReady:
      lines.push_back(
          Value{{"event", "menu-ready"}, {"request", menuRequestRecord(event.menu)}, {"menu", !event.value.is_null()}});
      break;
    case Kind::ItemChosen: {
      Value line{{"event", "chosen"}, {"title", event.path}, {"request", menuRequestRecord(event.menu)}};
      // The key is there only when the event carries an error, so its absence means none was
      // reported.
      if (!event.value.is_null()) line["error"] = event.value;
      lines.push_back(std::move(line));
      break;
    }
    case Kind::ShowAgain:
    case Kind::MenusChanged:
      break;
  }
  return lines;
}

}  // namespace platform
