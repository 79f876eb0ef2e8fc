#include "platform/linux/fanotify/FanotifyDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/fsevents/KernelRecord.h"
#include "platform/linux/fanotify/Batcher.h"
#include "platform/linux/fanotify/FolderCover.h"
#include "platform/linux/fanotify/MountTable.h"
#include "platform/linux/fanotify/Translator.h"
#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

namespace {

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;

constexpr std::size_t kReadSize = 256 * 1024;
// The room an event may take at most: its header, three handles of MAX_HANDLE_SZ and
// two names. A read that leaves more than this unused found the group empty.
constexpr std::size_t kLargestEvent = 4096;

// What a hold that has run out reads at most to drain the group before it ends, in
// one batch: 1 MiB, some 8,000 events. A larger batch costs its translation more than
// in proportion (a directory resolved for the first time is taken back through the
// moves after it), and a reader that far behind tells what it could not name as lost.
constexpr std::size_t kCatchUpBytes = 1024 * 1024;

// How long a busy stream, read without polling, goes at most between two polls.
constexpr std::chrono::milliseconds kPollEvery{50};

std::atomic<std::size_t> directoryCacheLimit{kDirectoryCacheLimit};

// How long a clone waits at its start for the marks of the file systems mounted then:
// a mount whose server does not answer (a stopped FUSE server, a network gone) is
// left to its probe, and the clone starts without it.
constexpr std::chrono::milliseconds kStartProbeBound{2000};

bool under(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The clients' watch folders (folder, recursive), as the daemon last told them.
std::mutex watchFoldersLock;
std::vector<WatchFolder>& watchFolderList() {
  static auto* folders = new std::vector<WatchFolder>();  // outlives every reader
  return *folders;
}
std::vector<WatchFolder> currentWatchFolders() {
  std::lock_guard<std::mutex> held(watchFoldersLock);
  return watchFolderList();
}

// Whether changes on a mount at `point` reach a client watching `folder`.
bool watchedThrough(const WatchFolder& folder, const std::string& point) {
  return under(folder.path, point) || (folder.recursive && under(point, folder.path));
}

// What a mount is for a question from another thread (unwatchedReason): published by
// the reader as its mount table changes.
struct PublishedMount {
  std::string point;
  bool watched = false;  // marked whole, or its watch folders covered one by one
  std::string reason;    // why not, for a mount that is not watched
  std::string type;      // the file system's type, for people (mirvanectl status)
};

// Whether the kernel's refusal of a whole mark leaves the file system to be covered
// folder by folder (FolderCover.h): it refuses only the whole mark (FUSE: ENODEV;
// overlayfs: EOPNOTSUPP; a btrfs subvolume whose top could not be mounted: EXDEV),
// not the access (a user's FUSE mount without allow_other: EACCES).
bool coverable(int markError) { return markError == ENODEV || markError == EOPNOTSUPP || markError == EXDEV; }

// The answer of unwatchedReason for `folder`, from the mounts that hold it: the one
// mounted deepest above it decides.
template <typename Mounts>
std::optional<std::string> reasonFromMounts(const Mounts& mounts, const std::string& folder) {
  const PublishedMount* deepest = nullptr;
  for (const PublishedMount& mount : mounts)
    if (under(folder, mount.point) && (deepest == nullptr || mount.point.size() >= deepest->point.size()))
      deepest = &mount;
  if (deepest == nullptr || deepest->watched) return std::nullopt;
  return deepest->reason;
}

}  // namespace

// ---- The device -------------------------------------------------------------
//
// A clone has no thread of its own: its reader does the device's work. The clone's
// descriptor is one end of a socket pair whose other end the device keeps; nothing
// is ever sent on it. It gives the reader a descriptor that close(2) and shutdown(2)
// act on as on the platform's clone: a read waits on the fanotify group, the mount
// table and that descriptor at once, and a shutdown ends the wait with 0. The
// socket's receive time-out (SO_RCVTIMEO) and O_NONBLOCK bound the wait as they
// would a socket read.

namespace {

struct WaitLimit {
  bool nonBlocking = false;
  std::optional<Clock::duration> timeout;  // none: for ever
};

std::string describeRefusal(const Mount& mount, int error) {
  return fmt::format("the {} file system at {} ({}) cannot be watched: {}", mount.type, mount.point, mount.source,
                     std::strerror(error));
}

class Device {
 public:
  Device(FileDescriptor group, std::array<bool, 9> selection, uint64_t mask)
      : group_(std::move(group)),
        mask_(mask),
        mounts_(group_.get(), mask),
        translator_(
            selection, getpid(), [this](const FileId& dir) { return mounts_.resolve(dir); },
            [this](const std::string& path) {
              // The name as a mount shows it now; a keyed path is no place on disk.
              mounts_.views(path, viewScratch_);
              for (const std::string& view : viewScratch_) {
                if (view.empty()) continue;
                struct stat st;
                return fstatat(AT_FDCWD, view.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
              }
              return false;
            },
            [this](const FileId& dir) { return mounts_.isGone(dir); }, directoryCacheLimit.load()),
        batcher_(translator_),
        cover_(selection) {
    foldersChanged_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    translator_.setClock([] { return Clock::now(); });
    translator_.setViews([this](std::string_view path, std::vector<std::string>& out) { mounts_.views(path, out); });
    translator_.setLost([this](const FileId& dir, Translator::Loss loss) {
      // A directory still unnamed once the queue was read to its end was removed
      // before the change: nothing a client could see was lost.
      if (loss == Translator::Loss::certain || !caughtUp_) noteLost(dir);
    });
  }

  // At the clone: the file systems mounted now, marked before the first read.
  bool markFileSystems() {
    // Opened before the table is first read: a mount made between the two is then
    // told by the descriptor (a descriptor tells only of changes after its open), not
    // missed until the next change of the table.
    mountinfo_.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    mounts_.refresh();
    std::vector<ProbeResult> results;
    mounts_.awaitProbes(kStartProbeBound, &results);
    probesCameIn(results, true);
    if (!mounts_.anyMarked()) {
      errno = mounts_.lastMarkError();
      return false;
    }
    return true;
  }

  // Any thread: the watch folders changed (setWatchFolders); the reader takes them up.
  void watchFoldersChanged() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(foldersChanged_.get(), &one, sizeof one);
  }

  // Any thread (FolderCover::covered locks what it reads).
  bool covered(const std::string& folder) { return cover_.covered(folder); }

  // The watch folders that records were lost under since the last call.
  std::vector<std::string> takeLostFolders() {
    std::lock_guard<std::mutex> held(readLock_);
    std::vector<std::string> folders;
    if (lostPoints_.empty() && !lostEverywhere_) return folders;
    for (const WatchFolder& folder : currentWatchFolders())
      if (lostEverywhere_ || lostUnder(folder)) folders.push_back(folder.path);
    lostPoints_.clear();
    lostEverywhere_ = false;
    return folders;
  }

  // Whether a file system that lost records holds the folder (it is the one mounted
  // deepest above it), or, for a recursive folder, is mounted inside it.
  bool lostUnder(const WatchFolder& folder) const {
    const Mount* holder = nullptr;
    for (const auto& [id, mount] : mounts_.mounts())
      if (under(folder.path, mount.point) && (holder == nullptr || mount.point.size() >= holder->point.size()))
        holder = &mount;
    if (holder != nullptr && lostPoints_.contains(holder->point)) return true;
    return folder.recursive && std::any_of(lostPoints_.begin(), lostPoints_.end(), [&](const std::string& point) {
             return point != folder.path && under(point, folder.path);
           });
  }

  // Any thread: every mount the reader last published, watched or not and why.
  std::vector<FileSystemState> states() {
    std::lock_guard<std::mutex> held(publishedLock_);
    std::vector<FileSystemState> states;
    states.reserve(published_.size());
    for (const PublishedMount& mount : published_)
      states.push_back(FileSystemState{mount.point, mount.type, mount.watched, mount.reason});
    return states;
  }

  std::optional<std::string> unwatchedReason(const std::string& folder) {
    std::lock_guard<std::mutex> held(publishedLock_);
    return reasonFromMounts(published_, folder);
  }

  void attach(FileDescriptor keptEnd) { keptEnd_ = std::move(keptEnd); }

  // Whether the reader's end has been closed or shut down: the device is done.
  bool readerGone() const {
    pollfd end{keptEnd_.get(), POLLIN | POLLRDHUP, 0};
    return poll(&end, 1, 0) != 0;
  }

  // How long a read of `clone` may wait, as on a socket: not at all with
  // O_NONBLOCK, up to SO_RCVTIMEO when that is set, else for ever. Looked up by
  // the caller, once per reader rather than once per read.
  static WaitLimit waitLimitOf(int clone) {
    WaitLimit limit;
    if (fcntl(clone, F_GETFL) & O_NONBLOCK) {
      limit.nonBlocking = true;
      return limit;
    }
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (getsockopt(clone, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) == 0 &&
        (timeout.tv_sec > 0 || timeout.tv_usec > 0))
      limit.timeout = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
    return limit;
  }

  // One read of the clone. The kernel is read first and waited on only when it has
  // nothing: a busy stream costs one read(2) per read, not a poll and a read.
  ssize_t read(int clone, char* buffer, std::size_t size, const WaitLimit& limit) {
    std::lock_guard<std::mutex> held(readLock_);
    std::optional<Clock::time_point> giveUp;
    bool bounded = false;
    bool triedRead = false;
    while (true) {
      Clock::time_point now = Clock::now();
      // A wait that has run out while this thread was elsewhere ends with what the
      // kernel has queued meanwhile, not without it.
      // So does a hold for a gone directory: what names it was queued before it was
      // found gone, so it is in what the kernel holds now, however much that is (an
      // rm -rf of a large tree queues every deletion in it before the folder's own).
      if (std::optional<Clock::time_point> due = batcher_.deadline();
          due && *due <= now && batcher_.heldEvents() > 0 && !failed_) {
        catchUp();
        now = Clock::now();
      }
      batcher_.tick(now);
      // Every read of the group (readEvents, catchUp) comes back here: the mounts the
      // translation opened handles through are let go of after each batch.
      mounts_.releaseDescriptors();
      if (!bounded) {
        bounded = true;
        if (limit.nonBlocking)
          giveUp = now;
        else if (limit.timeout)
          giveUp = now + *limit.timeout;
      }
      // A reader that will not wait takes what is held for a burst too.
      const bool waitOver = giveUp && now >= *giveUp;
      if (batcher_.ready(now) || (waitOver && batcher_.hasRecords())) {
        std::ptrdiff_t taken = batcher_.take(buffer, size, now);
        if (taken < 0) {
          errno = EINVAL;  // a buffer too small for one record
          return -1;
        }
        return taken;
      }
      if (failed_) return 0;
      // The poll also notices a shutdown and new mounts: a stream that never runs
      // dry still gets one every kPollEvery.
      if (!triedRead && now - lastPoll_ < kPollEvery) {
        triedRead = true;
        if (readEvents()) continue;
      }
      triedRead = false;
      lastPoll_ = now;

      std::optional<Clock::time_point> wake = batcher_.deadline();
      if (giveUp && (!wake || *giveUp < *wake)) wake = giveUp;
      timespec timeout{};
      if (wake) {
        auto left = std::clamp<Clock::duration>(*wake - now, Clock::duration::zero(), std::chrono::seconds(60));
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
      }
      // While records are held in the hand-over window, the events that come meanwhile
      // are read all at once when it ends, rather than with a wake-up for each
      // (Batcher.h).
      const bool sleepThroughEvents = wake && batcher_.holdsRecords(now);
      pollfd fds[7] = {{sleepThroughEvents ? -1 : group_.get(), POLLIN, 0},
                       {clone, POLLIN | POLLRDHUP, 0},
                       {mounts_.wakeDescriptor(), POLLIN, 0},
                       {mountinfo_.valid() ? mountinfo_.get() : -1, POLLPRI, 0},
                       {sleepThroughEvents ? -1 : cover_.descriptor(), POLLIN, 0},
                       {cover_.wakeDescriptor(), POLLIN, 0},
                       {foldersChanged_.get(), POLLIN, 0}};
      int ready = ppoll(fds, 7, wake ? &timeout : nullptr, nullptr);
      if (ready < 0) {
        if (errno != EINTR) failed_ = true;
        return -1;  // EINTR, as a read interrupted by a signal
      }
      if (fds[1].revents != 0) return 0;  // shut down: the end of the stream
      // New disks appear while the daemon runs: they are marked as they are mounted,
      // by probes that report back when the kernel has answered.
      if (fds[3].revents & (POLLPRI | POLLERR)) mountsChanged();
      if (fds[2].revents & POLLIN) probesCameIn(mounts_.collect(), false);
      if (fds[6].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(foldersChanged_.get(), &count, sizeof count);
        updateCover();
      }
      if (fds[5].revents & POLLIN) {
        cover_.collect();
        coveredSinceClone();
        publish();
      }
      if (fds[4].revents & POLLIN) {
        readCover();
        continue;
      }
      if (sleepThroughEvents) {
        // What came during the sleep goes on with what was held.
        triedRead = true;
        if (!cover_.roots().empty()) readCover();  // (no read at all where nothing is covered)
        readEvents();
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        failed_ = true;
        continue;
      }
      if (fds[0].revents & POLLIN) {
        triedRead = true;
        readEvents();
        continue;
      }
      if (ready == 0 && giveUp && Clock::now() >= *giveUp && !batcher_.hasRecords()) {
        batcher_.tick(Clock::now());
        mounts_.releaseDescriptors();
        if (batcher_.hasRecords()) continue;
        errno = EAGAIN;
        return -1;
      }
    }
  }

 private:
  // One non-blocking read of the fanotify group; whether it brought events. A read
  // that ends with a rename reads once more at once: the second half of an exchange
  // is queued right behind its first, and finding it here spares the check of the
  // rename's source on disk.
  bool readEvents() {
    if (!events_) events_.reset(new char[kReadSize]);
    std::size_t got = 0;
    batcher_.readStarts(Clock::now());
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t more = ::read(group_.get(), events_.get() + got, kReadSize - got);
      if (more < 0) {
        if (errno == EAGAIN || errno == EINTR) break;  // (EAGAIN: drained)
        NSLog("Reading file-system events failed: {}", std::strerror(errno));
        failed_ = true;
        return false;
      }
      got += static_cast<std::size_t>(more);
      if (more == 0 || !endsWithRename(std::string_view(events_.get(), got)) || kReadSize - got < kReadSize / 4) break;
    }
    // The group gave less than it could have: it had nothing more queued.
    const bool drained = kReadSize - got >= kLargestEvent;
    if (got == 0) {
      batcher_.drained();
      return false;
    }
    batcher_.add(std::string_view(events_.get(), got), Clock::now());
    if (drained) batcher_.drained();
    return true;
  }

  // One read of the folders covered one by one, counted for a burst as the group's are.
  void readCover() {
    std::size_t records = 0;
    const bool overflowed = cover_.readEvents([&](std::string_view record) {
      batcher_.addRecord(record);
      ++records;
    });
    if (overflowed) coverLost();
    // (A read that found nothing says nothing of a burst: the group's reads tell its pause.)
    if (records > 0) batcher_.arrivedElsewhere(records, Clock::now());
  }

  // The cover's queue overflowed: what was lost lies in its trees, and the watch
  // folders on the file systems that hold them are told, not every folder.
  void coverLost() {
    for (const std::string& root : cover_.roots()) {
      const Mount* holder = nullptr;
      for (const auto& [id, mount] : mounts_.mounts())
        if (under(root, mount.point) && (holder == nullptr || mount.point.size() >= holder->point.size()))
          holder = &mount;
      if (holder != nullptr) lostPoints_.insert(holder->point);
    }
  }

  // Reads what the kernel holds, up to kCatchUpBytes, and hands it on as one batch;
  // caughtUp_ says whether the group was read to its end.
  void catchUp() {
    caughtUp_ = false;
    catchUpBytes_.clear();
    batcher_.readStarts(Clock::now());
    while (catchUpBytes_.size() + kReadSize <= kCatchUpBytes) {
      const std::size_t before = catchUpBytes_.size();
      catchUpBytes_.resize(before + kReadSize);
      ssize_t more = ::read(group_.get(), catchUpBytes_.data() + before, kReadSize);
      catchUpBytes_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(more, 0)));
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) {
        if (errno == EAGAIN) {
          caughtUp_ = true;
        } else {
          NSLog("Reading file-system events failed: {}", std::strerror(errno));
          failed_ = true;
        }
        break;
      }
      if (kReadSize - static_cast<std::size_t>(more) >= kLargestEvent) {
        caughtUp_ = true;
        break;
      }
    }
    if (!catchUpBytes_.empty()) batcher_.add(std::string_view(catchUpBytes_), Clock::now());
    if (caughtUp_) batcher_.drained();
  }

  // A change the translator could not name: every watch folder on its file system
  // hears of the loss (through the mounts that show it now). An empty handle is an
  // overflow: every watch folder does.
  void noteLost(const FileId& dir) {
    if (dir.empty()) {
      lostEverywhere_ = true;
      return;
    }
    std::optional<dev_t> dev = mounts_.deviceOf(std::string_view(dir).substr(0, sizeof(__kernel_fsid_t)));
    const MountTable::FileSystem* fs = dev ? mounts_.fileSystemOf(*dev) : nullptr;
    if (fs == nullptr) return;
    for (int id : fs->mounts) lostPoints_.insert(mounts_.mounts().at(id).point);
  }

  // The mount table changed: new mounts are probed, and those gone are let go of.
  void mountsChanged() {
    MountTable::Changes changes = mounts_.refresh();
    for (const std::string& fsid : changes.goneFileSystems) translator_.forgetPathsUnder(keyedPath(fsid, ""));
    if (!changes.gone.empty()) {
      const std::vector<WatchFolder> folders = currentWatchFolders();
      for (const Mount& mount : changes.gone)
        for (const WatchFolder& folder : folders)
          if (watchedThrough(folder, mount.point))
            NSLog("The {} file system at {} was unmounted under the watch folder {}", mount.type, mount.point,
                  folder.path);
    }
    updateCover();
  }

  // The watch folders whose file system refused the whole mark are covered folder
  // by folder: the folder itself where the mount deepest above it is such a file
  // system, and, for a recursive folder, each such mount inside it.
  void updateCover() {
    std::set<std::string> roots, whole;
    auto uncovered = [&](const Mount& mount) {
      const MountTable::FileSystem* fs = mounts_.fileSystemOf(mount.dev);
      return fs != nullptr && !fs->marked && fs->probesOut == 0 && coverable(fs->markError);
    };
    for (const WatchFolder& folder : currentWatchFolders()) {
      const Mount* holder = nullptr;
      for (const auto& [id, mount] : mounts_.mounts())
        if (under(folder.path, mount.point) && (holder == nullptr || mount.point.size() >= holder->point.size()))
          holder = &mount;
      if (holder != nullptr && uncovered(*holder)) {
        roots.insert(folder.path);
        if (folder.recursive) whole.insert(folder.path);
      }
      if (!folder.recursive) continue;
      for (const auto& [id, mount] : mounts_.mounts())
        if (&mount != holder && under(mount.point, folder.path) && uncovered(mount)) {
          roots.insert(mount.point);
          whole.insert(mount.point);
        }
    }
    // A tree inside another covered whole is covered with it, unless it is a mount of
    // its own: the other's walk may have passed its mount point before it was mounted,
    // and no event tells of a mount.
    std::set<std::string> points;
    for (const auto& [id, mount] : mounts_.mounts()) points.insert(mount.point);
    std::erase_if(roots, [&](const std::string& root) {
      return !points.contains(root) && std::any_of(whole.begin(), whole.end(), [&](const std::string& other) {
        return other != root && under(root, other);
      });
    });
    // A folder watched alone, whose folders below no client watches, costs one watch.
    std::set<std::string> alone;
    for (const std::string& root : roots)
      if (!whole.contains(root)) alone.insert(root);
    cover_.cover(roots, alone);
    publish();
  }

  // What the kernel answered the marks. A file system that no mount could mark is
  // said once; one marked after the clone began may have changed before its mark
  // was placed, which the clients watching there are told as records lost.
  void probesCameIn(const std::vector<ProbeResult>& results, bool atStart) {
    for (const ProbeResult& result : results) {
      auto mount = mounts_.mounts().find(result.mountId);
      if (mount == mounts_.mounts().end()) continue;
      if (!atStart && result.markError == 0) lostPoints_.insert(mount->second.point);
      if (!atStart && coverable(result.markError)) awaitingCover_.insert(mount->second.point);
      const MountTable::FileSystem* fs = mounts_.fileSystemOf(mount->second.dev);
      if (fs == nullptr || fs->marked || fs->probesOut > 0 || refusalsLogged_.contains(mount->second.dev)) continue;
      refusalsLogged_.insert(mount->second.dev);
      const int error = fs->markError != 0 ? fs->markError : ENODEV;
      if (fs->topError != 0)
        NSLog(
            "Watched folder by folder: the btrfs file system at {} ({}) is mounted only through subvolumes, and its "
            "top could not be mounted to mark it whole ({}); its watch folders are covered one by one",
            mount->second.point, mount->second.source, std::strerror(fs->topError));
      else if (coverable(error))
        NSLog(
            "Watched folder by folder: the {} file system at {} ({}) refuses a whole mark ({}); its watch "
            "folders are covered one by one",
            mount->second.type, mount->second.point, mount->second.source, std::strerror(error));
      else
        NSLog("Not watched: {}", describeRefusal(mount->second, error));
    }
    std::erase_if(refusalsLogged_, [&](dev_t dev) { return mounts_.fileSystemOf(dev) == nullptr; });
    updateCover();
  }

  // A file system mounted since the clone and covered folder by folder may have
  // changed before its watches were placed, as one marked whole before its mark: the
  // clients watching there are told records were lost once every tree of it that
  // they watch is walked. One nobody watches is forgotten.
  void coveredSinceClone() {
    std::erase_if(awaitingCover_, [&](const std::string& point) {
      bool wanted = false, walked = true;
      for (const std::string& root : cover_.roots())
        if (under(root, point) || under(point, root)) {
          wanted = true;
          walked = walked && cover_.covered(root);
        }
      if (wanted && walked) lostPoints_.insert(point);
      return !wanted || walked;
    });
  }

  void publish() {
    std::vector<PublishedMount> mounts;
    for (const auto& [id, mount] : mounts_.mounts()) {
      const MountTable::FileSystem* fs = mounts_.fileSystemOf(mount.dev);
      PublishedMount published{mount.point, fs != nullptr && fs->marked, {}, mount.type};
      // A file system covered folder by folder is watched where the clients watch.
      if (fs != nullptr && !fs->marked && fs->probesOut == 0 && coverable(fs->markError)) published.watched = true;
      if (!published.watched && fs != nullptr)
        published.reason = fs->probesOut > 0 ? fmt::format("the {} file system at {} ({}) has not answered yet",
                                                           mount.type, mount.point, mount.source)
                                             : describeRefusal(mount, fs->markError != 0 ? fs->markError : ENODEV);
      mounts.push_back(std::move(published));
    }
    std::lock_guard<std::mutex> held(publishedLock_);
    published_ = std::move(mounts);
  }

  static bool endsWithRename(std::string_view bytes) {
    std::size_t offset = 0;
    uint64_t lastMask = 0;
    while (bytes.size() - offset >= sizeof(fanotify_event_metadata)) {
      fanotify_event_metadata meta;
      std::memcpy(&meta, bytes.data() + offset, sizeof meta);
      if (meta.event_len < sizeof meta || meta.event_len > bytes.size() - offset) break;
      lastMask = meta.mask;
      offset += meta.event_len;
    }
    return (lastMask & FAN_RENAME) != 0;
  }

  std::mutex readLock_;  // one reader at a time; everything below is the reader's
  FileDescriptor group_;
  FileDescriptor keptEnd_;
  FileDescriptor mountinfo_;
  uint64_t mask_;
  bool failed_ = false;
  bool caughtUp_ = true;  // whether the last hold that ran out had read the group to its end
  Clock::time_point lastPoll_{};
  MountTable mounts_;
  Translator translator_;
  Batcher batcher_;
  std::unique_ptr<char[]> events_;
  std::vector<std::string> viewScratch_;
  std::string catchUpBytes_;
  std::set<std::string> lostPoints_;     // mount points whose file system lost records
  std::set<std::string> awaitingCover_;  // mount points mounted since the clone, not yet covered
  bool lostEverywhere_ = false;
  std::set<dev_t> refusalsLogged_;
  FolderCover cover_;
  FileDescriptor foldersChanged_;  // written by setWatchFolders, on any thread
  std::mutex publishedLock_;       // guards published_ (the reader writes, anyone reads)
  std::vector<PublishedMount> published_;
};

// The clones of this process, by the reader's descriptor. The socket's identity is
// kept beside it: a descriptor number closed and used again for something else must
// not reach the device.
struct Registered {
  std::shared_ptr<Device> device;
  dev_t dev;
  ino_t ino;
};
std::mutex registryLock;
std::unordered_map<int, Registered>& registry() {
  static auto* clones = new std::unordered_map<int, Registered>();  // outlives every reader
  return *clones;
}

// Drops the devices whose reader's end has been closed or shut down. Held by the
// caller: registryLock.
void sweep() {
  std::erase_if(registry(), [](const auto& entry) { return entry.second.device->readerGone(); });
}

std::shared_ptr<Device> deviceFor(int fd) {
  std::lock_guard<std::mutex> held(registryLock);
  auto found = registry().find(fd);
  if (found == registry().end()) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != found->second.dev || st.st_ino != found->second.ino) {
    registry().erase(found);
    return nullptr;
  }
  return found->second.device;
}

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
  if (selected[FSE_CONTENT_MODIFIED]) mask |= FAN_CLOSE_WRITE | FAN_MODIFY;
  if (selected[FSE_STAT_CHANGED]) mask |= FAN_ATTRIB;

  FileDescriptor group(fanotify_init(kInitFlags, kEventFlags));
  if (!group.valid()) return -1;
  auto device = std::make_shared<Device>(std::move(group), selected, mask);
  if (!device->markFileSystems()) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  FileDescriptor clone(ends[0]);
  device->attach(FileDescriptor(ends[1]));
  struct stat st;
  if (fstat(clone.get(), &st) != 0) return -1;
  {
    std::lock_guard<std::mutex> held(registryLock);
    sweep();
    registry()[clone.get()] = Registered{std::move(device), st.st_dev, st.st_ino};
  }
  *cloneFd = clone.release();
  return 0;
}

ssize_t readClone(int fd, void* buffer, std::size_t size) {
  if (std::shared_ptr<Device> device = deviceFor(fd))
    return device->read(fd, static_cast<char*>(buffer), size, Device::waitLimitOf(fd));
  return ::read(fd, buffer, size);
}

std::optional<std::vector<FileSystemState>> cloneFileSystems(int fd) {
  if (std::shared_ptr<Device> device = deviceFor(fd)) return device->states();
  return std::nullopt;
}

struct CloneReader::Found {
  std::shared_ptr<Device> device;
  WaitLimit limit;
};

CloneReader::CloneReader(int fd) : fd_(fd) {
  if (std::shared_ptr<Device> device = deviceFor(fd))
    found_.reset(new Found{std::move(device), Device::waitLimitOf(fd)});
}

CloneReader::~CloneReader() = default;

ssize_t CloneReader::read(void* buffer, std::size_t size) {
  if (found_) return found_->device->read(fd_, static_cast<char*>(buffer), size, found_->limit);
  return ::read(fd_, buffer, size);
}

void setDirectoryCacheLimit(std::size_t limit) { directoryCacheLimit = limit; }

std::vector<std::string> CloneReader::takeLostFolders() {
  if (!found_) return {};
  return found_->device->takeLostFolders();
}

void setWatchFolders(std::vector<WatchFolder> folders) {
  {
    std::lock_guard<std::mutex> held(watchFoldersLock);
    watchFolderList() = std::move(folders);
  }
  std::lock_guard<std::mutex> held(registryLock);
  for (const auto& [fd, registered] : registry()) registered.device->watchFoldersChanged();
}

bool coveredFolder(const std::string& folder) {
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> held(registryLock);
    for (const auto& [fd, registered] : registry()) devices.push_back(registered.device);
  }
  return std::any_of(devices.begin(), devices.end(), [&](const auto& device) { return device->covered(folder); });
}

std::optional<std::string> unwatchedReason(const std::string& folder) {
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> held(registryLock);
    for (const auto& [fd, registered] : registry()) devices.push_back(registered.device);
  }
  if (!devices.empty()) return devices.front()->unwatchedReason(folder);
  // No clone in this process: ask the kernel, with a group of our own (root only),
  // for the one mount that holds the folder, for at most kStartProbeBound.
  FileDescriptor group(fanotify_init(kInitFlags, kEventFlags));
  if (!group.valid()) return std::nullopt;
  MountTable mounts(group.get(), FAN_CREATE);
  std::string deepest;
  for (const Mount& mount : mounts.listed())
    if (!pseudoFileSystem(mount.type) && under(folder, mount.point) && mount.point.size() >= deepest.size())
      deepest = mount.point;
  if (deepest.empty()) return std::nullopt;
  mounts.refresh([&](const Mount& mount) { return mount.point == deepest; });
  const bool answered = mounts.awaitProbes(kStartProbeBound);
  std::vector<PublishedMount> published;
  for (const auto& [id, mount] : mounts.mounts()) {
    const MountTable::FileSystem* fs = mounts.fileSystemOf(mount.dev);
    PublishedMount one{mount.point, fs != nullptr && fs->marked, {}, mount.type};
    if (answered && fs != nullptr && !fs->marked && coverable(fs->markError)) one.watched = true;
    if (!one.watched)
      one.reason = !answered ? fmt::format("the {} file system at {} ({}) does not answer", mount.type, mount.point,
                                           mount.source)
                             : describeRefusal(mount, fs != nullptr && fs->markError != 0 ? fs->markError : ENODEV);
    published.push_back(std::move(one));
  }
  return reasonFromMounts(published, folder);
}

int activeDevices() {
  std::lock_guard<std::mutex> held(registryLock);
  sweep();
  return static_cast<int>(registry().size());
}

}  // namespace platform::fanotify
