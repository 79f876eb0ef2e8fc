#pragma once
// The mounted file systems as the fanotify device sees them: which to mark, and
// through which mount a file handle of each is opened again. Parsing is apart from
// the system calls so that tests can give it fixed mountinfo text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

struct Mount {
  std::string point;  // where it is mounted, octal escapes undone
  std::string root;   // the folder of its file system that the mount shows
  std::string type;   // the file system type
};

// The mounts listed in /proc/<pid>/mountinfo text, in order. Lines that do not
// have the form "id parent major:minor root point options [optional...] - type ..."
// are passed over.
std::vector<Mount> parseMountInfo(std::string_view text);

// Kernel and pseudo file systems (proc, sysfs, cgroup, ...): never marked.
bool pseudoFileSystem(std::string_view type);

// What the device made of one mounted file system: watched, or not and why. People
// read these (mirvanectl status), so the reason is a phrase, with the system's error.
struct FileSystemState {
  std::string point;
  std::string type;
  bool watched = false;
  std::string reason;  // why not, when not watched
};

// A handle as the device keeps it: the file system id (8 bytes), the handle type
// (4 bytes, native order) and the handle's bytes.
using FileId = std::string;

class MountTable {
 public:
  // Marks every disk and memory file system listed in /proc/self/mountinfo with
  // `mask` on the fanotify group `group`; a mark the kernel refuses is skipped.
  // Fails (errno set) only when not one file system could be marked. Marking again
  // (after a mount) adds the new ones and keeps the rest.
  bool markFileSystems(int group, uint64_t mask);

  // Every mount the last markFileSystems looked at (pseudo file systems left out),
  // watched or not, in the mount table's order.
  const std::vector<FileSystemState>& states() const { return states_; }

  // Chooses, for each file system of `mounts` (keyed by its id), the mount that
  // shows the whole file system where there is one, else the first seen.
  // `fsidOf` gives a mount point's file system id, or nullopt when it cannot be
  // reached. Used by markFileSystems; apart for tests.
  template <typename FsidOf>
  void choosePoints(const std::vector<Mount>& mounts, FsidOf fsidOf);

  // The mount point through which handles of the file system with id `fsid` open.
  std::optional<std::string> pointFor(std::string_view fsid) const;

  // Resolves a directory handle to its current absolute path; nullopt when the
  // directory is gone (ESTALE, or removed while still referenced) or cannot be
  // reached.
  std::optional<std::string> resolve(const FileId& dir) const;

  // Whether a directory that did not resolve is gone (deleted: ESTALE, or removed
  // while still referenced), rather than out of reach (its file system has no
  // usable mount, say). Only a gone directory is worth waiting for: its deletion
  // or rename, which names it, is on its way.
  bool isGone(const FileId& dir) const;

 private:
  FileDescriptor openHandle(const FileId& dir) const;
  void choose(const Mount& mount, const std::string& fsid, std::unordered_map<std::string, bool>& wholeShown);
  std::unordered_map<std::string, std::string> points_;  // fsid -> mount point
  std::vector<FileSystemState> states_;
};

template <typename FsidOf>
void MountTable::choosePoints(const std::vector<Mount>& mounts, FsidOf fsidOf) {
  std::unordered_map<std::string, bool> wholeShown;
  points_.clear();
  for (const Mount& mount : mounts) {
    if (pseudoFileSystem(mount.type)) continue;
    if (std::optional<std::string> fsid = fsidOf(mount.point)) choose(mount, *fsid, wholeShown);
  }
}

}  // namespace platform::fanotify
