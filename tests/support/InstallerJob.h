#pragma once
// The launchd job that mirvane-utils writes for a daemon program, as a value.
#include <string>

#include "platform/Foundation/NSObject.h"

namespace testsupport {

inline platform::Value installerJob(const std::string& program) {
  return {
      {"Label", "com.quorvel.mirvane.daemon"},
      {"Program", program},
      {"KeepAlive", {{"PathState", {{"/tmp/mirvane-daemon.launch", true}, {"/var/run/mirvane-daemon.launch", true}}}}},
      {"UserName", "root"},
      {"StandardOutPath", "/var/log/mirvane.out.log"},
      {"StandardErrorPath", "/var/log/mirvane.error.log"},
      {"Version", "1.9"},
  };
}

}  // namespace testsupport
