#pragma once
// Kernel event records byte by byte, for tests and benchmarks: a builder that makes
// well-formed records (through the same encoder as the event device) and, with its
// raw helpers, malformed ones; and a strict reader for what a device delivers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsevents/KernelRecord.h"
#include "platform/fsevents/fsevents.h"

namespace testsupport {

// KernelBuffer b;
// b.event(FSE_RENAME, 42).arg(FSE_ARG_STRING, "/a/b").arg(4, std::string(4, 'x')).arg(FSE_ARG_STRING, "/a/c").done();
// b.record(FSE_CREATE_FILE, 42, {"/a/d"});              // a whole record through the encoder
// b.u32(FSE_DELETE).u32(0).argWithLength(FSE_ARG_STRING, 200, "/short");  // a lying length
class KernelBuffer {
 public:
  // Event type and process id.
  KernelBuffer& event(uint32_t type, int32_t pid = 0);
  // One argument. For FSE_ARG_STRING and FSE_ARG_VNODE the payload is `text` and
  // one zero byte (a path); for any other type it is `payload` exactly.
  KernelBuffer& arg(uint16_t type, std::string_view payload);
  // One argument whose payload is exactly `payload` (a path without its zero byte, say).
  KernelBuffer& rawArg(uint16_t type, std::string_view payload);
  // One argument whose declared length need not match the payload that follows.
  KernelBuffer& argWithLength(uint16_t type, uint16_t declaredLength, std::string_view payload);
  // The terminator FSE_ARG_DONE.
  KernelBuffer& done();
  // A whole record with one FSE_ARG_STRING per path (platform::appendKernelRecord);
  // throws std::invalid_argument for a path a record cannot carry.
  KernelBuffer& record(uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths);
  // Raw little-endian values and bytes.
  KernelBuffer& u16(uint16_t value);
  KernelBuffer& u32(uint32_t value);
  KernelBuffer& raw(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// A record as read back: type, pid and the text of each path argument (arguments
// of other types are passed over).
struct KernelRecordView {
  uint32_t type = 0;
  int32_t pid = 0;
  std::vector<std::string> paths;
  bool operator==(const KernelRecordView&) const = default;
};

// Reads records back to back; nullopt unless every record is whole, every path
// argument ends with its zero byte and nothing follows the last terminator.
std::optional<std::vector<KernelRecordView>> readKernelRecords(std::string_view bytes);

}  // namespace testsupport
