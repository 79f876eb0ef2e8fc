/*
 * Answers path questions (which folder holds a path, what a folder lists), ranks badge paths by
 * how recently they were touched, and watches for a service name being registered again. The path
 * tests compare text alone, so links and ".." are not resolved in them. The watch runs a thread
 * that sleeps in poll on an inotify instance and an eventfd. Folder events merely prompt a new
 * look at the socket, and the callback runs on that thread when the socket found differs from the
 * last one seen. The destructor wakes the thread through the eventfd and joins it, so the callback
 * must not destroy the watch.
 */
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/linux/remote/RemoteServiceFolder.h"

namespace platform {

namespace fs = std::filesystem;

std::string extensionBundlePath() {
  const char* setting = getenv(kExtensionBundleVariable);
  return setting != nullptr && *setting != '\0' ? absolutePath(setting) : std::string(kInstalledExtensionBundle);
}

std::string absolutePath(const std::string& path) {
  // An absolute path comes back untouched, its ".." parts included; a relative one is joined to
  // the current directory and normalised.
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// The folder counts as inside itself. "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc", because a
// slash must follow the prefix.
bool isInsideFolder(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return false;
  // The root needs its own case: its prefix already ends in the slash, so the test below would
  // look at the "a" of "/a" and fail.
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool isInsideAnyFolder(const std::vector<std::string>& folders, std::string_view path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return isInsideFolder(folder, path); });
}

std::vector<std::string> folderItems(const std::string& folder) {
  std::vector<std::string> items;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    items.push_back(it->path().string());
  // An error part way through also ends the loop, so a partial list is never returned.
  if (ec) throw NSException(fmt::format("cannot list {}: {}", folder, ec.message()));
  std::sort(items.begin(), items.end());
  return items;
}

// ---- badge recency ----

std::optional<std::string> BadgeRecency::touch(const std::string& path) {
  if (auto it = where_.find(path); it != where_.end()) {
    // Splicing moves the node without invalidating its iterator, so the entry in where_ stays
    // right.
    order_.splice(order_.end(), order_, it->second);
    return std::nullopt;
  }
  order_.push_back(path);
  where_.emplace(order_.back(), std::prev(order_.end()));
  if (order_.size() <= limit_) return std::nullopt;
  // The erase needs the path as its key, so it comes before the string is moved out. With a limit
  // of 2, touching a, b, a, c returns b.
  where_.erase(order_.front());
  std::string oldest = std::move(order_.front());
  order_.pop_front();
  return oldest;
}

void BadgeRecency::forget(const std::string& path) {
  auto it = where_.find(path);
  if (it == where_.end()) return;
  auto node = it->second;
  where_.erase(it);
  order_.erase(node);
}

void BadgeRecency::clear() {
  where_.clear();
  order_.clear();
}

// "/a/b/" gives "/a", "/a" and "/" give "/", and a bare name gives ".".
std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string syncApplicationServiceName() { return fmt::format("com.quorvel.mirvane.clientipc.{}", getuid()); }

ServiceRegistrationWatch::ServiceRegistrationWatch(std::string name, std::function<void()> registeredAgain)
    : name_(std::move(name)),
      registeredAgain_(std::move(registeredAgain)),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC)) {
  // The watch first, then the look: a registration made between the two is not
  // missed, and one made once the constructor has returned is news.
  if (inotify_.valid() && stop_.valid()) watch_ = watchFolder();
  // Set before the thread starts; from then on the thread alone uses last_ and watch_, so neither
  // needs a lock.
  last_ = registeredSocket(name_);
  thread_ = std::thread([this] { run(); });
}

ServiceRegistrationWatch::~ServiceRegistrationWatch() {
  const std::uint64_t one = 1;
  if (stop_.valid() && write(stop_.get(), &one, sizeof one) != sizeof one)
    NSLog("The watch of {} cannot be woken to stop: {}", name_, strerror(errno));
  thread_.join();
}

std::optional<ServiceRegistrationWatch::SocketFile> ServiceRegistrationWatch::registeredSocket(
    const std::string& name) {
  // The folders are checked (owner, mode, no link) as a lookup checks them; the
  // socket is looked at beneath the folder, and only a socket counts.
  for (const auto& folder : remote::lookupFolders(getuid())) {
    FileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statx st {};
    if (!opened.valid() ||
        statx(opened.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME,
              &st) != 0 ||
        !S_ISSOCK(st.stx_mode))
      continue;
    // An inode number can be reused once a socket is removed, so the time of birth helps tell a
    // new socket from the old one.
    const statx_timestamp born = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
    return SocketFile{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born.tv_sec, born.tv_nsec};
  }
  return std::nullopt;
}

int ServiceRegistrationWatch::watchFolder() {
  std::string error;
  auto folder = remote::prepareServiceFolder(getuid(), error);
  if (!folder) {
    NSLog("A new registration of {} cannot be watched for: {}", name_, error);
    return -1;
  }
  // A socket can appear by being created here or by being renamed into place, hence both events.
  int watch = inotify_add_watch(
      inotify_.get(), folder->c_str(),
      IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
  if (watch < 0) NSLog("A new registration of {} cannot be watched for in {}: {}", name_, *folder, strerror(errno));
  return watch;
}

void ServiceRegistrationWatch::run() {
  pthread_setname_np(pthread_self(), "service watch");
  if (!inotify_.valid() || !stop_.valid()) {
    NSLog("A new registration of {} cannot be watched for: no inotify instance or eventfd", name_);
    return;
  }
  // Whole events only, aligned as the kernel writes them.
  alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      NSLog("The watch of {} has stopped: {}", name_, strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    bool look = false, rewatch = false;
    for (;;) {
      ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Tested before the watch descriptor, since an overflow event carries -1; the lost events
        // may have named the service.
        if ((event->mask & IN_Q_OVERFLOW) != 0) look = true;
        if (event->wd != watch_) continue;
        // The folder went (removed, or moved away): the user's folder is found, or
        // made, again, and whatever it holds is looked at.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) rewatch = true;
        if (event->len > 0 && name_ == event->name) look = true;
      }
    }
    if (rewatch) {
      // A moved folder keeps its watch, which would go on reporting from the new place.
      if (watch_ >= 0) inotify_rm_watch(inotify_.get(), watch_);
      watch_ = watchFolder();
      look = true;
    }
    if (!look) continue;
    auto now = registeredSocket(name_);
    // A socket that vanishes calls nothing but clears last_, so the next one found counts as new.
    if (now && now != last_) registeredAgain_();
    last_ = now;
  }
}

}  // namespace platform
