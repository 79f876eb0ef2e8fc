#pragma once
// The real event device on Linux, built on fanotify: whole file systems marked with
// FAN_MARK_FILESYSTEM, events reported with directory handles and names, handles
// resolved to paths, and each change turned into the kernel record a user of the
// platform expects.
//
// The pieces are separate so that tests can drive the translation without the kernel:
//   FanotifyEvent - bytes read from a fanotify descriptor -> Event values;
//   Translator    - Events -> kernel records, keeping the directory-path cache
//                   (the mapping table is in Translator.cpp, beside the code);
//   MountTable    - which file systems to mark, and resolving handles;
//   Batcher       - the hold, and whole records for the reader;
//   FolderCover   - watch folders on file systems that refuse the whole mark,
//                   covered folder by folder with inotify;
//   this file     - the device calls that fsevents.cpp dispatches to, on a
//                   registry of clones.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/fanotify/MountTable.h"

namespace platform::fanotify {

// The device calls (see fsevents.h). openDevice fails with EPERM without root
// rights. cloneDevice makes a fanotify group of its own for the clone and stores
// the reader's descriptor in *cloneFd; readClone does the device's work in the
// reading thread (any other descriptor is read with read(2)).
int openDevice(int flags);
bool isDevice(int fd);
int cloneDevice(int fd, std::span<const int8_t> selection, int32_t* cloneFd);
ssize_t readClone(int fd, void* buffer, std::size_t size);

// readClone for one reader that reads the same clone again and again: which
// device it is, and the descriptor's O_NONBLOCK and SO_RCVTIMEO, are looked up
// once, when the reader is made (changes to them later are not seen). The
// descriptor must stay open as long as the reader is used.
class CloneReader {
 public:
  explicit CloneReader(int fd);
  ~CloneReader();
  CloneReader(const CloneReader&) = delete;
  CloneReader& operator=(const CloneReader&) = delete;
  ssize_t read(void* buffer, std::size_t size);

  // The watch folders (as setWatchFolders gave them) that records were lost under
  // since the last call: changes the device could not name, a file system mounted
  // there after the clone began, a queue overflow. Call on the reader's thread.
  std::vector<std::string> takeLostFolders();

 private:
  struct Found;
  int fd_;
  std::unique_ptr<Found> found_;
};

// The file systems the clone `fd` watches and those it could not, as of its last
// look at the mount table (at the clone, and at every mount or unmount since);
// nullopt when `fd` is no clone of this device. Safe on any thread.
std::optional<std::vector<FileSystemState>> cloneFileSystems(int fd);

// Clones still open. One ends once its reader's descriptor is closed or shut down;
// the device notices at its next call (this one included), and lets go of its
// fanotify group then.
int activeDevices();

// The folders the clients watch, whole, each time they change: which queues a loss
// concerns, and which unmounts are worth a line in the log. Any thread.
struct WatchFolder {
  std::string path;
  bool recursive = true;
};
void setWatchFolders(std::vector<WatchFolder> folders);

// Why changes under `folder` cannot be seen: the file system that holds it refused
// to be marked (its type, mount point and the kernel's reason) or does not answer;
// nullopt when they can be, or when nobody can tell (no root rights). Any thread.
// In a process without a clone it asks the kernel itself, for a bounded time.
std::optional<std::string> unwatchedReason(const std::string& folder);

// Whether a clone of this process covers `folder` folder by folder now (on a file
// system that refuses the whole mark, see FolderCover.h): its tree's watches are
// placed. For tests, which must not change a folder before it is watched.
bool coveredFolder(const std::string& folder);

// How many directory paths each clone made from now on keeps (kDirectoryCacheLimit
// unless changed): tests make it small, so that directories are evicted.
void setDirectoryCacheLimit(std::size_t limit);

}  // namespace platform::fanotify
