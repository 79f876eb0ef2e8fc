/*
 * Reports a system version and the home folder, reading the environment on each call and falling
 * back when a variable is unset or unusable.
 */
#include "platform/Foundation/NSProcessInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/Foundation/NSPathUtilities.h"

namespace platform {

std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(const std::string& text) {
  std::vector<long> parts;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end && parts.size() < 3) {
    long part = 0;
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc() || part < 0 || next == p) return std::nullopt;
    parts.push_back(part);
    p = next;
    if (p == end) break;
    if (*p != '.' || p + 1 == end) return std::nullopt;
    ++p;
  }
  if (p != end || parts.empty()) return std::nullopt;
  // Missing parts become zero: "14.6" gives 14, 6, 0.
  parts.resize(3, 0);
  return NSOperatingSystemVersion{parts[0], parts[1], parts[2]};
}

NSProcessInfo& NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  if (const char* named = std::getenv("MIRVANE_SYSTEM_VERSION"))
    if (auto version = parseOperatingSystemVersion(named)) return *version;
  // Dereferenced without a check, so kCurrentSystemVersion must stay parseable.
  return *parseOperatingSystemVersion(kCurrentSystemVersion);
}

std::string NSHomeDirectory() {
  // An empty or relative HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

}  // namespace platform
