// libFuzzer target: any bytes as a badge image file the extension names. The ICNS
// reader must stay inside the file, and what it hands on is a PNG the file holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "Emblems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 1024 * 1024) return 0;  // the module reads no more of a file
  // An exact-size copy, so that AddressSanitizer catches any read past the end.
  std::string file(reinterpret_cast<const char*>(data), size);
  if (auto images = filemanagers::emblemImages(file)) {
    for (const auto& [size, image] : *images)
      if (image.empty() || file.find(image) == std::string::npos) __builtin_trap();
  }
  auto png = filemanagers::pngFromIcns(file);
  if (!png) return 0;
  if (!std::string_view(*png).starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) __builtin_trap();
  if (png->size() + 16 > file.size() || file.find(*png) == std::string::npos) __builtin_trap();
  return 0;
}
