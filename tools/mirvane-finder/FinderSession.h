#pragma once
// mirvane-finder: plays the file manager for a Finder Sync extension.
#include <chrono>
#include <string>

namespace mirvanefinder {

struct HostSettings {
  std::string bundlePath;
  std::string systemVersion;
  double replyTimeout = 10;
  // show: an extension that ends is started again, but at most once in this time.
  std::chrono::milliseconds restartInterval = std::chrono::minutes(1);
};

// One JSON command per input line, one JSON answer per output line. Exit status:
// 0 at the end of the input, 1 when output fails, 2 when the extension cannot start.
int runSession(const HostSettings& settings);

// Opens `folder`, asks for the badge of each of its items, and prints one JSON line
// for every badge the extension sets in it until SIGINT or SIGTERM. An extension
// that ends is started again, at most once per restart interval, and asked again for
// the folder's items. Exit status: 0 on a signal, 2 when the extension cannot start
// at all.
int runShow(const HostSettings& settings, const std::string& folder);

}  // namespace mirvanefinder
