/*
 * Prefixes absolute paths with a root taken from the environment afresh on each call.
 */
#include "platform/posix/SystemPaths.h"

#include <cstdlib>

namespace platform {

std::string mirvaneRoot() {
  const char* root = secure_getenv("MIRVANE_ROOT");
  if (root == nullptr) return {};
  std::string value(root);
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  // "///" was trimmed to "/"; returning empty keeps "/tmp" from becoming "//tmp".
  return value == "/" ? std::string() : value;
}

std::string systemPath(std::string_view absolutePath) { return mirvaneRoot() + std::string(absolutePath); }

}  // namespace platform
