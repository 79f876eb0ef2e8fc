#pragma once
// What the running system says about itself.
#include <optional>
#include <string>

namespace platform {

struct NSOperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;
};

// "X", "X.Y" or "X.Y.Z" in decimal; nullopt for anything else.
std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(const std::string& text);

class NSProcessInfo {
 public:
  static NSProcessInfo& processInfo();
  // The version of the desktop system this process runs on. Linux is no such
  // system: the version is the one that whoever started the process names in
  // MIRVANE_SYSTEM_VERSION (an extension's host does), else kCurrentSystemVersion.
  NSOperatingSystemVersion operatingSystemVersion() const;
};

inline constexpr const char* kCurrentSystemVersion = "14.6.0";

}  // namespace platform
