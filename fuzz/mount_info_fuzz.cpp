// libFuzzer target: any bytes as /proc/self/mountinfo text. Lines that are not mounts
// are passed over; every mount taken has a file system type, and the choice of a
// mount point for each file system picks one of the mounts given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/fanotify/MountTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An exact-size copy, so that AddressSanitizer catches a read past the text.
  std::string text(reinterpret_cast<const char*>(data), size);
  auto mounts = platform::fanotify::parseMountInfo(std::string_view(text.data(), text.size()));
  for (const auto& mount : mounts) {
    if (mount.type.empty() || mount.type.find(' ') != std::string::npos || mount.type.find('\n') != std::string::npos)
      __builtin_trap();
    if (mount.point.size() > text.size() || mount.root.size() > text.size()) __builtin_trap();
  }
  // A file system id from the point's first byte: mounts share file systems often.
  auto fsidOf = [](const std::string& point) -> std::optional<std::string> {
    if (point.empty()) return std::nullopt;
    return std::string(8, point[0]);
  };
  platform::fanotify::MountTable table;
  table.choosePoints(mounts, fsidOf);
  for (const auto& mount : mounts) {
    if (platform::fanotify::pseudoFileSystem(mount.type) || mount.point.empty()) continue;
    auto point = table.pointFor(*fsidOf(mount.point));
    if (!point || point->empty() || (*point)[0] != mount.point[0]) __builtin_trap();
  }
  return 0;
}
