#pragma once
// The watch folders on file systems that refuse a whole-file-system mark (FUSE,
// overlayfs merged views), covered folder by folder with inotify, as inotifywait -r
// covers a tree: a watch on every folder of each covered tree, kept as folders
// appear, move and go. A folder outside every covered tree costs nothing.
//
// Why inotify, and not fanotify inode marks: a group whose marks include a
// whole-file-system mark refuses inode marks on these file systems (EXDEV), and the
// inode marks of one group on them must all lie on one superblock, so each would
// need a group of its own (fs.fanotify.max_user_groups bounds them); one inotify
// instance serves them all, and names a folder by a watch whose path the cover
// keeps, where a FUSE file handle often cannot be opened again.
//
// Placing a watch looks the folder up, which waits on a FUSE server that does not
// answer: each covered tree is walked by a thread of its own (a walker), which
// reports what it placed through wakeDescriptor(); a stuck server holds back only
// its own tree. The reader's side (cover, collect, readEvents, covered) runs on the
// device's reading thread only.
//
// Records (inotify -> kernel record):
//   IN_CREATE (IN_ISDIR)               -> FSE_CREATE_FILE (FSE_CREATE_DIR)
//   IN_DELETE                          -> FSE_DELETE
//   IN_CLOSE_WRITE                     -> FSE_CONTENT_MODIFIED
//   IN_ATTRIB                          -> FSE_STAT_CHANGED
//   IN_MOVED_FROM + IN_MOVED_TO        -> FSE_RENAME (paired by cookie within a read)
//   IN_MOVED_FROM alone / IN_MOVED_TO alone -> FSE_DELETE / FSE_CREATE_*
//   IN_DELETE_SELF, IN_MOVE_SELF of a root  -> FSE_DELETE of the root (its watches go)
// What inotify cannot tell, and is not reported: the process behind a change (so the
// daemon's own changes there are not left out; it makes none), an exchange (two
// renames), a truncation by path (IN_MODIFY without a close), and changes inside a
// folder made before its watch was placed (a folder created and filled at once).
// Paths are those of the mount the tree was reached through.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

// Folders covered at most, in all trees: past this many, the rest are left out and
// that is logged once. Every inotify watch of a user counts against
// fs.inotify.max_user_watches, which all of root's programs share and which the
// kernel sizes by the machine's memory (a watch costs it some 1 KB): the cover takes
// at most half of it, read again as each walk begins, so that an administrator who
// raises the limit for a large tree needs no restart. kCoverWatchLimit stands in
// where the limit cannot be read.
constexpr std::size_t kCoverWatchLimit = 32768;
std::size_t coverWatchLimit();  // half the system's limit, or what setCoverWatchLimit set

// For tests: a bound of `limit` folders in place of the system's (0: the system's
// again), for the walks that begin from now on.
void setCoverWatchLimit(std::size_t limit);

class FolderCover {
 public:
  explicit FolderCover(std::array<bool, 9> selection);
  ~FolderCover();
  FolderCover(const FolderCover&) = delete;
  FolderCover& operator=(const FolderCover&) = delete;

  // The inotify instance (readable when events came) and the walkers' reports.
  int descriptor() const;
  int wakeDescriptor() const;

  // The trees to cover now (a mount inside another tree is a tree of its own), and
  // those of them covered without the folders below (a watch folder that is not
  // recursive: one watch): a walker starts for each new one; the watches of a tree no
  // longer wanted are taken away.
  void cover(const std::set<std::string>& roots, const std::set<std::string>& alone = {});

  // Applies what the walkers placed since the last call.
  void collect();

  // Reads what inotify has queued; emits one kernel record per change. Whether
  // inotify's queue overflowed (changes were lost).
  bool readEvents(const std::function<void(std::string_view record)>& emit);

  // Whether the walk of the tree deepest above `folder` has finished.
  bool covered(const std::string& folder) const;
  // The roots of the trees wanted now, walked or not.
  const std::set<std::string>& roots() const { return roots_; }

 private:
  struct Shared;
  struct Walker;
  void walk(const std::string& root, const std::string& path);
  void emitOne(const std::function<void(std::string_view)>& emit, uint32_t type,
               std::initializer_list<std::string_view> paths);
  void movedDirectory(const std::string& from, const std::string& to);
  void forgetUnder(const std::string& path);
  void takeAway(int watch);

  std::array<bool, 9> selection_;
  std::shared_ptr<Shared> shared_;
  std::set<std::string> roots_;
  std::set<std::string> alone_;                             // of roots_: covered without the folders below
  std::map<std::string, std::shared_ptr<Walker>> walkers_;  // by root
  std::unordered_map<int, std::string> paths_;              // watch -> folder path
  std::set<int> takenAway_;                                 // watches removed here, whose IN_IGNORED is to come
  std::set<int> goneBeforeCollected_;                       // IN_IGNORED read before the walker's report of it
  std::string scratch_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace platform::fanotify
