#include "NameWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "Mirror.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"

namespace mirvanesync {

using platform::FileDescriptor;

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF;
// The most folders watched, whatever the user's limit: past it, names in the others
// wait for the next comparison.
constexpr std::size_t kMaxWatchedFolders = 16384;
// The kernel's smallest default limit, taken when the setting cannot be read.
constexpr long kFallbackMaxUserWatches = 8192;

}  // namespace

std::size_t NameWatch::watchBound(long maxUserWatches) {
  if (maxUserWatches <= 0) maxUserWatches = kFallbackMaxUserWatches;
  return std::min<std::size_t>(static_cast<std::size_t>(maxUserWatches) / 4, kMaxWatchedFolders);
}

std::size_t NameWatch::watchBoundForThisUser() {
  long limit = 0;
  if (FILE* setting = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    if (std::fscanf(setting, "%ld", &limit) != 1) limit = 0;
    std::fclose(setting);
  }
  return watchBound(limit);
}

NameWatch::NameWatch(Notice notice, std::size_t maxWatches)
    : notice_(std::move(notice)),
      maxWatches_(maxWatches),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_([this] { run(); }) {}

NameWatch::~NameWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void NameWatch::setFolders(std::vector<std::string> folders) {
  {
    std::lock_guard guard(lock_);
    wanted_ = std::move(folders);
  }
  wake();
}

void NameWatch::wake() {
  uint64_t one = 1;
  // A full counter wakes the thread all the same.
  if (wake_.valid()) [[maybe_unused]]
    auto written = write(wake_.get(), &one, sizeof one);
}

void NameWatch::run() {
  if (!inotify_.valid() || !wake_.valid()) {
    NSLog("Names that are not UTF-8 text are found only by comparing: {}", std::strerror(errno));
    return;
  }
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] auto taken = read(wake_.get(), &count, sizeof count);
      std::optional<std::vector<std::string>> wanted;
      {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        wanted.swap(wanted_);
      }
      if (wanted) {
        for (const auto& [descriptor, folder] : watched_) inotify_rm_watch(inotify_.get(), descriptor);
        watched_.clear();
        full_ = false;
        for (const auto& folder : *wanted) watchTree(folder);
      }
    }
    if (fds[0].revents != 0) readEvents();
  }
}

void NameWatch::readEvents() {
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    std::set<std::string> noticed;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        NSLog("Too many changes at once to look at every name; the next comparison finds the rest");
        continue;
      }
      auto it = watched_.find(event->wd);
      if (it == watched_.end()) continue;
      if (event->mask & IN_IGNORED) {
        watched_.erase(it);
        continue;
      }
      // A watched folder moved where its parent's watch did not see it go (a synced
      // folder itself): its watches go; one that lands in the tree again was seen
      // arriving, and is watched under its new name.
      if (event->mask & IN_MOVE_SELF) {
        unwatchTree(std::string(it->second));
        continue;
      }
      if (event->len == 0) continue;
      const std::string name(event->name);
      if (!platform::isValidUTF8(name)) {
        noticed.insert(it->second);
      } else if ((event->mask & IN_ISDIR) && (event->mask & IN_MOVED_FROM)) {
        // Moved out of the tree, or to another place in it (then also moved to).
        unwatchTree(it->second + "/" + name);
      } else if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        watchTree(it->second + "/" + name);
      }
    }
    for (const auto& folder : noticed) notice_(folder);
  }
}

void NameWatch::unwatchTree(const std::string& top) {
  const std::string below = top + "/";
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->second == top || it->second.starts_with(below)) {
      inotify_rm_watch(inotify_.get(), it->first);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
}

void NameWatch::watchTree(const std::string& top) {
  std::vector<std::string> folders{top};
  // A name made before its folder's watch was in place raised no event: the listing
  // that follows the watch finds it, and its folder is noticed as an event would.
  std::set<std::string> noticed;
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    if (watched_.size() >= maxWatches_) {
      if (!full_)
        NSLog(
            "More than {} folders to watch for names (a quarter of this user's inotify watches, at most {}); "
            "the others are looked at only by comparing",
            maxWatches_, kMaxWatchedFolders);
      full_ = true;
      break;
    }
    // A folder swapped for a link is not watched through it.
    int descriptor = inotify_add_watch(inotify_.get(), folder.c_str(), kNameEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (descriptor < 0) continue;
    watched_[descriptor] = folder;
    FileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) continue;
    int error = 0;
    for (const auto& entry : entriesOf(opened.get(), ".", &error)) {
      if (!platform::isValidUTF8(entry)) {
        noticed.insert(folder);
        continue;
      }
      struct stat st {};
      if (fstatat(opened.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        folders.push_back(folder + "/" + entry);
    }
  }
  for (const auto& folder : noticed) notice_(folder);
}

}  // namespace mirvanesync
