#include "Mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"
#include "platform/posix/FileDescriptor.h"

namespace mirvanesync {

using platform::FileDescriptor;

const char* badgeIdentifier(Status status) {
  switch (status) {
    case Status::syncing:
      return "SYNCING";
    case Status::synced:
      return "SYNCED";
    case Status::error:
      return "ERROR";
  }
  return "ERROR";
}

namespace {

// `path` with each byte that starts no valid UTF-8 sequence given to `replace`;
// runs of valid text stay as they are.
template <typename Replace>
std::string withBadBytes(const std::string& path, Replace replace) {
  if (platform::isValidUTF8(path)) return path;
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<unsigned char>(path[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    if (length > 0 && i + length <= path.size() && platform::isValidUTF8(std::string_view(path).substr(i, length))) {
      out.append(path, i, length);
      i += length - 1;
    } else {
      out += replace(byte);
    }
  }
  return out;
}

}  // namespace

std::string printable(const std::string& path) {
  return withBadBytes(path, [](unsigned char byte) { return fmt::format("\\x{:02x}", byte); });
}

std::string shownAsText(const std::string& path) {
  return withBadBytes(path, [](unsigned char) { return std::string("\xef\xbf\xbd"); });
}

namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string reasonOf(int error) {
  if (error == ELOOP) return "a folder on its way is a link, which is not followed";
  return std::strerror(error);
}

// Opens the folder `relative` ("a/b", "" for `base` itself) beneath `base`, one
// name at a time and never through a link: whoever may write in a synced folder, or
// in a mirror made by an older version, can swap any folder on the way for a link
// at any moment. A link on the way fails with ELOOP, anything else that is no
// folder with ENOTDIR.
FileDescriptor openFolderBeneath(int base, const std::string& relative, bool create = false) {
  FileDescriptor folder(fcntl(base, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (folder.valid() && start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = EINVAL;
      return FileDescriptor();
    }
    int fd = openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && create && errno == ENOENT) {
      if (mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return FileDescriptor();
      fd = openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOTDIR) {
      struct stat st {};
      int error =
          fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      // In the mirror, something that is no folder where one must be is ours to replace.
      if (create && unlinkat(folder.get(), name.c_str(), 0) == 0 && mkdirat(folder.get(), name.c_str(), 0700) == 0)
        fd = openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      else
        errno = error;
    }
    if (fd < 0) return FileDescriptor();
    folder.reset(fd);
  }
  return folder;
}

// Removes `name` in `folder`, a folder with everything in it, without following a
// link (the file manager's removal beneath an open folder, which also survives a
// folder swapped for a link meanwhile). Nothing there is nothing to do.
bool removeBeneath(int folder, const std::string& name, std::string* problem) {
  if (platform::NSFileManager::defaultManager().removeItemAt(folder, name) || errno == ENOENT) return true;
  *problem = std::strerror(errno);
  return false;
}

// The names in the folder `name` of `parent`, opened without following a link.
std::vector<std::string> entriesOf(int parent, const std::string& name, int* error, FileDescriptor* opened = nullptr) {
  std::vector<std::string> names;
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    errno = fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    *error = errno;
    if (fd >= 0) close(fd);
    return names;
  }
  *error = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  if (opened) opened->reset(fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 0));
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool readLink(int parent, const std::string& name, std::string& target) {
  char buffer[PATH_MAX];
  ssize_t n = readlinkat(parent, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) == sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

// Whether the copy `name` in `mirrorParent` matches the original described by `st`.
bool copyMatches(const struct stat& st, int sourceParent, const std::string& sourceName, int mirrorParent,
                 const std::string& name) {
  struct stat copy {};
  if (mirrorParent < 0 || fstatat(mirrorParent, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((st.st_mode & S_IFMT) != (copy.st_mode & S_IFMT)) return false;
  // A mirror folder that others may write in (as older versions made them) is mended.
  if (S_ISDIR(st.st_mode)) return (copy.st_mode & 022) == 0 && copy.st_uid == geteuid();
  if (S_ISREG(st.st_mode)) return st.st_size == copy.st_size && sameTime(st.st_mtim, copy.st_mtim);
  if (S_ISLNK(st.st_mode)) {
    std::string a, b;
    return readLink(sourceParent, sourceName, a) && readLink(mirrorParent, name, b) && a == b;
  }
  return false;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Mirror::Mirror(std::vector<std::string> folders, std::string root, Report report)
    : folders_(std::move(folders)), root_(std::move(root)), report_(std::move(report)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

std::optional<std::string> Mirror::folderHolding(const std::vector<std::string>& folders, const std::string& path) {
  for (const auto& folder : folders)
    if (path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/'))
      return folder;
  return std::nullopt;
}

int Mirror::openSource(const std::string& path, FileDescriptor& parent, std::string& name) const {
  auto folder = syncedFolderOf(path);
  if (!folder) return ENOENT;
  if (path == *folder) {
    // The synced folder itself is where the user said, as the user's own path goes.
    parent.reset(open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    name = nameOf(path);
    if (name.empty()) name = ".";
    return parent.valid() ? 0 : errno;
  }
  FileDescriptor top(open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return errno;
  const std::string parentPath = parentOf(path);
  parent = parentPath == *folder ? std::move(top) : openFolderBeneath(top.get(), parentPath.substr(folder->size() + 1));
  name = nameOf(path);
  return parent.valid() ? 0 : errno;
}

int Mirror::openMirrorParent(const std::string& path, bool create, FileDescriptor& parent, std::string& name) const {
  FileDescriptor root(open(root_.empty() ? "/" : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return errno;
  parent = openFolderBeneath(root.get(), parentOf(path).substr(1), create);
  name = nameOf(path);
  return parent.valid() ? 0 : errno;
}

void Mirror::scanAll() {
  std::vector<std::string> needed;
  for (const auto& folder : folders_) syncEntry(folder, true, false, &needed);
  for (const auto& path : needed) report_(path, Status::syncing);
  for (const auto& folder : folders_) syncEntry(folder, true, false);
}

std::vector<std::string> Mirror::affectedPaths(int action, const std::string& path, const std::string& destPath) const {
  std::vector<std::string> paths;
  if (action != 2 && syncedFolderOf(path)) paths.push_back(path);
  if (action == 4 && syncedFolderOf(destPath)) paths.push_back(destPath);
  return paths;
}

void Mirror::apply(int action, const std::string& path, const std::string& destPath) {
  const bool fromInside = syncedFolderOf(path).has_value();
  switch (action) {
    case 1:  // A created folder may have arrived with contents.
      if (fromInside) syncEntry(path, true, false);
      break;
    case 2:
    case 3:  // Whatever the record says, the disk decides: a deleted name may be back.
      if (fromInside) syncEntry(path, false, false);
      break;
    case 4: {
      const bool toInside = syncedFolderOf(destPath).has_value();
      // Moving the copy along spares copying it again; whatever the move left
      // different is then mended by comparing.
      if (fromInside && toInside) {
        FileDescriptor from, to;
        std::string fromName, toName;
        struct stat st {};
        if (openMirrorParent(path, false, from, fromName) == 0 &&
            fstatat(from.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ensureParent(destPath, to, toName)) {
          if (renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0) removeCopy(path);
        }
      }
      if (fromInside) syncEntry(path, false, false);
      if (toInside) syncEntry(destPath, true, false);
      break;
    }
    default:
      break;
  }
}

void Mirror::syncNow(const std::string& path) {
  if (syncedFolderOf(path)) syncEntry(path, true, true);
}

std::vector<std::string> Mirror::recheckNames(const std::string& path) {
  std::vector<std::string> bad;
  FileDescriptor parent;
  std::string name;
  int error = openSource(path, parent, name);
  auto names = error == 0 ? entriesOf(parent.get(), name, &error) : std::vector<std::string>();
  if (error != 0) {
    syncEntry(path, false, false);
    return bad;
  }
  for (const auto& entry : names) {
    if (platform::isValidUTF8(entry)) continue;
    bad.push_back(path + "/" + entry);
    NSLog("Cannot sync {}: its name is not UTF-8 text", printable(bad.back()));
    report_(bad.back(), Status::error);
  }
  if (bad.empty())
    syncEntry(path, false, false);
  else
    report_(path, Status::error);
  return bad;
}

void Mirror::removeCopy(const std::string& path) {
  FileDescriptor parent;
  std::string name, problem;
  // Nothing beneath the mirror's root at that name: nothing to remove.
  if (openMirrorParent(path, false, parent, name) != 0) return;
  if (!removeBeneath(parent.get(), name, &problem))
    NSLog("Cannot remove the mirror copy {}: {}", printable(mirrorPathOf(path)), problem);
}

bool Mirror::ensureParent(const std::string& path, FileDescriptor& parent, std::string& name) {
  if (openMirrorParent(path, false, parent, name) == 0) return true;
  // The folders above a copy are made as their originals are; the rest (above the
  // synced folders) are the user's alone. A parent that is no folder in the mirror
  // (the original changed type, or a link was put there) is replaced.
  std::string original = parentOf(path);
  if (syncedFolderOf(original)) syncEntry(original, false, false);
  return openMirrorParent(path, true, parent, name) == 0;
}

namespace {

// A copy of a folder: made, or kept, as the user's alone (never writable by group or
// others, whatever the original allows). The reason it failed, or empty.
std::string makeFolderCopy(const struct stat& st, int into, const std::string& name, bool present) {
  FileDescriptor made;
  if (!present && mkdirat(into, name.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  if (made.reset(openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); !made.valid())
    return reasonOf(errno == ENOTDIR ? ELOOP : errno);
  if (fchmod(made.get(), (st.st_mode & 0755) | 0700) != 0) return std::strerror(errno);
  return {};
}

// The link's own text, never what it points to, at `temporary`.
std::string makeLinkCopy(int source, const std::string& sourceName, int into, const std::string& temporary) {
  std::string target;
  if (!readLink(source, sourceName, target)) return std::strerror(errno);
  if (symlinkat(target.c_str(), into, temporary.c_str()) != 0) return std::strerror(errno);
  return {};
}

// The file's bytes, mode and times at `temporary`.
std::string makeFileCopy(int source, const std::string& sourceName, int into, const std::string& temporary) {
  std::string problem;
  // O_NONBLOCK: a FIFO swapped in after the look above does not hold the copy.
  FileDescriptor in(openat(source, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!in.valid() || fstat(in.get(), &opened) != 0)
    problem = reasonOf(errno);
  else if (!S_ISREG(opened.st_mode))
    problem = "it was changed into something that is not a file while being read";
  FileDescriptor out(problem.empty()
                         ? openat(into, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                         : -1);
  if (problem.empty() && out.get() < 0) problem = std::strerror(errno);
  char buffer[65536];
  while (problem.empty()) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n))) problem = std::strerror(errno);
  }
  // The time of the file as it was opened: a change made during the copy
  // leaves the copy looking older, so it is copied again.
  timespec times[2] = {opened.st_atim, opened.st_mtim};
  if (problem.empty() && (fchmod(out.get(), opened.st_mode & 0777) != 0 || futimens(out.get(), times) != 0))
    problem = std::strerror(errno);
  if (problem.empty() && out.close() != 0) problem = std::strerror(errno);
  return problem;
}

}  // namespace

void Mirror::syncUnreadable(const std::string& path, int error, std::vector<std::string>* needed) {
  if (error == ENOENT || error == ENOTDIR) {
    if (needed) return;
    removeCopy(path);
    report_(path, std::nullopt);
  } else {
    // A link on the way (a folder swapped for one while we walk) is never gone
    // through; the entry waits for the next comparison.
    if (!needed) NSLog("Cannot read {}: {}", printable(path), reasonOf(error));
    if (!needed) report_(path, Status::error);
  }
  if (error == ENOENT && !needed && folders_.end() != std::find(folders_.begin(), folders_.end(), path))
    NSLog("The synced folder {} does not exist", printable(path));
}

void Mirror::syncEntry(const std::string& path, bool recursive, bool force, std::vector<std::string>* needed) {
  const std::string copy = mirrorPathOf(path);
  FileDescriptor source;
  std::string sourceName;
  int error = openSource(path, source, sourceName);
  struct stat st {};
  if (error == 0 && fstatat(source.get(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
  if (error != 0) {
    syncUnreadable(path, error, needed);
    return;
  }
  FileDescriptor mirrorParent;
  std::string name;
  openMirrorParent(path, false, mirrorParent, name);
  const bool matches = !force && copyMatches(st, source.get(), sourceName, mirrorParent.get(), name);
  if (needed) {
    if (!matches) needed->push_back(path);
  } else if (!matches) {
    if (!mirrorParent.valid() && !ensureParent(path, mirrorParent, name)) {
      NSLog("Cannot make the folder that holds the mirror copy {}", printable(copy));
      report_(path, Status::error);
      return;
    }
    const int into = mirrorParent.get();
    struct stat existing {};
    bool present = fstatat(into, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    std::string problem;
    // A copy of another type is taken away first; a folder copy of a folder stays,
    // unless someone else made it (in a folder that older versions left open).
    if (present && ((existing.st_mode & S_IFMT) != (st.st_mode & S_IFMT) || existing.st_uid != geteuid())) {
      if (!removeBeneath(into, name, &problem)) NSLog("Cannot remove the mirror copy {}: {}", printable(copy), problem);
      problem.clear();
      present = false;
    }
    if (S_ISDIR(st.st_mode)) {
      problem = makeFolderCopy(st, into, name, present);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      const std::string temporary = fmt::format(".mirvane-sync-{}-{}", getpid(), ++temporaryCounter_);
      problem = S_ISLNK(st.st_mode) ? makeLinkCopy(source.get(), sourceName, into, temporary)
                                    : makeFileCopy(source.get(), sourceName, into, temporary);
      if (problem.empty() && renameat(into, temporary.c_str(), into, name.c_str()) != 0) problem = std::strerror(errno);
      if (!problem.empty()) unlinkat(into, temporary.c_str(), 0);
    } else {
      problem = "it is not a file, a folder or a link";
    }
    if (!problem.empty()) {
      NSLog("Cannot copy {} to {}: {}", printable(path), printable(copy), problem);
      report_(path, Status::error);
      return;
    }
  }
  if (!needed) report_(path, Status::synced);
  if (recursive && S_ISDIR(st.st_mode)) syncContents(path, source, sourceName, mirrorParent, name, force, needed);
}

void Mirror::syncContents(const std::string& path, const FileDescriptor& source, const std::string& sourceName,
                          FileDescriptor& mirrorParent, std::string& name, bool force,
                          std::vector<std::string>* needed) {
  int error = 0;
  auto names = entriesOf(source.get(), sourceName, &error);
  if (error != 0) {
    if (!needed) {
      NSLog("Cannot read the folder {}: {}", printable(path), reasonOf(error));
      report_(path, Status::error);
    }
    return;
  }
  bool unnamed = false;
  for (const auto& entry : names) {
    std::string child = path + "/" + entry;
    if (!platform::isValidUTF8(entry)) {
      if (!needed) {
        NSLog("Cannot sync {}: its name is not UTF-8 text", printable(child));
        report_(child, Status::error);
      }
      unnamed = true;
      continue;
    }
    syncEntry(child, true, force, needed);
  }
  if (needed) return;
  // What the mirror holds beyond the original is gone from it.
  const std::string copy = mirrorPathOf(path);
  std::set<std::string> present(names.begin(), names.end());
  if (!mirrorParent.valid()) openMirrorParent(path, false, mirrorParent, name);
  int mirrorError = 0;
  FileDescriptor copyFolder;
  auto copies = mirrorParent.valid() ? entriesOf(mirrorParent.get(), name, &mirrorError, &copyFolder)
                                     : std::vector<std::string>();
  for (const auto& entry : copies) {
    if (present.count(entry) == 0 || !platform::isValidUTF8(entry)) {
      std::string problem;
      if (!removeBeneath(copyFolder.get(), entry, &problem))
        NSLog("Cannot remove the mirror copy {}: {}", printable(copy + "/" + entry), problem);
    }
  }
  if (unnamed) report_(path, Status::error);
}

// ---- NameWatch ----

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// The most folders watched: past it, names in the others wait for the next comparison.
constexpr std::size_t kMaxWatchedFolders = 16384;

}  // namespace

NameWatch::NameWatch(Notice notice)
    : notice_(std::move(notice)),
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
      if (event->len == 0) continue;
      const std::string name(event->name);
      if (!platform::isValidUTF8(name)) {
        noticed.insert(it->second);
      } else if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        watchTree(it->second + "/" + name);
      }
    }
    for (const auto& folder : noticed) notice_(folder);
  }
}

void NameWatch::watchTree(const std::string& top) {
  std::vector<std::string> folders{top};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    if (watched_.size() >= kMaxWatchedFolders) {
      if (!full_)
        NSLog("More than {} folders to watch for names; the others are looked at only by comparing",
              kMaxWatchedFolders);
      full_ = true;
      return;
    }
    // A folder swapped for a link is not watched through it.
    int descriptor = inotify_add_watch(inotify_.get(), folder.c_str(), kNameEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (descriptor < 0) continue;
    watched_[descriptor] = folder;
    FileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) continue;
    int error = 0;
    for (const auto& entry : entriesOf(opened.get(), ".", &error)) {
      struct stat st {};
      if (platform::isValidUTF8(entry) && fstatat(opened.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode))
        folders.push_back(folder + "/" + entry);
    }
  }
}

}  // namespace mirvanesync
