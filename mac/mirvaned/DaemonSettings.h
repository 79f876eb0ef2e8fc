#pragma once
// The daemon's settings: which peers its service accepts, and which installed bundles
// it may replace for them.
//
// $MIRVANE_ROOT/etc/mirvane/mirvaned.conf holds "key = value" lines, any number of
// each, and "#" comments:
//
//   allow-uid = N                    accept peers running as user N
//   allow-group = NAME               accept peers running as a member of the group
//                                    NAME: its primary group or a supplementary one
//                                    as the group database lists them for the peer's
//                                    user when it connects (so a user added to the
//                                    group is admitted at once, with no new login
//                                    and no restart of the daemon)
//   allow-executable = /abs/path     narrows the allow-uid lines: a peer of an allowed
//                                    user is accepted only while its process runs one
//                                    of the named programs
//   allow-bundle = /abs/path.app     an installed bundle that updateClient:newBundle:
//                                    oldBundle: may replace for an accepted peer that
//                                    is not root (written by whoever installs the
//                                    sync application)
//
// An identity is a user id. A process's current executable proves nothing about who
// controls it (a preloaded library, or a process that connects and then execs the
// named program, shows the named program's path), so allow-executable only ever
// narrows: a file with allow-executable lines and no allow-uid or allow-group line
// admits nobody but root. Root is always accepted: it can do all of this without the daemon.
//
//   max-queued-bytes = N[K|M|G]      the most one client's queue holds (read by
//                                    loadMaxQueuedBytes below)
//   max-queues-per-user = N          the most queues one user other than root may
//                                    have registered at once (default 64)
//   max-queued-bytes-per-user = N[K|M|G]  what all the queues of one user other
//                                    than root hold together (default 512M); past
//                                    it, that user's largest queue is capped
//   disconnection-grace-seconds = S  how long the queue of a client whose connection
//                                    died is kept for it to pull again (default 5, at
//                                    most 3600; decimals allowed). Tests shorten it,
//                                    so that a case does not wait 5 s for the timer
//
// Without the file only root is accepted and no bundle is replaceable for anyone
// else; so it is when the file cannot be read or parsed (an unknown key included).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "platform/Foundation/NSConnection.h"

inline constexpr const char* kDaemonSettingsPath = "/etc/mirvane/mirvaned.conf";

inline constexpr size_t kDefaultMaxQueuesPerUser = 64;
inline constexpr size_t kDefaultMaxQueuedBytesPerUser = 512u * 1024 * 1024;

// The grace time of a client whose connection died, unless the settings say otherwise.
inline constexpr double kDisconnectionGraceSeconds = 5.0;
inline constexpr double kLongestDisconnectionGraceSeconds = 3600.0;

struct PeerIdentityRules {
  std::set<uid_t> uids;
  std::set<std::string> groups;  // group names, looked up at every check
  std::set<std::string> executables;

  // Only root: the rules without a settings file.
  static PeerIdentityRules rootOnly();

  bool accepts(const platform::PeerCredentials& peer) const;
  // Whether an allow-uid or allow-group line names the user `uid` (the group
  // database read now); the program is not looked at.
  bool admitsUser(uid_t uid) const;
};

// Whether the user `uid` belongs to the group `group` (by name): its primary group
// or a supplementary one, as the user and group databases say now. A user or group
// that the databases do not know belongs to nothing.
bool userInGroup(uid_t uid, const std::string& group);

// Peers the check turned away, each logged once with the setting that would admit
// it. A peer is its user id: every process of a user is that user as far as the
// check goes, and a hostile user may start any number of them. The memory is bounded:
// past kMaxLogged users the rest go unlogged, which is said once.
class PeerRefusalLog {
 public:
  static constexpr std::size_t kMaxLogged = 256;

  // The log line for a refusal of `peer` under `rules`, or nullopt when this user's
  // refusal was logged already (or the memory is full and that was said).
  std::optional<std::string> lineFor(const PeerIdentityRules& rules, const platform::PeerCredentials& peer);

 private:
  std::set<uid_t> logged_;
  bool fullSaid_ = false;
};

struct DaemonSettings {
  PeerIdentityRules peers = PeerIdentityRules::rootOnly();
  // The allow-bundle paths, absolute, without "." or ".." components, empty
  // components or a final "/".
  std::set<std::string> replaceableBundles;
  // Seconds between a client's death being noticed and its unregistration, unless it
  // pulls again meanwhile: more than 0, at most kLongestDisconnectionGraceSeconds.
  double disconnectionGraceSeconds = kDisconnectionGraceSeconds;
  // The bounds on one user's queues (root's are not bounded): how many, and what
  // they hold together.
  size_t maxQueuesPerUser = kDefaultMaxQueuesPerUser;
  size_t maxQueuedBytesPerUser = kDefaultMaxQueuedBytesPerUser;

  // The allow-bundle entry that `path` names (a final "/" aside), or nullopt.
  std::optional<std::string> replaceableBundle(const std::string& path) const;
};

// Parses the text of the settings file; on a line it cannot take, returns nullopt
// and describes the line in *error.
std::optional<DaemonSettings> parseDaemonSettings(const std::string& text, std::string* error);

// Reads the settings file (under MIRVANE_ROOT). A missing file gives the defaults;
// a file that cannot be read or parsed is logged and gives the defaults too.
DaemonSettings loadDaemonSettings();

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
