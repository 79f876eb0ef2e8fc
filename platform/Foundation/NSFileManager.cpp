#include "platform/Foundation/NSFileManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace platform {

namespace {

// Walks deeper than this are refused rather than risk the stack; each level also
// holds one descriptor, so the descriptor limit usually ends a pathological walk first.
constexpr int kMaxDepth = 2048;
// A folder that keeps changing under a removal (someone adds entries as fast as we
// take them away) is given up after this many rounds.
constexpr int kRemoveRounds = 8;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// "dir/" and "dir" name the same entry; but a final "/" makes the kernel follow a
// link at the last component, which none of these operations may do.
std::string withoutFinalSlashes(const std::string& path) {
  std::string result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fail(std::string* error, int err, const std::string& what) {
  if (error != nullptr) *error = fmt::format("{}: {}", what, std::strerror(err));
  errno = err;
  return false;
}

struct Entry {
  std::string name;
  unsigned char type;
};

// The names in the folder open on `fd`, in name order. Reading them all before acting
// on any keeps a removal or a copy from skipping or repeating entries of a folder that
// changes under the walk.
int listFolder(int fd, std::vector<Entry>& entries) {
  FileDescriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return errno;
  DIR* dir = fdopendir(copy.get());
  if (dir == nullptr) return errno;
  copy.release();  // the DIR stream owns it now
  rewinddir(dir);
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
      entries.push_back({d->d_name, d->d_type});
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return err;
}

int removeEntry(int dir, const char* name, int depth);

// Removes everything inside the folder open on `fd`; the first error is reported, but
// the rest is still taken away.
int emptyFolder(int fd, int depth) {
  if (depth > kMaxDepth) return ELOOP;
  std::vector<Entry> entries;
  int firstError = listFolder(fd, entries);
  for (const Entry& entry : entries) {
    int err = removeEntry(fd, entry.name.c_str(), depth);
    if (err != 0 && err != ENOENT && firstError == 0) firstError = err;
  }
  return firstError;
}

// Removes `name` in the folder `dir`: a non-folder with one unlink, a folder by
// emptying it through a descriptor opened with O_NOFOLLOW and then removing it.
// Someone may swap a folder for a link (or back) at any moment: the unlink then takes
// the link away, and an O_NOFOLLOW open of the link fails, so no walk ever leaves the
// tree. Returns 0 or an errno value; ENOENT when nothing was there to begin with.
int removeEntry(int dir, const char* name, int depth) {
  for (int round = 0; round < kRemoveRounds; ++round) {
    if (unlinkat(dir, name, 0) == 0) return 0;
    int err = errno;
    if (err == ENOENT) return round == 0 ? ENOENT : 0;
    if (err != EISDIR && err != EPERM) return err;
    FileDescriptor folder(openat(dir, name, kOpenFolder));
    if (!folder.valid()) {
      int openErr = errno;
      if (openErr == ENOENT) return 0;
      // No longer a folder: it was swapped since the unlink; unless the unlink had
      // been refused outright (EPERM on a non-folder), try again.
      if ((openErr == ENOTDIR || openErr == ELOOP) && err == EISDIR) continue;
      return err == EPERM && (openErr == ENOTDIR || openErr == ELOOP) ? EPERM : openErr;
    }
    int inner = emptyFolder(folder.get(), depth + 1);
    folder.reset();
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
    err = errno;
    if (err == ENOENT) return 0;
    if (inner != 0) return inner;
    // Refilled, or swapped for a non-folder, since we emptied it: another round.
    if (err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) continue;
    return err;
  }
  return EBUSY;
}

// Permission bits of a copy: all of the source's, except that a set-user-id or
// set-group-id bit survives only where the copy has the same owner or group as the
// source. A copy made by root of another user's set-id program must not become a
// set-id program of root.
mode_t keptMode(const struct stat& source, const struct stat& copy) {
  mode_t mode = source.st_mode & 07777;
  if (!S_ISDIR(source.st_mode)) {
    if (copy.st_uid != source.st_uid) mode &= ~S_ISUID;
    if (copy.st_gid != source.st_gid) mode &= ~S_ISGID;
  }
  return mode;
}

int copyData(int from, int to) {
  bool kernelCopy = true;
  while (kernelCopy) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    kernelCopy = false;  // not offered between these two files: copy by hand from where it stopped
  }
  std::vector<char> buffer(1 << 17);
  while (true) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

int readLink(int dir, const char* name, std::string& target) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// One copy walk. `top` is the first folder the copy makes: met again as a source, it
// means the copy is being made inside what it copies, which would never end.
// A copy belongs to whoever makes it, as with cp; a move across file systems keeps the
// owners (when it runs as root), because a move changes nothing but the place.
struct CopyWalk {
  bool keepOwners = false;
  CopyOwnership ownership;
  bool topKnown = false;
  dev_t topDev = 0;
  ino_t topIno = 0;
};

// The entry of the source belongs to whom the walk requires.
bool ownedAsRequired(const CopyWalk& walk, const struct stat& source) {
  return !walk.ownership.sourceOwner || source.st_uid == *walk.ownership.sourceOwner;
}

// Gives the copy its owner: the one the walk names, or the source's when a move keeps
// owners; nothing otherwise (the copy is then its maker's).
void giveOwner(const CopyWalk& walk, const struct stat& source, int copy) {
  if (walk.ownership.copyOwner)
    fchown(copy, walk.ownership.copyOwner->first, walk.ownership.copyOwner->second);
  else if (walk.keepOwners)
    fchown(copy, source.st_uid, source.st_gid);
}

// Copies `from` in `fromDir` to `to` in `toDir`; `to` must not exist (every creation
// here fails on an existing name, a dangling link included). `created` tells whether
// anything was made at `to`, so that a failed move knows what to take away.
// New files and folders start private (0600/0700) and get their final permissions
// only when complete, so nobody can open or fill them half-way.
int copyEntry(int fromDir, const char* from, int toDir, const char* to, int depth, bool& created, CopyWalk& walk) {
  if (depth > kMaxDepth) return ELOOP;
  struct stat st;
  if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;

  if (S_ISLNK(st.st_mode)) {
    if (!ownedAsRequired(walk, st)) return EPERM;
    std::string target;
    if (int err = readLink(fromDir, from, target)) return err;
    if (symlinkat(target.c_str(), toDir, to) != 0) return errno;
    created = true;
    if (walk.ownership.copyOwner)
      fchownat(toDir, to, walk.ownership.copyOwner->first, walk.ownership.copyOwner->second, AT_SYMLINK_NOFOLLOW);
    else if (walk.keepOwners)
      fchownat(toDir, to, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(toDir, to, times, AT_SYMLINK_NOFOLLOW);
    return 0;
  }

  if (S_ISREG(st.st_mode)) {
    FileDescriptor source(openat(fromDir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!source.valid()) return errno;
    struct stat sourceStat;
    if (fstat(source.get(), &sourceStat) != 0) return errno;
    if (!S_ISREG(sourceStat.st_mode)) return EAGAIN;  // swapped between the status and the open
    if (!ownedAsRequired(walk, sourceStat)) return EPERM;
    FileDescriptor copy(openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.valid()) return errno;
    created = true;
    if (int err = copyData(source.get(), copy.get())) return err;
    // Before the mode: a change of owner clears set-id bits.
    giveOwner(walk, sourceStat, copy.get());
    struct stat copyStat;
    if (fstat(copy.get(), &copyStat) != 0) return errno;
    if (fchmod(copy.get(), keptMode(sourceStat, copyStat)) != 0) return errno;
    struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    futimens(copy.get(), times);
    return 0;
  }

  if (S_ISDIR(st.st_mode)) {
    FileDescriptor source(openat(fromDir, from, kOpenFolder));
    if (!source.valid()) return errno == ELOOP || errno == ENOTDIR ? EAGAIN : errno;
    struct stat sourceStat;
    if (fstat(source.get(), &sourceStat) != 0) return errno;
    if (walk.topKnown && sourceStat.st_dev == walk.topDev && sourceStat.st_ino == walk.topIno) return EINVAL;
    if (!ownedAsRequired(walk, sourceStat)) return EPERM;
    // Listed before the copy exists, so that copying a folder into itself ends.
    std::vector<Entry> entries;
    if (int err = listFolder(source.get(), entries)) return err;
    if (mkdirat(toDir, to, 0700) != 0) return errno;
    created = true;
    FileDescriptor copy(openat(toDir, to, kOpenFolder));
    if (!copy.valid()) return errno;
    giveOwner(walk, sourceStat, copy.get());
    struct stat copyStat;
    if (fstat(copy.get(), &copyStat) != 0) return errno;
    if (!walk.topKnown) {
      walk.topKnown = true;
      walk.topDev = copyStat.st_dev;
      walk.topIno = copyStat.st_ino;
    }
    for (const Entry& entry : entries) {
      bool childCreated = false;
      if (int err = copyEntry(source.get(), entry.name.c_str(), copy.get(), entry.name.c_str(), depth + 1, childCreated,
                              walk))
        return err;
    }
    if (fchmod(copy.get(), keptMode(sourceStat, copyStat)) != 0) return errno;
    struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    futimens(copy.get(), times);
    return 0;
  }

  // Sockets, pipes and device nodes have no content to copy; a bundle holds none.
  return ENOTSUP;
}

// A move that may not overwrite, on a file system that lacks RENAME_NOREPLACE: claim
// the name first with an operation that never overwrites, then move onto the claim.
int moveWithoutNoReplace(int fromDir, const char* from, int toDir, const char* to, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
    if (unlinkat(fromDir, from, 0) != 0) {
      int err = errno;
      unlinkat(toDir, to, 0);
      return err;
    }
    return 0;
  }
  if (mkdirat(toDir, to, 0700) != 0) return errno;
  if (renameat(fromDir, from, toDir, to) != 0) {  // replaces only the empty folder just made
    int err = errno;
    unlinkat(toDir, to, AT_REMOVEDIR);
    return err;
  }
  return 0;
}

}  // namespace

// ---- NSDirectoryEnumerator ----

struct NSDirectoryEnumerator::Level {
  FileDescriptor fd;
  std::string prefix;  // relative path of this folder with a final "/", "" for the root
  std::vector<Entry> entries;
  size_t next = 0;
};

NSDirectoryEnumerator::NSDirectoryEnumerator(FileDescriptor directory) {
  if (!directory.valid()) return;
  auto level = std::make_unique<Level>();
  level->fd = std::move(directory);
  listFolder(level->fd.get(), level->entries);
  levels_.push_back(std::move(level));
}

NSDirectoryEnumerator::~NSDirectoryEnumerator() = default;

int NSDirectoryEnumerator::directoryDescriptor() const { return levels_.empty() ? -1 : levels_.back()->fd.get(); }

std::optional<std::string> NSDirectoryEnumerator::nextObject() {
  if (enterLast_ && !levels_.empty() && static_cast<int>(levels_.size()) <= kMaxDepth) {
    enterLast_ = false;
    // A link to a folder fails here (O_NOFOLLOW) and is thus listed but not entered.
    FileDescriptor folder(openat(levels_.back()->fd.get(), lastName_.c_str(), kOpenFolder));
    if (folder.valid()) {
      auto level = std::make_unique<Level>();
      level->fd = std::move(folder);
      level->prefix = lastPath_ + "/";
      listFolder(level->fd.get(), level->entries);
      levels_.push_back(std::move(level));
    }
  }
  enterLast_ = false;
  while (!levels_.empty()) {
    Level& top = *levels_.back();
    if (top.next < top.entries.size()) {
      const Entry& entry = top.entries[top.next++];
      lastName_ = entry.name;
      lastPath_ = top.prefix + entry.name;
      enterLast_ = entry.type == DT_DIR || entry.type == DT_UNKNOWN;
      return lastPath_;
    }
    levels_.pop_back();
  }
  lastName_.clear();
  lastPath_.clear();
  return std::nullopt;
}

// ---- NSFileManager ----

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

bool NSFileManager::removeItemAt(int directory, const std::string& name, std::string* error) {
  std::string entry = withoutFinalSlashes(name);
  std::string last = lastComponent(entry);
  // "x/.." names x's parent: emptying it would reach far outside what was named.
  if (entry.empty() || last.empty() || last == "." || last == "..") return fail(error, EINVAL, "remove " + name);
  int err = removeEntry(directory, entry.c_str(), 0);
  if (err != 0) return fail(error, err, "remove " + name);
  return true;
}

bool NSFileManager::moveItemAt(int fromDirectory, const std::string& fromName, int toDirectory,
                               const std::string& toName, std::string* error) {
  std::string from = withoutFinalSlashes(fromName);
  std::string to = withoutFinalSlashes(toName);
  std::string what = "move " + fromName + " to " + toName;
  if (from.empty() || to.empty()) return fail(error, ENOENT, what);
  struct stat st;
  if (fstatat(fromDirectory, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, errno, what);
  if (renameat2(fromDirectory, from.c_str(), toDirectory, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // Either the file system lacks RENAME_NOREPLACE or the move is impossible (a
    // folder into itself); the claim-then-move path tells the two apart by its result.
    err = moveWithoutNoReplace(fromDirectory, from.c_str(), toDirectory, to.c_str(), st);
    if (err == 0) return true;
    return fail(error, err, what);
  }
  if (err != EXDEV) return fail(error, err, what);

  // Across file systems: copy, then remove the source. The move has happened once the
  // destination holds the whole tree; whatever of the source cannot be removed stays
  // behind rather than take the only complete copy away with it.
  bool created = false;
  CopyWalk walk;
  walk.keepOwners = true;
  err = copyEntry(fromDirectory, from.c_str(), toDirectory, to.c_str(), 0, created, walk);
  if (err != 0) {
    if (created) removeEntry(toDirectory, to.c_str(), 0);
    return fail(error, err, what);
  }
  removeEntry(fromDirectory, from.c_str(), 0);
  return true;
}

bool NSFileManager::copyItemAt(int fromDirectory, const std::string& fromName, int toDirectory,
                               const std::string& toName, std::string* error) {
  return copyItemAt(fromDirectory, fromName, toDirectory, toName, CopyOwnership{}, error);
}

bool NSFileManager::copyItemAt(int fromDirectory, const std::string& fromName, int toDirectory,
                               const std::string& toName, const CopyOwnership& ownership, std::string* error) {
  std::string from = withoutFinalSlashes(fromName);
  std::string to = withoutFinalSlashes(toName);
  std::string what = "copy " + fromName + " to " + toName;
  if (from.empty() || to.empty()) return fail(error, ENOENT, what);
  bool created = false;
  CopyWalk walk;
  walk.ownership = ownership;
  int err = copyEntry(fromDirectory, from.c_str(), toDirectory, to.c_str(), 0, created, walk);
  if (err != 0) return fail(error, err, what);
  return true;
}

bool NSFileManager::removeItemAtPath(const std::string& path, std::string* error) {
  return removeItemAt(AT_FDCWD, path, error);
}

bool NSFileManager::moveItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error) {
  return moveItemAt(AT_FDCWD, srcPath, AT_FDCWD, dstPath, error);
}

bool NSFileManager::copyItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error) {
  return copyItemAt(AT_FDCWD, srcPath, AT_FDCWD, dstPath, error);
}

std::shared_ptr<NSDirectoryEnumerator> NSFileManager::enumeratorAtPath(const std::string& path) {
  if (path.empty()) return nullptr;
  FileDescriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!folder.valid()) return nullptr;
  return std::make_shared<NSDirectoryEnumerator>(std::move(folder));
}

bool NSFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool NSFileManager::changeOwnerOfItemAtPath(const std::string& path, uid_t uid, gid_t gid, std::string* error) {
  std::string entry = withoutFinalSlashes(path);
  if (entry.empty()) return fail(error, ENOENT, "change owner of " + path);
  if (fchownat(AT_FDCWD, entry.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(error, errno, "change owner of " + path);
  return true;
}

bool NSFileManager::setPosixPermissionsOfItemAtPath(const std::string& path, mode_t permissions, std::string* error) {
  std::string entry = withoutFinalSlashes(path);
  if (entry.empty()) return fail(error, ENOENT, "set permissions of " + path);
  if (fchmodat(AT_FDCWD, entry.c_str(), permissions, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(error, errno, "set permissions of " + path);
  return true;
}

}  // namespace platform
