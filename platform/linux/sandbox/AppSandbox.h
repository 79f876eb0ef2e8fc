#pragma once
// The app sandbox on Linux: containers in the user's data folder, and a Landlock
// ruleset that lets the process write only inside them, shuts TCP and UDP unless the
// entitlements open them, lets it connect to pathname Unix sockets only beneath its
// service folders (its host's and its sync application's), and keeps abstract Unix
// sockets and signals inside the sandbox. Socket pairs, and sockets handed over,
// stay open.
//
// What holds on which kernel (Landlock ABI):
//   11, 10  all of the above.
//   9       UDP is shut by a network namespace of its own (below), when the
//           entitlements open no network at all.
//   4 .. 8  pathname sockets outside the service folders are out of reach because
//           the process lives in a user and mount namespace of its own whose file
//           tree holds only what the policy names (below); UDP, and below 6
//           abstract sockets, as for 9; below 6 signals stay open.
//   1 .. 3  as for 4 .. 5, and TCP shut by the network namespace too.
// Below 9, a socket among the files the policy lets it read stays in reach.
// The namespaces: the process becomes the only member of a new user namespace
// (its own ids mapped to themselves), of a mount namespace whose root is a fresh
// read-only tmpfs holding bind mounts of the policy's folders and nothing else (no
// /tmp, no /run: no session bus, no display's sockets, no other service folder),
// and, without network entitlements, of a network namespace with no interface up.
// They need a single-threaded caller and a kernel that lets users make namespaces;
// where they cannot be made, `unapplied` says what stays open.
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
  std::vector<std::string> services;  // connect() to pathname Unix sockets beneath
  bool networkClient = false;         // the network client entitlement: TCP connect, UDP connect and send
  bool networkServer = false;         // the network server entitlement: TCP and UDP bind
  // At most this Landlock ABI, as an older kernel would offer; 0: all the kernel has.
  int abiLimit = 0;
};

struct Confinement {
  int abi = 0;                 // the Landlock ABI used; 0 when the kernel has no Landlock
  std::string isolated;        // what namespaces of its own shut in place of that ABI ("" when none were needed)
  std::string unapplied;       // what neither that ABI nor the namespaces shut ("" when all of it is shut)
  std::string isolationError;  // why the namespaces could not be made, when they were needed
  std::string error;           // why it failed
};

enum class Outcome { Confined, Unsupported, Failed };

// Confines the calling process (all its threads, and every child) for good. Paths
// of `policy` that do not exist are left out. A kernel whose Landlock predates a rule
// has the namespaces above shut what they can of it (the caller must then be
// single-threaded), and `unapplied` names each rule left open. Unsupported: the
// kernel has no Landlock; Failed: it has, and the ruleset could not be put in force
// (`error` says why).
Outcome confine(const Policy& policy, Confinement& result);

// What Landlock ABI `abi` cannot shut of `policy`, e.g. "TCP bind (ABI 4), TCP
// connect (ABI 4)"; "" when it shuts all of it. With `isolation` (what the
// namespaces made), only what they leave open too.
struct Isolation {
  bool files = false;    // the file tree holds only the policy's folders
  bool network = false;  // a network namespace with no interface up
};
std::string unappliedRules(const Policy& policy, int abi, Isolation isolation = {});

// The folders a sandboxed process reads without asking: the system's programs,
// libraries and settings, and its own entries under /proc.
std::vector<std::string> systemReadableFolders();

}  // namespace platform::sandbox
