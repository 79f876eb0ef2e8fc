// libFuzzer target: any bytes as one read of the kernel event stream. The decoder
// must stay inside the buffer and hand off only well-formed records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KernelEventDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 131072) return 0;
  // An exact-size copy, so that AddressSanitizer catches any read past n.
  std::vector<uint8_t> buffer(data, data + size);
  decodeKernelEvents(buffer.data(), static_cast<int32_t>(buffer.size()), [](EventRecordRef record) {
    if (record->action() < 1 || record->action() > 4) __builtin_trap();
    if (auto path = record->path())
      if (path->size() > kMaxPathTextBytes || std::memchr(path->data(), 0, path->size()) != nullptr) __builtin_trap();
  });
  return 0;
}
