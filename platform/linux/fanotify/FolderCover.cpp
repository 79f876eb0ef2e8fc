#include "platform/linux/fanotify/FolderCover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Foundation/NSLog.h"
#include "platform/fsevents/KernelRecord.h"

namespace platform::fanotify {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kMostGoneBeforeCollected = 4096;

bool under(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

namespace {
std::atomic<std::size_t> coverWatchLimitSet{0};
}

std::size_t coverWatchLimit() {
  if (std::size_t set = coverWatchLimitSet.load()) return set;
  std::size_t system = 0;
  FileDescriptor file(open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (file.valid() && read(file.get(), text, sizeof text - 1) > 0) system = std::strtoull(text, nullptr, 10);
  return system < 2 ? kCoverWatchLimit : system / 2;
}

void setCoverWatchLimit(std::size_t limit) { coverWatchLimitSet = limit; }

// What the walkers and the reader share. The walkers only add watches (a thread-safe
// system call) and report them here; the reader alone keeps the paths.
struct FolderCover::Shared {
  FileDescriptor inotify;
  FileDescriptor wake;
  std::mutex lock;
  std::vector<std::pair<int, std::string>> placed;  // guarded by lock
  std::set<std::string> walked;                     // guarded by lock: roots walked whole
  std::set<std::string> wanted;                     // guarded by lock: the roots wanted now
  std::atomic<std::size_t> watches{0};
  std::atomic<bool> limitLogged{false};
  std::atomic<bool> refusalLogged{false};  // a watch refused for another reason: said once

  void report() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake.get(), &one, sizeof one);
  }
};

// One tree's walker: a thread that places the watches of the folders it is given and
// of everything below them, one folder after another.
struct FolderCover::Walker {
  std::mutex lock;
  std::condition_variable more;
  std::deque<std::string> paths;  // guarded by lock
  bool stop = false;              // guarded by lock

  // `whole`: the folders below the root too (a recursive watch folder), or the root alone.
  static void run(const std::shared_ptr<Walker>& self, const std::shared_ptr<Shared>& shared, std::string root,
                  bool whole) {
    std::thread([self, shared, root = std::move(root), whole] {
      while (true) {
        std::string path;
        {
          std::unique_lock<std::mutex> held(self->lock);
          self->more.wait(held, [&] { return self->stop || !self->paths.empty(); });
          if (self->stop) return;
          path = std::move(self->paths.front());
          self->paths.pop_front();
        }
        placeWatches(*shared, path, whole);
        if (path == root) {
          std::lock_guard<std::mutex> held(shared->lock);
          shared->walked.insert(root);
        }
        shared->report();
      }
    }).detach();
  }

  void add(std::string path) {
    {
      std::lock_guard<std::mutex> held(lock);
      paths.push_back(std::move(path));
    }
    more.notify_one();
  }

  void end() {
    {
      std::lock_guard<std::mutex> held(lock);
      stop = true;
    }
    more.notify_one();
  }

  // A watch on `top` and, if `below`, on every folder below it; links are never followed.
  static void placeWatches(Shared& shared, const std::string& top, bool below) {
    const std::size_t limit = coverWatchLimit();
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
      std::string folder = std::move(folders.back());
      folders.pop_back();
      if (shared.watches.load() >= limit) {
        if (!shared.limitLogged.exchange(true))
          NSLog(
              "Not watched: folders past the first {} of the folders covered one by one (under {}), half of "
              "fs.inotify.max_user_watches",
              limit, folder);
        return;
      }
      int watch = inotify_add_watch(shared.inotify.get(), folder.c_str(), kWatchMask);
      if (watch < 0 && errno == ENOSPC) {
        // The machine's limit, taken by other programs of root before ours was reached.
        if (!shared.limitLogged.exchange(true))
          NSLog("Not watched: folders covered one by one from {} on: fs.inotify.max_user_watches is reached", folder);
        return;
      }
      if (watch < 0) {
        // A folder gone meanwhile is no loss; one refused is a hole in the cover.
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR && !shared.refusalLogged.exchange(true))
          NSLog("Not watched: the folder {}, covered one by one, refuses a watch: {}", folder, std::strerror(error));
        continue;
      }
      ++shared.watches;
      {
        std::lock_guard<std::mutex> held(shared.lock);
        shared.placed.emplace_back(watch, folder);
      }
      if (!below) break;
      FileDescriptor at(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!at.valid()) continue;
      DIR* listing = fdopendir(at.get());
      if (listing == nullptr) continue;
      at.release();  // the listing owns it now
      while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          isFolder = fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder) folders.push_back(folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name));
      }
      closedir(listing);
    }
  }
};

FolderCover::FolderCover(std::array<bool, 9> selection)
    : selection_(selection), shared_(std::make_shared<Shared>()), buffer_(new char[kReadBytes]) {
  shared_->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  shared_->wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

FolderCover::~FolderCover() {
  for (auto& [root, walker] : walkers_) walker->end();
}

int FolderCover::descriptor() const { return shared_->inotify.get(); }
int FolderCover::wakeDescriptor() const { return shared_->wake.get(); }

void FolderCover::cover(const std::set<std::string>& roots, const std::set<std::string>& alone) {
  if (!shared_->inotify.valid()) return;
  for (auto it = walkers_.begin(); it != walkers_.end();) {
    if (roots.contains(it->first) && alone.contains(it->first) == alone_.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->end();
    // A mount inside a tree still covered (unmounted, say) uncovers what it hid there:
    // that tree's walker walks it again. Elsewhere its watches go.
    std::string_view outer;
    for (const std::string& root : roots)
      if (root != it->first && !alone.contains(root) && under(it->first, root) && root.size() > outer.size())
        outer = root;
    if (auto walker = walkers_.find(std::string(outer)); !outer.empty() && walker != walkers_.end())
      walker->second->add(it->first);
    else
      forgetUnder(it->first);
    {
      std::lock_guard<std::mutex> held(shared_->lock);
      shared_->walked.erase(it->first);
    }
    it = walkers_.erase(it);
  }
  for (const std::string& root : roots) {
    if (walkers_.contains(root)) continue;
    auto walker = std::make_shared<Walker>();
    Walker::run(walker, shared_, root, !alone.contains(root));
    walker->add(root);
    walkers_.emplace(root, std::move(walker));
  }
  roots_ = roots;
  alone_ = alone;
  std::lock_guard<std::mutex> held(shared_->lock);
  shared_->wanted = roots;
}

void FolderCover::collect() {
  uint64_t count;
  [[maybe_unused]] ssize_t got = read(shared_->wake.get(), &count, sizeof count);
  std::vector<std::pair<int, std::string>> placed;
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    placed.swap(shared_->placed);
  }
  for (auto& [watch, path] : placed) {
    // A folder removed between its watch and this call: its watch is gone already.
    if (goneBeforeCollected_.erase(watch)) {
      if (shared_->watches > 0) --shared_->watches;
      continue;
    }
    // A folder the walker reached twice (made while its parent was being walked, and
    // walked again for its creation) has one watch, counted once.
    const bool known = paths_.contains(watch);
    if (known && shared_->watches > 0) --shared_->watches;
    // A watch placed under a tree let go of meanwhile is taken away again.
    const std::string& folder = path;  // (a structured binding cannot be captured by clang 14)
    const bool wanted =
        std::any_of(roots_.begin(), roots_.end(), [&](const auto& root) { return under(folder, root); });
    if (wanted) {
      paths_[watch] = std::move(path);
    } else if (!known) {
      takeAway(watch);
      if (shared_->watches > 0) --shared_->watches;
    }
  }
}

bool FolderCover::covered(const std::string& folder) const {
  std::lock_guard<std::mutex> held(shared_->lock);
  // The tree deepest above it decides: a mount inside a tree has a walk of its own.
  const std::string* deepest = nullptr;
  for (const std::string& root : shared_->wanted)
    if (under(folder, root) && (deepest == nullptr || root.size() > deepest->size())) deepest = &root;
  return deepest != nullptr && shared_->walked.contains(*deepest);
}

void FolderCover::emitOne(const std::function<void(std::string_view)>& emit, uint32_t type,
                          std::initializer_list<std::string_view> paths) {
  if (type >= selection_.size() || !selection_[type]) return;
  scratch_.clear();
  if (appendKernelRecord(scratch_, type, 0, paths)) emit(scratch_);
}

void FolderCover::takeAway(int watch) {
  if (inotify_rm_watch(shared_->inotify.get(), watch) == 0) takenAway_.insert(watch);
}

void FolderCover::movedDirectory(const std::string& from, const std::string& to) {
  for (auto& [watch, path] : paths_)
    if (under(path, from)) path = to + path.substr(from.size());
}

void FolderCover::forgetUnder(const std::string& folder) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (!under(it->second, folder)) {
      ++it;
      continue;
    }
    takeAway(it->first);
    if (shared_->watches > 0) --shared_->watches;
    it = paths_.erase(it);
  }
}

bool FolderCover::readEvents(const std::function<void(std::string_view record)>& emit) {
  ssize_t got = read(shared_->inotify.get(), buffer_.get(), kReadBytes);
  if (got <= 0) return false;
  bool overflowed = false;
  struct Moved {
    std::string path;
    bool isFolder;
  };
  std::map<uint32_t, Moved> movedFrom;  // by cookie, waiting for their other half
  for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
    inotify_event header;
    std::memcpy(&header, buffer_.get() + at, sizeof header);
    const char* nameStart = buffer_.get() + at + sizeof header;
    at += sizeof header + header.len;
    if (at > static_cast<std::size_t>(got)) break;
    if (header.mask & IN_Q_OVERFLOW) {
      overflowed = true;
      continue;
    }
    if (header.mask & IN_IGNORED) {
      // The end of a watch: one taken away here, one whose folder went, or one the
      // walker placed that collect() has not taken up yet (the folder removed at once).
      if (takenAway_.erase(header.wd)) continue;
      if (paths_.erase(header.wd)) {
        if (shared_->watches > 0) --shared_->watches;
      } else {
        // (Bounded: one whose report never comes, its watch taken away by the kernel
        // just before ours, must not stay for ever.)
        if (goneBeforeCollected_.size() >= kMostGoneBeforeCollected) goneBeforeCollected_.clear();
        goneBeforeCollected_.insert(header.wd);
      }
      continue;
    }
    auto folder = paths_.find(header.wd);
    if (folder == paths_.end()) continue;
    const std::string name(nameStart, strnlen(nameStart, header.len));
    const bool isFolder = (header.mask & IN_ISDIR) != 0;
    if (name.empty()) {
      // The folder's own changes: said by its parent's watch, except for a root's. A
      // root moved away is gone as far as its clients can tell (where to, only a watch
      // on a folder above it would say), and its watches, which would name what
      // follows by the old place, go with it.
      if (!roots_.contains(folder->second)) continue;
      const std::string root = folder->second;
      if (header.mask & IN_ATTRIB) emitOne(emit, FSE_STAT_CHANGED, {root});
      if (header.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        emitOne(emit, FSE_DELETE, {root});
        if (header.mask & IN_MOVE_SELF) forgetUnder(root);
        // Walked again when the trees are next given (a client naming it again).
        if (auto walker = walkers_.find(root); walker != walkers_.end()) {
          walker->second->end();
          walkers_.erase(walker);
        }
        std::lock_guard<std::mutex> held(shared_->lock);
        shared_->walked.erase(root);
      }
      continue;
    }
    const std::string path = folder->second == "/" ? "/" + name : folder->second + "/" + name;
    auto walkNew = [&] {
      std::string_view deepest;
      for (const std::string& root : roots_)
        if (under(path, root) && root.size() >= deepest.size()) deepest = root;
      if (alone_.contains(std::string(deepest))) return;
      if (auto walker = walkers_.find(std::string(deepest)); walker != walkers_.end()) walker->second->add(path);
    };
    if (header.mask & IN_CREATE) {
      emitOne(emit, isFolder ? FSE_CREATE_DIR : FSE_CREATE_FILE, {path});
      if (isFolder) walkNew();
    }
    if (header.mask & IN_CLOSE_WRITE) emitOne(emit, FSE_CONTENT_MODIFIED, {path});
    if (header.mask & IN_ATTRIB) emitOne(emit, FSE_STAT_CHANGED, {path});
    if (header.mask & IN_MOVED_FROM) movedFrom[header.cookie] = Moved{path, isFolder};
    if (header.mask & IN_MOVED_TO) {
      if (auto from = movedFrom.find(header.cookie); from != movedFrom.end()) {
        emitOne(emit, FSE_RENAME, {from->second.path, path});
        if (isFolder) movedDirectory(from->second.path, path);
        movedFrom.erase(from);
      } else {
        emitOne(emit, isFolder ? FSE_CREATE_DIR : FSE_CREATE_FILE, {path});
        if (isFolder) walkNew();
      }
    }
    if (header.mask & IN_DELETE) emitOne(emit, FSE_DELETE, {path});
  }
  // Moved out of every covered tree: gone, as far as the clients here can tell.
  for (auto& [cookie, moved] : movedFrom) {
    emitOne(emit, FSE_DELETE, {moved.path});
    if (moved.isFolder) forgetUnder(moved.path);
  }
  return overflowed;
}

}  // namespace platform::fanotify
