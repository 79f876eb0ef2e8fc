#pragma once
// The app sandbox on Linux: containers in the user's data folder, and a Landlock
// ruleset that lets the process write only inside them, shuts TCP unless the
// entitlements open it, and keeps abstract Unix sockets and signals inside the
// sandbox. Pathname Unix sockets (the remote messaging's services) and socket pairs
// stay open: connecting to one is no file access that Landlock governs.
//
// Container of an app:  ${XDG_DATA_HOME:-$HOME/.local/share}/Mirvane/Containers/<bundle id>/Data
// Group container:      ${XDG_DATA_HOME:-$HOME/.local/share}/Mirvane/Group Containers/<group id>
// Both are made 0700 and must belong to the user; a symbolic link on the way in is
// refused.
#include <optional>
#include <string>
#include <vector>

namespace platform::sandbox {

std::string dataFolder();

// Creates (or checks) the folder and every missing parent below dataFolder(), 0700.
// nullopt with `error` when it cannot be made or is not the user's own.
std::optional<std::string> prepareContainer(const std::string& bundleIdentifier, std::string& error);
std::optional<std::string> prepareGroupContainer(const std::string& groupIdentifier, std::string& error);

struct Policy {
  std::vector<std::string> writable;  // read, write, create, remove beneath
  std::vector<std::string> readable;  // read and execute beneath
  bool tcpConnect = false;            // the network client entitlement
  bool tcpBind = false;               // the network server entitlement
  // At most this Landlock ABI, as an older kernel would offer; 0: all the kernel has.
  int abiLimit = 0;
};

struct Confinement {
  int abi = 0;            // the Landlock ABI used; 0 when the kernel has no Landlock
  std::string unapplied;  // what that ABI cannot shut ("" when it shuts all of it)
  std::string error;      // why it failed
};

enum class Outcome { Confined, Unsupported, Failed };

// Confines the calling process (all its threads, and every child) for good. Paths
// of `policy` that do not exist are left out. A kernel whose Landlock predates a rule
// confines without it, and `unapplied` names each such rule. Unsupported: the
// kernel has no Landlock; Failed: it has, and the ruleset could not be put in force
// (`error` says why).
Outcome confine(const Policy& policy, Confinement& result);

// What Landlock ABI `abi` cannot shut of `policy`, e.g. "TCP bind and connect (ABI 4)";
// "" when it shuts all of it.
std::string unappliedRules(const Policy& policy, int abi);

// The folders a sandboxed process reads without asking: the system's programs,
// libraries and settings, and its own entries under /proc.
std::vector<std::string> systemReadableFolders();

}  // namespace platform::sandbox
