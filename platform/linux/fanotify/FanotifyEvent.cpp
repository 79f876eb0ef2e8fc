/*
 * Walks a read in two nested loops, over the events and over the info records inside each,
 * stepping by the lengths stored in the data. Each length is compared with the bytes left before
 * it is used. The type of an info record decides which fields of the Event readFileId fills.
 * Structures are copied out with memcpy, since a view of bytes promises no alignment.
 */
#include "platform/linux/fanotify/FanotifyEvent.h"

#include <fcntl.h>  // struct file_handle
#include <sys/fanotify.h>

#include <cstring>

#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

namespace {

// Reads one FID-style info record: file system id, file handle and, for the
// *_NAME kinds, the entry name that follows the handle.
bool readFileId(std::string_view info, FileId& id, std::string* name) {
  constexpr std::size_t kFsidAt = sizeof(fanotify_event_info_header);
  constexpr std::size_t kHandleAt = kFsidAt + sizeof(__kernel_fsid_t);
  if (info.size() < kHandleAt + sizeof(file_handle)) return false;
  // The byte count is the first member of file_handle, and the handle type follows it.
  uint32_t handleBytes;
  std::memcpy(&handleBytes, info.data() + kHandleAt, sizeof handleBytes);
  std::size_t bytesAt = kHandleAt + sizeof(file_handle);
  // The check above ensures that bytesAt is within info, so this subtraction cannot wrap.
  if (handleBytes > info.size() - bytesAt) return false;
  // Built in one allocation (a handle is longer than a short string holds in place).
  id.clear();
  id.reserve(sizeof(__kernel_fsid_t) + sizeof(int32_t) + handleBytes);
  id.append(info.data() + kFsidAt, sizeof(__kernel_fsid_t));
  // Skips the byte count, which the key leaves out because its length implies it: an 8-byte handle
  // gives 8 + 4 + 8 = 20 bytes.
  id.append(info.data() + kHandleAt + sizeof(uint32_t), sizeof(int32_t));
  id.append(info.data() + bytesAt, handleBytes);
  if (name != nullptr) {
    std::string_view rest = info.substr(bytesAt + handleBytes);
    // The name ends at its NUL, and padding may follow; with no NUL, find returns npos and the
    // whole rest is taken.
    name->assign(rest.substr(0, rest.find('\0')));
  }
  return true;
}

}  // namespace

void parseEvents(std::string_view bytes, std::vector<Event>& out) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, bytes.data() + offset, sizeof meta);
    // A bad length leaves no way to find the next event, so parsing ends here and the events
    // already appended stay. The checks also make event_len at least the metadata's size, so the
    // loop always advances.
    if (meta.vers != FANOTIFY_METADATA_VERSION || meta.metadata_len < sizeof meta ||
        meta.event_len < meta.metadata_len || meta.event_len > bytes.size() - offset)
      return;
    FileDescriptor object(meta.fd >= 0 ? meta.fd : -1);  // not used: events name objects by handle
    Event event;
    event.mask = meta.mask;
    event.pid = meta.pid;
    std::string_view infos = bytes.substr(offset + meta.metadata_len, meta.event_len - meta.metadata_len);
    while (infos.size() >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header header;
      std::memcpy(&header, infos.data(), sizeof header);
      // A length below the header's size could stall the loop. The event is still appended, with
      // the fields filled so far.
      if (header.len < sizeof header || header.len > infos.size()) break;
      std::string_view info = infos.substr(0, header.len);
      switch (header.info_type) {
        case FAN_EVENT_INFO_TYPE_FID:
          readFileId(info, event.object, nullptr);
          break;
        case FAN_EVENT_INFO_TYPE_DFID:
          readFileId(info, event.dir, nullptr);
          break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
          readFileId(info, event.dir, &event.name);
          break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
          readFileId(info, event.oldDir, &event.oldName);
          break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
          readFileId(info, event.newDir, &event.newName);
          break;
        default:
          break;
      }
      infos.remove_prefix(header.len);
    }
    out.push_back(std::move(event));
    offset += meta.event_len;
  }
}

}  // namespace platform::fanotify
