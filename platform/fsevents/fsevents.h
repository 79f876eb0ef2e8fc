#pragma once
// The kernel's file-system event device: its published constants and the clone
// request, and the two calls that open and clone it. Which device answers is
// decided in one place (fsevents.cpp):
//   - $MIRVANE_ROOT/dev/fsevents is a Unix socket: the replay device (tests);
//   - otherwise the real device, built on fanotify.
// Either way the clone's descriptor is read with fsevents_read (read(2) on the
// platform) and delivers whole kernel records, at most 131072 bytes per read;
// shutdown(2) on it wakes a blocked read, which then returns 0.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/fanotify/FanotifyDevice.h"

// Event types, indexes into the clone's selection.
constexpr int FSE_CREATE_FILE = 0;
constexpr int FSE_DELETE = 1;
constexpr int FSE_STAT_CHANGED = 2;
constexpr int FSE_RENAME = 3;
constexpr int FSE_CONTENT_MODIFIED = 4;
constexpr int FSE_EXCHANGE = 5;
constexpr int FSE_FINDER_INFO_CHANGED = 6;
constexpr int FSE_CREATE_DIR = 7;
constexpr int FSE_CHOWN = 8;

constexpr int8_t FSE_IGNORE = 0;
constexpr int8_t FSE_REPORT = 1;

// Argument types.
constexpr uint16_t FSE_ARG_VNODE = 1;
constexpr uint16_t FSE_ARG_STRING = 2;
constexpr uint16_t FSE_ARG_DONE = 0xB33F;

struct fsevent_clone_args {
  int8_t* event_list;
  int32_t num_events;
  int32_t event_queue_depth;
  int32_t* fd;
};

constexpr unsigned long FSEVENTS_CLONE = 0x80187301;

namespace platform {

// Opens the event device "/dev/fsevents" (resolved under MIRVANE_ROOT). Returns a
// descriptor, or -1 with errno set (EACCES/EPERM without root rights, like the real one).
int fsevents_open(int flags);

// The clone request: FSEVENTS_CLONE with its argument block. On success stores the
// clone's descriptor in *args->fd and returns 0; otherwise returns -1 with errno set.
int fsevents_ioctl(int fd, unsigned long request, fsevent_clone_args* args);

// read(2) on a clone: whole kernel records, at most `size` bytes of them; 0 once the
// clone has been shut down or the device has ended; -1 with errno otherwise (EINTR,
// EAGAIN when O_NONBLOCK or SO_RCVTIMEO ends the wait, EINVAL when `size` cannot
// hold one record). The real device does its work here, in the reading thread.
// Any other descriptor is read with read(2).
ssize_t fsevents_read(int fd, void* buffer, size_t size);

// What the clone `fd` watches: each mounted file system, watched or not and why
// (the real device); nullopt for a clone that cannot say (the replay device).
using FseventsFileSystem = fanotify::FileSystemState;
std::optional<std::vector<FseventsFileSystem>> fsevents_filesystems(int fd);

// fsevents_read for a read loop: the clone's device, O_NONBLOCK and SO_RCVTIMEO
// are looked up once, when the reader is made, instead of on every read.
using FseventsReader = fanotify::CloneReader;

// Beside the records, what the real device can say of the clients' folders (the
// replay device says nothing):
//   - fsevents_watch_folders: the folders the clients watch, all of them, each time
//     they change; the device tells which of them lost records
//     (FseventsReader::takeLostFolders) and logs an unmount under them;
//   - fsevents_unwatched_reason: why changes under a folder cannot be seen (its file
//     system refused to be marked, or does not answer), nullopt when they can be or
//     when this cannot be told.
using FseventsWatchFolder = fanotify::WatchFolder;
void fsevents_watch_folders(std::vector<FseventsWatchFolder> folders);
std::optional<std::string> fsevents_unwatched_reason(const std::string& folder);

}  // namespace platform
