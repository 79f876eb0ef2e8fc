#pragma once
// The two forms of mirvanectl. Each returns the process exit status: 0 done,
// 1 the daemon said no or standard output went away, 2 the daemon cannot be
// reached (not running, refused this peer, or the connection was lost).
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mirvanectl {

// The pause before registering again, doubled at each unknown answer in a row up to
// the longest: a daemon that keeps forgetting the client is never asked in a spin.
inline constexpr std::chrono::milliseconds kFirstRegistrationPause{200};
inline constexpr std::chrono::milliseconds kLongestRegistrationPause{10000};

int runSession();

struct WatchOptions {
  std::string name;  // IPC name
  bool exact = false;
  std::size_t count = 0;  // 0: no limit
  bool human = false;     // lines for a person (a terminal) instead of JSON lines
  std::vector<std::string> folders;
};
int runWatch(const WatchOptions& options);

}  // namespace mirvanectl
