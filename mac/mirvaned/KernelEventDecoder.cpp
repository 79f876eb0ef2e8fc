#include "KernelEventDecoder.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/Foundation/NSString.h"
#include "platform/fsevents/fsevents.h"

namespace {

enum class Mode { singlePath, rename, exchange };

// The read buffer with its n valid bytes. Every access is checked against n, and
// the cursor is kept as a wide integer so that no sum can wrap.
class Cursor {
 public:
  Cursor(const uint8_t* buffer, int32_t n) : buffer_(buffer), n_(n < 0 ? 0 : n) {}
  bool has(int64_t at, int64_t bytes) const { return at >= 0 && bytes >= 0 && at + bytes <= n_; }
  uint16_t u16(int64_t at) const {
    uint16_t value;
    std::memcpy(&value, buffer_ + at, 2);
    return value;
  }
  uint32_t u32(int64_t at) const {
    uint32_t value;
    std::memcpy(&value, buffer_ + at, 4);
    return value;
  }
  int64_t size() const { return n_; }

  // A path payload's text: its bytes up to the first zero byte. A text that meets no
  // zero byte inside its payload, or that would not fit the 4096-byte scratch area,
  // is not decodable: it yields nothing, like text that is not UTF-8, so that a path
  // cut short can never pass for the real one.
  std::optional<std::string_view> pathText(int64_t payload, uint16_t length) const {
    const char* start = reinterpret_cast<const char*>(buffer_ + payload);
    const void* zero = std::memchr(start, 0, length);
    if (zero == nullptr) return std::nullopt;
    std::string_view text(start, static_cast<size_t>(static_cast<const char*>(zero) - start));
    if (text.size() > kMaxPathTextBytes || !platform::isValidUTF8(text)) return std::nullopt;
    return text;
  }

 private:
  const uint8_t* buffer_;
  int64_t n_;
};

struct Slots {
  std::optional<std::string_view> p, f, d;
};

}  // namespace

void decodeKernelEvents(const uint8_t* buffer, int32_t n, const std::function<void(EventRecordRef)>& append) {
  const Cursor bytes(buffer, n);
  int64_t cursor = 0;
  bool resume = false;

  while (true) {
    int32_t action;
    Mode mode;
    Slots slots;

    if (resume) {
      // The exchange split left the cursor on the length field of a path argument
      // whose type was already read: that text is the second record's path.
      action = EventRecord::kChanged;
      mode = Mode::singlePath;
      if (!bytes.has(cursor, 2)) return;
      uint16_t length = bytes.u16(cursor);
      if (!bytes.has(cursor + 2, length)) return;
      slots.p = bytes.pathText(cursor + 2, length);
      cursor += 2 + length;
      resume = false;
    } else {
      if (!bytes.has(cursor, 8)) return;  // a record header cut short ends the buffer
      uint32_t type = bytes.u32(cursor);
      if (type > 7 || type == FSE_FINDER_INFO_CHANGED) return;  // the rest of the buffer is dropped
      switch (type) {
        case FSE_CREATE_FILE:
        case FSE_CREATE_DIR:
          action = EventRecord::kCreated, mode = Mode::singlePath;
          break;
        case FSE_DELETE:
          action = EventRecord::kDeleted, mode = Mode::singlePath;
          break;
        case FSE_RENAME:
          action = EventRecord::kMoved, mode = Mode::rename;
          break;
        case FSE_EXCHANGE:
          action = EventRecord::kChanged, mode = Mode::exchange;
          break;
        default:  // FSE_STAT_CHANGED, FSE_CONTENT_MODIFIED
          action = EventRecord::kChanged, mode = Mode::singlePath;
          break;
      }
      cursor += 8;
    }

    // Walk the arguments up to the terminator.
    while (true) {
      if (!bytes.has(cursor, 2)) return;  // no terminator before n: the event is dropped
      uint16_t argType = bytes.u16(cursor);
      if (argType == FSE_ARG_DONE) {
        cursor += 2;
        break;
      }
      if (mode == Mode::exchange && argType == FSE_ARG_STRING && slots.p) {
        // Split: this argument starts the event's second record.
        cursor += 2;
        resume = true;
        break;
      }
      if (!bytes.has(cursor + 2, 2)) return;
      uint16_t length = bytes.u16(cursor + 2);
      int64_t payload = cursor + 4;
      if (!bytes.has(payload, length)) return;
      if (argType == FSE_ARG_VNODE || argType == FSE_ARG_STRING) {
        std::optional<std::string_view> text = bytes.pathText(payload, length);
        if (mode == Mode::rename) {
          if (argType == FSE_ARG_VNODE) slots.d = text;
          if (!slots.f)
            slots.f = text;
          else
            slots.d = text;
        } else {
          slots.p = text;
        }
      }
      cursor = payload + length;
    }

    if (mode == Mode::rename) {
      if (slots.f)
        append(EventRecord::make(action, slots.f, slots.d));
      else
        append(EventRecord::make(action, std::nullopt, std::nullopt));
    } else if (slots.p) {
      append(EventRecord::make(action, slots.p, std::string_view()));
    } else {
      append(EventRecord::make(action, std::nullopt, std::nullopt));
    }

    if (cursor >= bytes.size()) return;
  }
}
