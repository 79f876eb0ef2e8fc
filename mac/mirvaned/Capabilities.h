#pragma once
// The rights the daemon works with, as Linux splits root's into capabilities. A
// daemon started as root without one of them (a service unit's
// CapabilityBoundingSet= that leaves it out, a container's default set) would run
// blind: watch nothing, see no peer's program, or give the wrong reason for a
// refusal. It says which it lacks and ends instead (main.cpp).
#include <string>
#include <vector>

struct NeededCapability {
  const char* name;  // "CAP_SYS_ADMIN"
  const char* why;
};

// Every capability the daemon needs, with what it needs it for.
const std::vector<NeededCapability>& neededCapabilities();

// The needed capabilities this process lacks, in the order above (none where the
// kernel does not say).
std::vector<NeededCapability> missingCapabilities();

// The line to log for `missing`: every name with its reason.
std::string missingCapabilitiesLine(const std::vector<NeededCapability>& missing);
