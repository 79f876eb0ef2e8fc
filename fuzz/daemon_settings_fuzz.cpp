// libFuzzer target: any bytes as the daemon's settings file. A line the parser cannot
// take is refused with the line described; what it takes must hold only plain
// absolute bundle paths, each found again by its own name, and queue sizes and
// counts that are positive.
#include <cstdint>
#include <string>

#include "DaemonSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto settings = parseDaemonSettings(text, &error);
  if (!settings) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();  // a refusal names its line
  } else {
    for (const auto& bundle : settings->replaceableBundles) {
      if (bundle.size() < 2 || bundle.front() != '/' || bundle.back() == '/') __builtin_trap();
      if (bundle.find("//") != std::string::npos || bundle.find("/./") != std::string::npos ||
          bundle.find("/../") != std::string::npos || bundle.find('\0') != std::string::npos)
        __builtin_trap();
      if (settings->replaceableBundle(bundle + "/") != bundle) __builtin_trap();
    }
    for (const auto& program : settings->peers.executables)
      if (program.empty() || program.front() != '/') __builtin_trap();
    if (settings->peers.uids.count(static_cast<uid_t>(-1)) != 0) __builtin_trap();  // "no user" is never allowed
    if (settings->maxQueuesPerUser == 0 || settings->maxQueuedBytesPerUser == 0) __builtin_trap();
  }
  error.clear();
  auto bytes = parseMaxQueuedBytes(text, 4096, &error);
  if (bytes ? *bytes == 0 : error.rfind("line ", 0) != 0) __builtin_trap();
  return 0;
}
