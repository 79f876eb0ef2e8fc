// libFuzzer target: any bytes as the sync application's settings file. The parser
// either refuses the text or gives folders and a mirror that, once normalised, are
// absolute paths with no ".", ".." or empty component.
#include <cstdint>
#include <string>
#include <string_view>

#include "SettingsFile.h"

namespace {

void checkNormal(const std::string& given) {
  auto path = mirvanesync::normalisedPath(given, "/home/user", nullptr);
  if (!path) return;
  const std::string& p = *path;
  if (p.empty() || p.front() != '/' || (p.size() > 1 && p.back() == '/')) __builtin_trap();
  if (p.find("//") != std::string::npos || p.find('\0') != std::string::npos) __builtin_trap();
  for (std::string_view bad : {"/./", "/../"})
    if ((p + "/").find(bad) != std::string::npos) __builtin_trap();
  // Normal already: normalising again changes nothing.
  if (mirvanesync::normalisedPath(p, {}, nullptr) != path) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  auto contents = mirvanesync::parseSettingsFile(text, &problem);
  if (!contents) {
    if (problem.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& folder : contents->folders) {
    if (folder.empty()) __builtin_trap();
    checkNormal(folder);
  }
  checkNormal(contents->mirror);
  return 0;
}
