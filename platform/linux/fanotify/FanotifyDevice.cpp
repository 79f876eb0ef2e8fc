#include "platform/linux/fanotify/FanotifyDevice.h"
#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <set>
#include <thread>
#include <unordered_set>

#include "platform/fsevents/KernelRecord.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"

// How Linux changes become kernel records
// ---------------------------------------
// fanotify change (FAN_REPORT_DFID_NAME + FID + TARGET_FID)  ->  kernel record (path arguments)
//
//   FAN_CREATE, not FAN_ONDIR (file, symlink, fifo, socket,    ->  FSE_CREATE_FILE (0)       path
//     device node, new hard link)
//   FAN_CREATE | FAN_ONDIR                                      ->  FSE_CREATE_DIR (7)        path
//   FAN_DELETE, file or directory                               ->  FSE_DELETE (1)            path
//   FAN_CLOSE_WRITE                                             ->  FSE_CONTENT_MODIFIED (4)  path
//   FAN_ATTRIB (mode, owner, times, link count, xattrs; on a    ->  FSE_STAT_CHANGED (2)      path
//     directory itself too)
//   FAN_RENAME (old and new directory + name in one event)      ->  FSE_RENAME (3)            source, destination
//   two FAN_RENAMEs in a row, the second the exact reverse of   ->  FSE_EXCHANGE (5)          first, second
//     the first and moving a different object: the two halves
//     of renameat2(RENAME_EXCHANGE)
//
// When the kernel merges several changes of one object into one event (it does so
// while the reader is behind, even across other changes), the records come out in
// the order the changes can only have happened, create, content, attributes,
// delete, unless the events around the merged one, or the disk, place the
// deletion elsewhere (see mergedOrder): the records of a name end in the state the
// disk has.
//
// Content changes are taken at FAN_CLOSE_WRITE rather than FAN_MODIFY: the platform
// reports a modified file once, when its writer closes it, not for every write(2);
// and a reader that looks at the file then sees it whole. A file opened for writing
// and closed unwritten is reported too (Linux cannot tell), which costs a client one
// needless look.
//
// Deliberately not reported:
//   - FSE_FINDER_INFO_CHANGED (6) and FSE_CHOWN (8): Linux has no Finder info, and a
//     change of owner is indistinguishable from any other attribute change, so it
//     arrives as FSE_STAT_CHANGED;
//   - overwriting the destination of a rename: only the rename is reported, as the
//     platform does;
//   - FAN_MODIFY, FAN_ACCESS, opens and closes without writing, FAN_DELETE_SELF and
//     FAN_MOVE_SELF (the entry events of the parent say it all);
//   - changes made by the device's own process (the daemon's log writes would feed
//     back into the stream);
//   - pseudo file systems (proc, sysfs, cgroup, ...) and any file system whose mark
//     the kernel refuses;
//   - a change inside a directory that is gone by the time the event is read and
//     that the device cannot name: not in the directory cache, and not deleted or
//     renamed in the events that arrive within a short hold (kHoldTime) after it;
//     a change without a directory handle is dropped at once, as nothing later
//     could name it;
//   - an exchange whose two halves are not read together (another change between
//     them, or the second half later than the hold) arrives as two FSE_RENAMEs. A
//     read that ends in a rename is held only while its source name still exists
//     (as after the first half of an exchange); a plain rename goes out at once;
//   - a change whose path is longer than 4095 bytes: a record's path text and its
//     zero byte must fit the reader's 4096-byte scratch area;
//   - a change to a name that cannot be written as text (a path that is not UTF-8,
//     legal on Linux, impossible on the platform): clients could not be told which
//     file it was. A rename from such a name is reported as the creation of its
//     destination (FSE_CREATE_FILE or FSE_CREATE_DIR), a rename to one as the
//     deletion of its source (FSE_DELETE); an exchange with one is, at the side that
//     has text, the deletion of what was there and the creation of what came;
//   - types whose selection byte is FSE_IGNORE.
// A kernel queue overflow (FAN_Q_OVERFLOW; rare with FAN_UNLIMITED_QUEUE, which
// lifts the 16,384-event limit a slow reader would otherwise hit) is logged once per
// occurrence and drops the directory cache; the device carries on.

namespace platform::fanotify {

namespace {

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;

// Bounds of the directory cache: past this many entries it is dropped and
// refilled on demand, and a look-ahead for a gone directory follows at most this
// many gone parents.
constexpr std::size_t kCacheLimit = 65536;
constexpr int kLookAheadDepth = 16;

// How long a batch waits for more events when it cannot be completed yet: the
// second half of a possible exchange (the kernel queues both halves within one
// system call), or the deletion or rename that names a gone directory.
constexpr std::chrono::milliseconds kHoldTime{20};

constexpr std::size_t kReadSize = 256 * 1024;

std::atomic<int> runningDevices{0};

bool under(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Reads one FID-style info record: file system id, file handle and, for the
// *_NAME kinds, the entry name that follows the handle.
bool readFileId(std::string_view info, FileId& id, std::string* name) {
  constexpr std::size_t kFsidAt = sizeof(fanotify_event_info_header);
  constexpr std::size_t kHandleAt = kFsidAt + sizeof(__kernel_fsid_t);
  if (info.size() < kHandleAt + sizeof(file_handle)) return false;
  uint32_t handleBytes;
  std::memcpy(&handleBytes, info.data() + kHandleAt, sizeof handleBytes);
  std::size_t bytesAt = kHandleAt + sizeof(file_handle);
  if (handleBytes > info.size() - bytesAt) return false;
  id.assign(info.data() + kFsidAt, sizeof(__kernel_fsid_t));
  id.append(info.data() + kHandleAt + sizeof(uint32_t), sizeof(int32_t));
  id.append(info.data() + bytesAt, handleBytes);
  if (name != nullptr) {
    std::string_view rest = info.substr(bytesAt + handleBytes);
    *name = std::string(rest.substr(0, rest.find('\0')));
  }
  return true;
}

}  // namespace

void parseEvents(std::string_view bytes, std::vector<Event>& out) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, bytes.data() + offset, sizeof meta);
    if (meta.vers != FANOTIFY_METADATA_VERSION || meta.metadata_len < sizeof meta ||
        meta.event_len < meta.metadata_len || meta.event_len > bytes.size() - offset)
      return;
    FileDescriptor object(meta.fd >= 0 ? meta.fd : -1);  // not used: events name objects by handle
    Event event;
    event.mask = meta.mask;
    event.pid = meta.pid;
    std::string_view infos = bytes.substr(offset + meta.metadata_len, meta.event_len - meta.metadata_len);
    while (infos.size() >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header header;
      std::memcpy(&header, infos.data(), sizeof header);
      if (header.len < sizeof header || header.len > infos.size()) break;
      std::string_view info = infos.substr(0, header.len);
      switch (header.info_type) {
        case FAN_EVENT_INFO_TYPE_FID: readFileId(info, event.object, nullptr); break;
        case FAN_EVENT_INFO_TYPE_DFID: readFileId(info, event.dir, nullptr); break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME: readFileId(info, event.dir, &event.name); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: readFileId(info, event.oldDir, &event.oldName); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: readFileId(info, event.newDir, &event.newName); break;
        default: break;
      }
      infos.remove_prefix(header.len);
    }
    out.push_back(std::move(event));
    offset += meta.event_len;
  }
}

// ---- Translator -------------------------------------------------------------

Translator::Translator(std::array<bool, 9> selection, pid_t ownPid, Resolver resolver, SourceTest sourceExists,
                       GoneTest isGone)
    : selection_(selection),
      ownPid_(ownPid),
      resolver_(std::move(resolver)),
      sourceExists_(std::move(sourceExists)),
      isGone_(std::move(isGone)) {}

// A directory that failed to resolve is worth waiting for only when it is gone:
// its deletion or rename, which names it, is then already on its way. One without
// a handle, or one that cannot be reached (a file system without a usable mount,
// say), will never be named, and waiting for it would stall every event after it.
bool Translator::mayBeNamedLater(const FileId& dir) const { return !dir.empty() && (!isGone_ || isGone_(dir)); }

std::size_t Translator::translate(std::span<const Event> events, const Emit& emit, bool hold) {
  ++batch_;
  std::erase_if(retired_, [this](const auto& entry) {
    if (entry.second + 2 > batch_) return false;
    cache_.erase(entry.first);
    return true;
  });

  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!deferred_.empty()) emitDeferred(emit, i);
    const Event& event = events[i];
    if (event.mask & FAN_Q_OVERFLOW) {
      overflowed();
      continue;
    }
    if (event.pid == ownPid_) continue;
    const bool isDir = (event.mask & FAN_ONDIR) != 0;

    if (event.mask & FAN_RENAME) {
      const bool last = i + 1 == events.size();
      if (hold && last && !sourceExists_) return holdAt(i, emit);
      auto from = entryPath(event.oldDir, event.oldName, events, i);
      auto to = entryPath(event.newDir, event.newName, events, i);
      if (hold && ((!from && mayBeNamedLater(event.oldDir)) || (!to && mayBeNamedLater(event.newDir))))
        return holdAt(i, emit);
      // Only the first half of an exchange leaves an entry at its source; a plain
      // rename at the end is complete as it stands and goes out at once.
      if (hold && last && from && sourceExists_(*from)) return holdAt(i, emit);
      if (i + 1 < events.size() && isExchangePair(event, events[i + 1])) {
        const Event& other = events[++i];
        if (from && to) {
          const bool otherIsDir = (other.mask & FAN_ONDIR) != 0;
          directoriesExchanged(isDir ? event.object : FileId(), *from, otherIsDir ? other.object : FileId(), *to);
          if (isValidUTF8(*from) && isValidUTF8(*to)) {
            emitRecord(emit, FSE_EXCHANGE, event.pid, {*from, *to});
          } else {
            // One side has no text: at the other, one object went and another came.
            const std::string& named = isValidUTF8(*from) ? *from : *to;
            const bool arrivedIsDir = isValidUTF8(*from) ? otherIsDir : isDir;
            emitRecord(emit, FSE_DELETE, event.pid, {named});
            emitRecord(emit, arrivedIsDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, event.pid, {named});
          }
        }
        continue;
      }
      if (from && to) {
        if (isDir) directoryMoved(event.object, *from, *to);
        // A name that cannot be written as text cannot be told to a client: a move
        // from one is the creation of its destination, a move to one the deletion
        // of its source.
        const bool fromText = isValidUTF8(*from), toText = isValidUTF8(*to);
        if (fromText && toText)
          emitRecord(emit, FSE_RENAME, event.pid, {*from, *to});
        else if (toText)
          emitRecord(emit, isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, event.pid, {*to});
        else if (fromText)
          emitRecord(emit, FSE_DELETE, event.pid, {*from});
      } else if (isDir && to && !event.object.empty()) {
        remember(event.object, *to);
      }
      continue;
    }

    if (!(event.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_DELETE))) continue;
    auto path = entryPath(event.dir, event.name, events, i);
    if (hold && !path && mayBeNamedLater(event.dir)) return holdAt(i, emit);
    if (isDir && (event.mask & FAN_DELETE) && !event.object.empty()) retired_.emplace_back(event.object, batch_);
    if (!path) continue;
    const Order order = mergedOrder(events, i, *path);
    if (order == Order::deleteFirst) emitRecord(emit, FSE_DELETE, event.pid, {*path});
    if (event.mask & FAN_CREATE) {
      if (isDir && !event.object.empty()) remember(event.object, *path);
      emitRecord(emit, isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, event.pid, {*path});
    }
    if ((event.mask & FAN_CLOSE_WRITE) && !isDir) emitRecord(emit, FSE_CONTENT_MODIFIED, event.pid, {*path});
    if (event.mask & FAN_ATTRIB) emitRecord(emit, FSE_STAT_CHANGED, event.pid, {*path});
    if (order == Order::deleteLast) emitRecord(emit, FSE_DELETE, event.pid, {*path});
    if (order == Order::deleteAfterWitness) deferred_.push_back({lastArrival(events, i), event.pid, *path});
  }
  emitDeferred(emit, events.size());
  return events.size();
}

// The kernel merges a change into an unread event of the same directory, name and
// object even when other changes came between them, and a merged event no longer
// says in which order its changes happened. The deletion is the one whose place
// matters, and the events around it say where it goes:
//   - a later event of the batch that moves the same object back to this name
//     (a to b, b to a, then a removed): the deletion came after that move;
//   - nothing later, but creation and deletion merged: the disk tells. If the name
//     exists now, it was removed and then made again (rm h2; ln h1 h2); otherwise
//     it was made and then removed.
// Without a deletion, or with nothing that says otherwise, the order is the one
// changes can only have happened in: create, content, attributes, delete.
Translator::Order Translator::mergedOrder(std::span<const Event> events, std::size_t index,
                                          const std::string& path) const {
  const Event& event = events[index];
  if (!(event.mask & FAN_DELETE)) return Order::noDelete;
  if (!(event.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_ATTRIB))) return Order::deleteLast;
  if (lastArrival(events, index) != index) return Order::deleteAfterWitness;
  if ((event.mask & FAN_CREATE) && sourceExists_ && sourceExists_(path)) return Order::deleteFirst;
  return Order::deleteLast;
}

// The last event after `index` that moves the object of events[index] to its name;
// `index` itself when there is none.
std::size_t Translator::lastArrival(std::span<const Event> events, std::size_t index) const {
  const Event& event = events[index];
  std::size_t last = index;
  if (event.object.empty()) return last;
  for (std::size_t later = index + 1; later < events.size(); ++later) {
    const Event& other = events[later];
    if ((other.mask & FAN_RENAME) && other.object == event.object && other.newDir == event.dir &&
        other.newName == event.name)
      last = later;
  }
  return last;
}

// Deletions held back behind the move that witnesses them go out once that move
// has. A batch that stops early (held for more events) lets them all go first:
// late rather than lost.
void Translator::emitDeferred(const Emit& emit, std::size_t processedUpTo) {
  std::erase_if(deferred_, [&](const Deferred& d) {
    if (d.after >= processedUpTo) return false;
    emitRecord(emit, FSE_DELETE, d.pid, {d.path});
    return true;
  });
}

std::size_t Translator::holdAt(std::size_t index, const Emit& emit) {
  emitDeferred(emit, static_cast<std::size_t>(-1));
  return index;
}

bool Translator::isExchangePair(const Event& first, const Event& second) const {
  return (second.mask & FAN_RENAME) && second.pid == first.pid && !first.object.empty() &&
         !second.object.empty() && first.object != second.object && first.oldDir == second.newDir &&
         first.oldName == second.newName && first.newDir == second.oldDir && first.newName == second.oldName;
}

// The directory's path at the time of events[index]. A directory that is gone
// (and not cached) may still be named by a later event of the same batch: its own
// deletion or rename carries its parent and name.
std::optional<std::string> Translator::directoryPath(const FileId& dir, std::span<const Event> events,
                                                     std::size_t index, int depth) {
  if (dir.empty()) return std::nullopt;
  if (auto cached = cache_.find(dir); cached != cache_.end()) return cached->second;
  if (auto resolved = resolver_(dir)) {
    remember(dir, *resolved);
    return resolved;
  }
  if (depth >= kLookAheadDepth) return std::nullopt;
  for (std::size_t later = index + 1; later < events.size(); ++later) {
    const Event& event = events[later];
    if (!(event.mask & FAN_ONDIR) || event.object != dir) continue;
    std::optional<std::string> path;
    if (event.mask & FAN_RENAME)
      path = entryPath(event.oldDir, event.oldName, events, later, depth + 1);
    else if (event.mask & FAN_DELETE)
      path = entryPath(event.dir, event.name, events, later, depth + 1);
    else
      continue;
    if (path) remember(dir, *path);
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> Translator::entryPath(const FileId& dir, const std::string& name,
                                                 std::span<const Event> events, std::size_t index, int depth) {
  auto folder = directoryPath(dir, events, index, depth);
  if (!folder || name.empty() || name == ".") return folder;
  if (folder->back() != '/') folder->push_back('/');
  folder->append(name);
  return folder;
}

void Translator::remember(const FileId& dir, const std::string& path) {
  if (cache_.size() >= kCacheLimit && !cache_.contains(dir)) {
    cache_.clear();
    retired_.clear();
  }
  cache_[dir] = path;
}

// A directory moved from `from` to `to`: the cached paths below it move along;
// whatever was cached at the destination (an empty directory the rename replaced)
// is gone. When the cache knows another directory at `from`, it is out of step
// with the kernel (say, the halves of an exchange were read apart): everything
// under both paths is dropped and resolved afresh when next needed.
void Translator::directoryMoved(const FileId& object, const std::string& from, const std::string& to) {
  bool outOfStep = std::any_of(cache_.begin(), cache_.end(),
                               [&](const auto& entry) { return entry.second == from && entry.first != object; });
  std::erase_if(cache_, [&](const auto& entry) {
    return under(entry.second, to) || (outOfStep && under(entry.second, from));
  });
  if (!outOfStep)
    for (auto& entry : cache_)
      if (under(entry.second, from)) entry.second = to + entry.second.substr(from.size());
  if (!object.empty()) remember(object, to);
}

// The two halves of an exchange must be applied at once: one after the other,
// the second would carry the first's directories back.
void Translator::directoriesExchanged(const FileId& first, const std::string& firstPath, const FileId& second,
                                      const std::string& secondPath) {
  for (auto& entry : cache_) {
    if (under(entry.second, firstPath))
      entry.second = secondPath + entry.second.substr(firstPath.size());
    else if (under(entry.second, secondPath))
      entry.second = firstPath + entry.second.substr(secondPath.size());
  }
  if (!first.empty()) remember(first, secondPath);
  if (!second.empty()) remember(second, firstPath);
}

void Translator::emitRecord(const Emit& emit, uint32_t type, int32_t pid,
                            std::initializer_list<std::string_view> paths) {
  if (type >= selection_.size() || !selection_[type]) return;
  for (std::string_view path : paths)
    if (!isValidUTF8(path)) return;  // no text to tell a client; see the table at the top
  scratch_.clear();
  if (appendKernelRecord(scratch_, type, pid, paths)) emit(scratch_);
}

void Translator::overflowed() {
  NSLog("Kernel event queue overflowed; some file-system changes were not reported");
  cache_.clear();
  retired_.clear();
}

// ---- The device -------------------------------------------------------------

namespace {

struct Mount {
  std::string point;
  std::string root;  // the folder of its file system that the mount shows
  std::string type;
};

bool pseudoFileSystem(std::string_view type) {
  // Plain constants: the device thread may still look here while the process exits.
  static constexpr std::string_view kPseudo[] = {
      "proc",     "sysfs",      "cgroup",    "cgroup2",     "devpts",    "mqueue",     "debugfs", "tracefs",
      "securityfs", "pstore",   "bpf",       "configfs",    "fusectl",   "autofs",     "binfmt_misc",
      "hugetlbfs", "efivarfs",  "rpc_pipefs", "nsfs",       "selinuxfs", "devtmpfs",   "nfsd",    "rootfs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

// Undoes the octal escapes (\040 for a space ...) of /proc/self/mountinfo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<Mount> readMounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t space = line.find(' ', start);
      if (space == std::string::npos) space = line.size();
      fields.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    mounts.push_back({unescapeMountField(fields[4]), unescapeMountField(fields[3]), *(dash + 1)});
  }
  return mounts;
}

std::string fsidKey(const struct statfs& info) {
  return std::string(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
}

class Device {
 public:
  Device(int fanotifyFd, std::array<bool, 9> selection, uint64_t mask)
      : fanotifyOwner_(fanotifyFd),
        fanotify_(fanotifyFd),
        mask_(mask),
        translator_(
            selection, getpid(), [this](const FileId& dir) { return resolve(dir); },
            [](const std::string& path) {
              struct stat st;
              return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            }) {}


  // Marks every disk and memory file system; a mark the kernel refuses is skipped.
  // Fails (errno set) only when not one file system could be marked.
  bool markFileSystems() {
    int lastError = ENODEV;
    std::set<dev_t> marked;
    std::unordered_map<std::string, std::pair<std::string, bool>> points;  // fsid -> (mount point, shows the root)
    for (const Mount& mount : readMounts()) {
      if (pseudoFileSystem(mount.type)) continue;
      struct stat st;
      struct statfs info;
      if (stat(mount.point.c_str(), &st) != 0 || statfs(mount.point.c_str(), &info) != 0) continue;
      if (!marked.contains(st.st_dev)) {
        if (fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask_, AT_FDCWD, mount.point.c_str()) != 0) {
          lastError = errno;
          continue;
        }
        marked.insert(st.st_dev);
      }
      // Handles resolve through the mount that shows the whole file system where there is one.
      auto& point = points[fsidKey(info)];
      if (point.first.empty() || (!point.second && mount.root == "/")) point = {mount.point, mount.root == "/"};
    }
    if (marked.empty()) {
      errno = lastError;
      return false;
    }
    mountPoints_.clear();
    for (auto& [fsid, point] : points) mountPoints_[fsid] = point.first;
    return true;
  }

  bool attach(int socketFd) {
    socketOwner_.reset(socketFd);
    socket_ = socketFd;
    mountinfoOwner_.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    mountinfo_ = mountinfoOwner_.get();
    return fcntl(socket_, F_SETFL, O_NONBLOCK) == 0;
  }

  void run() {
    std::unique_ptr<char[]> buffer(new char[kReadSize]);
    while (!closed_) {
      pollfd fds[3] = {{fanotify_, POLLIN, 0}, {socket_, 0, 0}, {mountinfo_, POLLPRI, 0}};
      int ready = poll(fds, mountinfo_ >= 0 ? 3 : 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // the reader is gone
      // New disks appear while the daemon runs: mark them as they are mounted.
      if (fds[2].revents & (POLLPRI | POLLERR)) markFileSystems();
      if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) readBatch(buffer.get());
    }
  }

 private:
  void readBatch(char* buffer) {
    ssize_t got = read(fanotify_, buffer, kReadSize);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      NSLog("Reading file-system events failed: {}", std::strerror(errno));
      closed_ = true;
      return;
    }
    events_.clear();
    parseEvents(std::string_view(buffer, static_cast<std::size_t>(got)), events_);
    Translator::Emit emit = [this](std::string_view record) { append(record); };
    // The hold is counted from the moment the batch first has to wait, not from the
    // read: translating and sending what came before must not eat into it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (true) {
      std::size_t used = translator_.translate(events_, emit, true);
      if (used == events_.size()) break;
      events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(used));
      // Send what is complete before waiting for the rest.
      flush();
      if (!deadline) deadline = std::chrono::steady_clock::now() + kHoldTime;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd more{fanotify_, POLLIN, 0};
      if (!closed_ && left.count() > 0 && poll(&more, 1, static_cast<int>(left.count())) > 0 &&
          (got = read(fanotify_, buffer, kReadSize)) > 0) {
        parseEvents(std::string_view(buffer, static_cast<std::size_t>(got)), events_);
        continue;
      }
      translator_.translate(events_, emit, false);
      break;
    }
    flush();
  }

  // Whole records only, at most one read's worth per message.
  void append(std::string_view record) {
    if (closed_) return;
    if (message_.size() + record.size() > kKernelReadMax) flush();
    message_.append(record);
  }

  void flush() {
    if (message_.empty() || closed_) return;
    while (true) {
      if (send(socket_, message_.data(), message_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        closed_ = true;  // EPIPE and the like: the reader has gone
        break;
      }
      // A slow reader holds the device here; the kernel keeps queueing meanwhile.
      pollfd out{socket_, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) closed_ = true;
      if (out.revents & (POLLHUP | POLLERR | POLLNVAL)) closed_ = true;
      if (closed_) break;
    }
    message_.clear();
  }

  std::optional<std::string> resolve(const FileId& dir) {
    if (dir.size() < sizeof(__kernel_fsid_t) + sizeof(int32_t)) return std::nullopt;
    auto point = mountPoints_.find(dir.substr(0, sizeof(__kernel_fsid_t)));
    if (point == mountPoints_.end()) return std::nullopt;
    std::size_t handleBytes = dir.size() - sizeof(__kernel_fsid_t) - sizeof(int32_t);
    std::unique_ptr<char[]> storage(new char[sizeof(file_handle) + handleBytes]);
    auto* handle = reinterpret_cast<file_handle*>(storage.get());
    handle->handle_bytes = static_cast<unsigned>(handleBytes);
    std::memcpy(&handle->handle_type, dir.data() + sizeof(__kernel_fsid_t), sizeof(int32_t));
    std::memcpy(handle->f_handle, dir.data() + sizeof(__kernel_fsid_t) + sizeof(int32_t), handleBytes);

    // The mount point is opened for each lookup rather than kept open: a held
    // descriptor would keep the disk from being unmounted. (An O_PATH descriptor
    // is refused here with EBADF.)
    FileDescriptor mount(open(point->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount.valid()) return std::nullopt;
    FileDescriptor object(open_by_handle_at(mount.get(), handle, O_PATH | O_CLOEXEC));
    mount.reset();
    if (!object.valid()) return std::nullopt;
    const int fd = object.get();
    std::optional<std::string> path;
    struct stat st;
    char link[PATH_MAX + 1];
    std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(procPath.c_str(), link, sizeof link);
    // A directory removed while still referenced resolves with a link count of 0.
    if (length > 0 && static_cast<std::size_t>(length) < sizeof link && link[0] == '/' && fstat(fd, &st) == 0) {
      if (st.st_nlink > 0) path.emplace(link, static_cast<std::size_t>(length));
    }
    return path;
  }

  FileDescriptor fanotifyOwner_;
  FileDescriptor socketOwner_;
  FileDescriptor mountinfoOwner_;
  // The descriptors above, as the system calls take them.
  int fanotify_;
  int socket_ = -1;
  int mountinfo_ = -1;
  uint64_t mask_;
  bool closed_ = false;
  std::unordered_map<std::string, std::string> mountPoints_;  // fsid -> mount point
  std::vector<Event> events_;
  std::string message_;
  Translator translator_;
};

}  // namespace

int openDevice(int /*flags*/) {
  // The same group flags as a clone: without root rights (CAP_SYS_ADMIN) the
  // kernel refuses FAN_UNLIMITED_QUEUE with EPERM, as the platform's device
  // refuses non-root openers.
  return fanotify_init(kInitFlags, kEventFlags);
}

bool isDevice(int fd) {
  char link[64];
  std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = readlink(procPath.c_str(), link, sizeof link);
  return length > 0 && std::string_view(link, static_cast<std::size_t>(length)) == "anon_inode:[fanotify]";
}

int cloneDevice(int /*fd*/, std::span<const int8_t> selection, int32_t* cloneFd) {
  // Each clone has its own fanotify group, so clones never share (and split) events.
  std::array<bool, 9> selected{};
  for (std::size_t type = 0; type < selected.size() && type < selection.size(); ++type)
    selected[type] = selection[type] != FSE_IGNORE;
  // Entry events are always watched: they keep the directory cache right.
  uint64_t mask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
  if (selected[FSE_CONTENT_MODIFIED]) mask |= FAN_CLOSE_WRITE;
  if (selected[FSE_STAT_CHANGED]) mask |= FAN_ATTRIB;

  int group = fanotify_init(kInitFlags, kEventFlags);
  if (group < 0) return -1;
  auto device = std::make_unique<Device>(group, selected, mask);
  if (!device->markFileSystems()) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  FileDescriptor clone(ends[0]);
  if (!device->attach(ends[1])) {
    int saved = errno;
    clone.reset();
    errno = saved;
    return -1;
  }
  ++runningDevices;
  try {
    std::thread([device = std::move(device)]() mutable {
      device->run();
      device.reset();
      --runningDevices;
    }).detach();
  } catch (const std::system_error&) {
    --runningDevices;
    clone.reset();
    errno = EAGAIN;
    return -1;
  }
  *cloneFd = clone.release();
  return 0;
}

int activeDevices() { return runningDevices.load(); }

}  // namespace platform::fanotify
