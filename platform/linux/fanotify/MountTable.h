#pragma once
// The mounted file systems as the fanotify device sees them: which to mark, through
// which mount a file handle of each is opened again, and where each object shows.
// Parsing is apart from the system calls so that tests can give it fixed mountinfo
// text.
//
// Nothing here that the read loop calls waits on a file system. A FUSE server that
// has stopped answering (or a network server gone away) makes stat(2), statfs(2),
// fanotify_mark(2) and most opens of its mounts wait until it answers again, perhaps
// for ever; what the mount table needs of a mount beyond /proc/self/mountinfo's text
// (the mark, and the file-system id that events carry) is asked by a thread of its
// own per new mount (a probe), which reports back through wakeDescriptor(). A stuck
// probe holds back only its own mount.
//
// Paths the device keeps are "keyed": the file system's id as text, then the path of
// the object inside its file system ("fs:0011223344556677/home/u/x"), whatever mount
// it was learnt through. A client's path is made from one at the moment a record goes
// out, through the mounts that show the object then (views): a bind mount, a second
// mount, a file system moved elsewhere all name it as the client does, and nothing
// learnt through a mount that has gone is used again.
//
// File systems this machine's kernel lacks, and what is expected of them (they could
// not be tried here; their FUSE drivers stand in, covered folder by folder as FUSE is):
//   - f2fs: as ext4, a file system id from its UUID and handles by inode number;
//   - vfat, exfat: an id of their own; the mark is granted where the kernel can
//     encode their handles, which it makes from an entry's position in its folder,
//     so a folder renamed before its events are read may fail to resolve (a loss,
//     told as any other);
//   - NFS (the kernel's client): granted, with only this machine's own changes
//     reported (a change made on the server or by another client never reaches this
//     kernel); a mount whose server has gone holds back its own probe only.
// A refusal of any of them is said once in the log with the kernel's reason, and the
// watch folders there are covered folder by folder (FolderCover.h).
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/fanotify/FanotifyEvent.h"
#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

// What the device made of one mounted file system: watched, or not and why. People
// read these (mirvanectl status), so the reason is a phrase, with the system's error.
struct FileSystemState {
  std::string point;
  std::string type;
  bool watched = false;
  std::string reason;  // why not, when not watched
};

struct Mount {
  std::string point;   // where it is mounted, octal escapes undone
  std::string root;    // the folder of its file system that the mount shows
  std::string type;    // the file system type
  std::string source;  // the device or server it comes from
  dev_t dev = 0;       // the file system's device number (major:minor)
  int id = -1;         // the mount's id, unique while it is mounted
};

// The mounts listed in /proc/<pid>/mountinfo text, in order. Lines that do not
// have the form "id parent major:minor root point options [optional...] - type ..."
// are passed over.
std::vector<Mount> parseMountInfo(std::string_view text);

// Kernel and pseudo file systems (proc, sysfs, cgroup, ...): never marked.
bool pseudoFileSystem(std::string_view type);

// The key of a file system id (the first 8 bytes of a FileId) in keyed paths.
std::string fileSystemKey(std::string_view fsid);
// The keyed path of `pathInside` (absolute, inside its file system).
std::string keyedPath(std::string_view fsid, std::string_view pathInside);

// `pathInside` (absolute, inside its file system) as seen through a mount that shows
// `root` of that file system at `point`; nullopt when the mount does not show it.
std::optional<std::string> pathThroughMount(std::string_view pathInside, std::string_view root, std::string_view point);

// What became of a mount's probe: the kernel's answer to the whole-file-system mark
// (0: granted) and the file-system id its objects carry (none when statfs failed).
struct ProbeResult {
  int mountId = -1;  // -1 for a probe of a volume's top (see FileSystem::top)
  int markError = 0;
  std::optional<std::string> fsid;
  std::shared_ptr<FileDescriptor> top;  // the volume's top, mounted nowhere
};

class MountTable {
 public:
  // `group` is the fanotify group to mark, `mask` the mark's events. The group's
  // descriptor is duplicated for the probes, which may outlive the table.
  MountTable(int group, uint64_t mask);
  // A table that marks nothing and probes nothing: its mounts come from choosePoints.
  MountTable() : MountTable(-1, 0) {}
  ~MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // Reads /proc/self/mountinfo, starts a probe for every mount not seen before and
  // forgets the mounts gone. Never waits on a file system.
  struct Changes {
    std::vector<Mount> added;
    std::vector<Mount> gone;
    std::vector<std::string> goneFileSystems;  // the ids of file systems no mount shows any more
  };
  // With `wanted`, only the mounts it accepts are taken.
  Changes refresh(const std::function<bool(const Mount&)>& wanted = {});
  // The mounts /proc/self/mountinfo lists now (its text only).
  static std::vector<Mount> listed();

  // The probes' results that have come in since the last call, applied to the table.
  // Never waits.
  std::vector<ProbeResult> collect();

  // Waits up to `bound` for the probes started so far, applying what comes in (and
  // adding it to `applied`); the probes still out after it are left to report later.
  // Whether every probe came in.
  bool awaitProbes(std::chrono::milliseconds bound, std::vector<ProbeResult>* applied = nullptr);

  // Readable when a probe has reported (the read loop polls it; collect() clears it).
  int wakeDescriptor() const;

  // Whether any file system is marked.
  bool anyMarked() const;
  // The error of the last refused mark, for a clone that could mark nothing.
  int lastMarkError() const { return lastMarkError_; }

  // The mounts now listed, by id, and the state of each file system (by device).
  struct FileSystem {
    std::vector<int> mounts;  // ids, in mountinfo's order
    std::size_t probesOut = 0;
    bool marked = false;
    bool refusalLogged = false;
    int markError = 0;
    std::optional<std::string> fsid;  // of its whole mount, or of the first that said
    // A btrfs volume mounted only through subvolumes refuses the mark through each of
    // them (EXDEV): its top is mounted where nobody sees it (attached to no folder,
    // in no namespace: a descriptor of ours), and marked, and handles open through it.
    // Let go of with its last mount, so that the disk is freed when the user unmounts.
    std::shared_ptr<FileDescriptor> top;
    bool topTried = false;
  };
  const std::map<int, Mount>& mounts() const { return mounts_; }
  const FileSystem* fileSystemOf(dev_t dev) const;
  // The device of the file system whose objects carry `fsid`, when a mount said so.
  std::optional<dev_t> deviceOf(std::string_view fsid) const;

  // The mounts of the file system of `fsid` that a view of its objects goes through,
  // in mountinfo's order: a test gives them to choosePoints, the device through
  // refresh and collect.
  template <typename FsidOf>
  void choosePoints(const std::vector<Mount>& mounts, FsidOf fsidOf);

  // The mount point through which handles of the file system with id `fsid` open.
  std::optional<std::string> pointFor(std::string_view fsid) const;

  // Resolves a directory handle to the keyed path it has now; nullopt when the
  // directory is gone (ESTALE, or removed while still referenced) or cannot be
  // reached (no mount of its file system is known). Three system calls
  // (open_by_handle_at, readlink, close) once the mount it opens through is open.
  std::optional<std::string> resolve(const FileId& dir);

  // Handles open through a descriptor of their file system's mount, opened at the
  // first lookup and kept until this call: the caller lets go of them after each
  // batch of lookups (one translation), so that a busy stream pays the open once per
  // batch rather than once per directory, and a disk is never kept from being
  // unmounted longer than a batch takes. Changes to the mounts let go of them too.
  void releaseDescriptors() { kept_.clear(); }
  std::size_t keptDescriptors() const { return kept_.size(); }

  // Whether a directory that did not resolve is gone (deleted: ESTALE, or removed
  // while still referenced), rather than out of reach (its file system has no
  // usable mount, say). Only a gone directory is worth waiting for: its deletion
  // or rename, which names it, is on its way.
  bool isGone(const FileId& dir);

  // A keyed path as each mount of its file system shows it, one entry per mount in
  // mountinfo's order ("" where that mount does not show it). A path that is not
  // keyed is given back as it is, alone.
  void views(std::string_view path, std::vector<std::string>& out) const;

 private:
  struct Probes;
  void apply(const ProbeResult& result, std::vector<ProbeResult>& applied);
  void rebuildViews();
  FileDescriptor openHandle(const FileId& dir, const Mount** through);
  void mountTops();
  bool learnFsidThroughTops(const FileId& dir);

  std::shared_ptr<Probes> probes_;
  std::map<int, Mount> mounts_;                              // by id
  std::map<dev_t, FileSystem> fileSystems_;                  // by device
  std::unordered_map<std::string, dev_t> devices_;           // fsid -> device
  std::unordered_map<std::string, std::vector<int>> views_;  // fsid -> mount ids
  // The last key views() looked up and what it found: most records in a row are of
  // one file system. Reset by rebuildViews.
  mutable std::string lastKey_;
  mutable const std::vector<int>* lastShown_ = nullptr;
  std::unordered_map<std::string, int> points_;  // fsid -> the mount handles open through
  // fsid -> the descriptor handles open through now, and the mount it shows (null for
  // a volume's top); see releaseDescriptors. Emptied by rebuildViews.
  struct Kept {
    FileDescriptor at;
    const Mount* through = nullptr;
  };
  std::unordered_map<std::string, Kept> kept_;
  FileDescriptor ownDescriptors_;  // /proc/self/fd, where resolve reads each handle's path
  int lastMarkError_ = ENODEV;
  std::set<std::string> unknownFsids_;  // asked of the tops in vain, until the mounts change
};

template <typename FsidOf>
void MountTable::choosePoints(const std::vector<Mount>& mounts, FsidOf fsidOf) {
  mounts_.clear();
  fileSystems_.clear();
  devices_.clear();
  int id = 0;
  for (Mount mount : mounts) {
    if (pseudoFileSystem(mount.type)) continue;
    std::optional<std::string> fsid = fsidOf(mount.point);
    if (!fsid) continue;
    mount.id = id++;
    // Each file system id stands for one file system here.
    auto [known, fresh] = devices_.try_emplace(*fsid, static_cast<dev_t>(devices_.size() + 1));
    mount.dev = known->second;
    FileSystem& fs = fileSystems_[mount.dev];
    fs.mounts.push_back(mount.id);
    fs.marked = true;
    fs.fsid = *fsid;
    mounts_[mount.id] = std::move(mount);
  }
  rebuildViews();
}

}  // namespace platform::fanotify
