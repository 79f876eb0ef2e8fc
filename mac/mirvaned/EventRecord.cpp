/*
 * Builds a record in one block: the header is constructed in place, then the path and destination
 * bytes are copied behind it.
 */
#include "EventRecord.h"

#include <new>

EventRecordRef EventRecord::make(int32_t action, std::optional<std::string_view> path,
                                 std::optional<std::string_view> destPath) {
  size_t textBytes = (path ? path->size() : 0) + (destPath ? destPath->size() : 0);
  void* memory = ::operator new(sizeof(EventRecord) + textBytes);
  auto* record = new (memory) EventRecord();
  record->action_ = action;
  char* cursor = record->texts_;
  if (path) {
    record->pathLength_ = static_cast<uint32_t>(path->size());
    if (!path->empty()) std::memcpy(cursor, path->data(), path->size());
    cursor += path->size();
  }
  // An absent text keeps kAbsent as its length, while an empty one gets 0, so readers can tell
  // them apart.
  if (destPath) {
    record->destPathLength_ = static_cast<uint32_t>(destPath->size());
    if (!destPath->empty()) std::memcpy(cursor, destPath->data(), destPath->size());
  }
  return EventRecordRef(record);
}
