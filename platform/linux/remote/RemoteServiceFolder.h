#pragma once
// Where service names live as socket files, and how a name is claimed.
//
// Names registered by root: systemPath("/var/run/mirvane/"), owned by root, 0755.
// Names registered by another user: that user's own folder, 0700, owned by the
// user: systemPath("/run/user/<uid>")/mirvane whenever that runtime folder exists,
// belongs to the user and nobody else may write in it, whatever XDG_RUNTIME_DIR
// says (every process of the user, whatever its environment, must pick the same
// folder); otherwise systemPath("/tmp/mirvane-<uid>"). (systemPath: under
// $MIRVANE_ROOT when it is set, so that tests never share a folder with a desktop
// session.) A folder owned by someone else, or a symbolic link, is never used: no
// user can take another's name. Nor block it: when another user has taken
// /tmp/mirvane-<uid> first, the user's names live in a folder /tmp/mirvane-<uid>-XXXXXX
// (random) that the user makes and that lookups find again by its owner, as nobody
// else can make a folder that belongs to the user. Anyone can fill /tmp, so a process
// lists it at most once for a user and remembers what it found; each remembered
// folder's owner and mode are checked again at every use (an lstat, not a listing).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace platform::remote {

// A service name must be a plain file name: not empty, no '/', no NUL, not
// starting with '.', not ending with ".lock".
bool isValidServiceName(const std::string& name);

// The folder for names registered by `uid`, created if needed. nullopt (with
// `error` set) when it cannot be made safe. For a user other than root: its usual
// folder while that is the user's; otherwise the first of the user's folders beside
// it; otherwise, when another user holds the usual place, a new one beside it.
std::optional<std::string> prepareServiceFolder(uid_t uid, std::string& error);

// Folders a lookup by `uid` tries, in order: its own (when present and safe; else
// the user's folders beside it, one made when the usual place is taken and none is
// left, as a registration would make it), then root's (when present and safe).
std::vector<std::string> lookupFolders(uid_t uid);

// For a process about to lose the right to list /tmp (the app sandbox): makes the
// user's folder now, as a registration would, so that nobody can take its place
// later, and remembers which folders beside a taken one are the user's. Later
// lookups by `uid` use what was found; each folder's owner and mode are still
// checked at every lookup. Nothing to do for root.
void settleLookupFolders(uid_t uid);

// The folders that hold the names `uid` registers: the one a registration picks
// (made now if missing) and, when the usual place is taken, each of the user's
// folders beside it. The app sandbox lets a process connect to sockets beneath
// these and nowhere else. After settleLookupFolders, it lists nothing shared.
std::vector<std::string> ownServiceFolders(uid_t uid);

// How many times this process has listed a shared folder for a user's folders
// beside a taken one: at most once for each user and place. Tests count it.
std::size_t sharedFolderListings();

// A claimed name: the lock held for the service's lifetime and the listening socket
// (non-blocking; the caller takes it over), with the folder they are in.
struct Claim {
  FileDescriptor folder;
  std::string name;
  FileDescriptor lock;
  FileDescriptor listener;
  std::string socketPath;
};

enum class ClaimResult { Claimed, Held, Failed };
// Sweeps the folder of the names that services which ended left behind (socket and
// lock file, for every name whose lock nobody holds), then takes the lock beside the
// socket (non-blocking), replaces a stale socket and listens. Held: a live process
// holds the name. Every file is reached beneath the folder's descriptor, without
// following a link.
ClaimResult claimName(const std::string& folder, const std::string& name, Claim& claim, std::string& error);

// Releases a claim: the socket file and then the lock file go while the lock is
// still held, so no later holder's files are ever removed and nothing is left.
void releaseClaim(Claim& claim);

// Connects to `name` in `folder`: the socket (blocking, close-on-exec), or an
// invalid descriptor with errno set.
FileDescriptor connectToService(const std::string& folder, const std::string& name);

}  // namespace platform::remote
