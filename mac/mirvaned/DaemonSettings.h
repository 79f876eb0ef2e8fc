#pragma once
// The daemon's one setting: which peers its service accepts.
//
// $MIRVANE_ROOT/etc/mirvane/mirvaned.conf holds lines "allow-uid = N" and
// "allow-executable = /absolute/path" (the executable of the peer's process), any
// number of each, and "#" comments. A peer that matches any line is accepted.
// Without the file only peers running as root are accepted, and so it is when the
// file cannot be parsed.
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "platform/Foundation/NSConnection.h"

inline constexpr const char* kDaemonSettingsPath = "/etc/mirvane/mirvaned.conf";

struct PeerIdentityRules {
  std::set<uid_t> uids;
  std::set<std::string> executables;

  // Only root: the rules without a settings file.
  static PeerIdentityRules rootOnly();

  bool accepts(const platform::PeerCredentials& peer) const;
};

// Parses the text of the settings file; on a line it cannot take, returns nullopt
// and describes the line in *error.
std::optional<PeerIdentityRules> parsePeerIdentityRules(const std::string& text, std::string* error);

// Reads the settings file (under MIRVANE_ROOT). A missing file gives rootOnly();
// a file that cannot be read or parsed is logged and gives rootOnly() too.
PeerIdentityRules loadPeerIdentityRules();

// "max-queued-bytes = N" (N bytes, or with a K, M or G suffix for 1024-based
// units): the most one client's queue holds before it drops its records until the
// client pulls. Once at most; other keys are left to their own readers.
inline constexpr const char* kMaxQueuedBytesKey = "max-queued-bytes";
// The value of the key in the settings text; `fallback` when absent. nullopt, with
// the line described in *error, when the key's value is not a positive size.
std::optional<size_t> parseMaxQueuedBytes(const std::string& text, size_t fallback, std::string* error);
// From the settings file; the queue's default when the file or the key is absent,
// or when the value cannot be taken (which is logged).
size_t loadMaxQueuedBytes();
