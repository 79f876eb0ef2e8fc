#include "platform/linux/remote/RemoteServiceFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/posix/SystemPaths.h"

namespace platform::remote {

namespace {

std::string rootFolder() { return systemPath("/var/run/mirvane"); }

// Where a user's names live. The runtime folder is the user's own, and nobody else can
// make anything in it. /tmp is shared: another user can make /tmp/mirvane-<uid> first
// and so block the name (never take it: a folder owned by someone else is never
// used). Then the user's names live in a folder of its own beside it, made with an
// unpredictable name (mirvane-<uid>-XXXXXX) and found again by its owner: only
// the user itself (or root) can make a folder that belongs to the user.
struct UserFolder {
  std::string path;
  std::string shared;  // the shared folder it lies in ("" for the runtime folder)
  std::string prefix;  // names of the folders made beside it when it is taken
};

// The runtime folder that the session's login manager makes for the user. Chosen by
// its place, not by XDG_RUNTIME_DIR: a process started outside the session (by a
// service manager, a file manager's helper, a sandbox) must pick the same folder as
// the sync application, and the variable is the caller's to set to anything.
std::optional<std::string> runtimeFolder(uid_t uid) {
  std::string runtime = systemPath(fmt::format("/run/user/{}", uid));
  struct stat st {};
  if (lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0)
    return std::nullopt;
  return runtime;
}

UserFolder userFolder(uid_t uid) {
  if (auto runtime = runtimeFolder(uid)) return UserFolder{*runtime + "/mirvane", "", ""};
  return UserFolder{systemPath(fmt::format("/tmp/mirvane-{}", uid)), systemPath("/tmp"),
                    fmt::format("mirvane-{}-", uid)};
}

// The folder must be a real directory (never a link) owned by `owner`, and
// writable by nobody else. With `fix`, a folder that is ours but too open is
// brought back to `mode`.
bool folderIsSafe(const std::string& path, uid_t owner, mode_t mode, bool fix, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    error = fmt::format("{}: {}", path, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = fmt::format("{} is not a folder", path);
    return false;
  }
  if (st.st_uid != owner) {
    error = fmt::format("{} belongs to uid {}, not {}", path, st.st_uid, owner);
    return false;
  }
  mode_t tooOpen = (mode == 0700) ? 077 : 022;
  if ((st.st_mode & tooOpen) != 0) {
    if (!fix || chmod(path.c_str(), mode) != 0) {
      error = fmt::format("{} is writable by others", path);
      return false;
    }
  }
  return true;
}

// Whether something at `path` belongs to another user (a folder, a file or a link
// made there first), so that the place is taken for `uid`.
bool takenByAnother(const std::string& path, uid_t uid) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_uid != uid;
}

// Serialises, among the user's processes, the listing of the shared folder and the
// making of a folder beside a taken one: two that listed at the same moment and found
// none would each make one, and each would look for the other's names in its own for
// as long as it runs, since nobody lists again. The lock is the shared folder's own
// (flock on it), so another user can hold it too: then, after a short wait, the
// listing goes on without it, and only that narrow race comes back.
class SharedFolderLock {
 public:
  SharedFolderLock() = default;
  // Once; again, it does nothing.
  void take(const std::string& shared) {
    if (folder_.valid()) return;
    folder_.reset(open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_.valid()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kSharedLockWait;
    while (flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= giveUp) {
        NSLog("{} stays locked by another process: its folders are listed without the lock", shared);
        return;
      }
      std::this_thread::sleep_for(kSharedLockRecheck);
    }
    held_ = true;
  }
  ~SharedFolderLock() {
    if (held_) flock(folder_.get(), LOCK_UN);
  }
  SharedFolderLock(const SharedFolderLock&) = delete;
  SharedFolderLock& operator=(const SharedFolderLock&) = delete;

 private:
  // The user's other processes hold it only while they list and make, once each.
  static constexpr auto kSharedLockWait = std::chrono::seconds(2);
  static constexpr auto kSharedLockRecheck = std::chrono::milliseconds(5);
  FileDescriptor folder_;
  bool held_ = false;
};

// What a process found beside a user's taken usual folder. The shared folder is
// listed once per process and user, never again: anyone may fill it (200,000 names
// of the user's prefix cost every listing seconds), and nobody but the user (or root)
// can make a folder that belongs to the user, so what the listing found, and what
// this process made since, is all there is of the user's. Each remembered folder's
// owner and mode are checked again at every use, which costs one lstat, not a listing.
struct RememberedFolders {
  std::mutex lock;
  // By the usual folder's path (one entry per user and place): the folders found,
  // in name order, then those made here since. Guarded by lock.
  std::map<std::string, std::vector<std::string>> byUsualFolder;
  std::size_t listings = 0;  // guarded by lock
};

RememberedFolders& rememberedFolders() {
  static RememberedFolders remembered;
  return remembered;
}

// The user's folders in the shared folder that carry its prefix. Only folders can be
// the user's: entries the listing says are something else (the empty files another
// user makes by the thousand) cost nothing more than their reading.
std::vector<std::string> listBeside(const UserFolder& user, uid_t uid) {
  std::vector<std::string> found;
  DIR* shared = opendir(user.shared.c_str());
  if (shared == nullptr) return found;
  std::string ignored;
  while (dirent* entry = readdir(shared)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    std::string_view name = entry->d_name;
    if (name.size() <= user.prefix.size() || !name.starts_with(user.prefix)) continue;
    std::string path = user.shared + "/" + std::string(name);
    if (folderIsSafe(path, uid, 0700, false, ignored)) found.push_back(std::move(path));
  }
  closedir(shared);
  std::sort(found.begin(), found.end());
  return found;
}

// The user's folders beside its usual one that are still the user's, in order. When
// the usual place is taken by another user and none is left, one is made (a lookup
// makes it as a registration would: every process of the user then agrees on it);
// `error` says why when that fails. `made`: the first folder was made just now.
std::vector<std::string> foldersBeside(const UserFolder& user, uid_t uid, std::string& error, bool& made) {
  made = false;
  auto& remembered = rememberedFolders();
  std::lock_guard guard(remembered.lock);
  auto [entry, fresh] = remembered.byUsualFolder.try_emplace(user.path);
  std::vector<std::string>& beside = entry->second;
  SharedFolderLock sharedLock;
  if (fresh) {
    sharedLock.take(user.shared);
    beside = listBeside(user, uid);
    ++remembered.listings;
  }
  std::vector<std::string> safe;
  std::string ignored;
  for (const auto& path : beside)
    if (folderIsSafe(path, uid, 0700, false, ignored)) safe.push_back(path);
  if (!safe.empty() || !takenByAnother(user.path, uid)) return safe;
  sharedLock.take(user.shared);
  std::string path = user.shared + "/" + user.prefix + "XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    error = fmt::format("{} belongs to another user, and {} cannot be made: {}", user.path, path, strerror(errno));
    return safe;
  }
  if (!folderIsSafe(path, uid, 0700, false, error)) return safe;
  NSLog("{} belongs to another user: the service names of uid {} live in {} instead", user.path, uid, path);
  beside.push_back(path);
  made = true;
  safe.push_back(std::move(path));
  return safe;
}

void makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool isValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) return false;
  return true;
}

std::optional<std::string> prepareServiceFolder(uid_t uid, std::string& error) {
  std::string folder = rootFolder();
  mode_t mode = (uid == 0) ? 0755 : 0700;
  if (uid == 0) {
    makeParents(folder);
  } else {
    // The same choice as a lookup makes (lookupFolders): the usual folder while it
    // is the user's, otherwise a folder of the user's beside it, made if there is none.
    UserFolder user = userFolder(uid);
    folder = user.path;
    std::string ignored;
    if (!folderIsSafe(folder, uid, 0700, false, ignored) && !user.shared.empty()) {
      bool made = false;
      std::string why;
      std::vector<std::string> beside = foldersBeside(user, uid, why, made);
      if (!beside.empty()) {
        if (!made && takenByAnother(folder, uid))
          NSLog("{} belongs to another user: the service names of uid {} live in {} instead", folder, uid,
                beside.front());
        return beside.front();
      }
      if (!why.empty()) {
        error = why;
        return std::nullopt;
      }
    }
  }
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    error = fmt::format("cannot create {}: {}", folder, strerror(errno));
    return std::nullopt;
  }
  if (!folderIsSafe(folder, uid, mode, true, error)) return std::nullopt;
  return folder;
}

std::vector<std::string> lookupFolders(uid_t uid) {
  std::vector<std::string> folders;
  std::string ignored;
  if (uid != 0) {
    UserFolder own = userFolder(uid);
    if (folderIsSafe(own.path, uid, 0700, false, ignored)) {
      folders.push_back(own.path);
    } else if (!own.shared.empty()) {
      bool made = false;
      std::vector<std::string> beside = foldersBeside(own, uid, ignored, made);
      folders.insert(folders.end(), beside.begin(), beside.end());
    }
  }
  std::string root = rootFolder();
  if (folderIsSafe(root, 0, 0755, false, ignored)) folders.push_back(root);
  return folders;
}

void settleLookupFolders(uid_t uid) {
  if (uid == 0) return;
  // A registration's choice lists the shared folder when it must, and remembers
  // what it found: later lookups need no listing.
  std::string error;
  if (!prepareServiceFolder(uid, error)) NSLog("The service folder of uid {} cannot be made: {}", uid, error);
}

std::size_t sharedFolderListings() {
  auto& remembered = rememberedFolders();
  std::lock_guard guard(remembered.lock);
  return remembered.listings;
}

std::vector<std::string> ownServiceFolders(uid_t uid) {
  // A lookup's folders but root's, which are root's own names only for root.
  std::string root = rootFolder();
  std::vector<std::string> folders;
  for (auto& path : lookupFolders(uid))
    if (uid == 0 || path != root) folders.push_back(std::move(path));
  if (folders.empty()) {
    std::string error;
    if (auto made = prepareServiceFolder(uid, error))
      folders.push_back(*made);
    else
      NSLog("The service folder of uid {} cannot be made: {}", uid, error);
  }
  return folders;
}

namespace {

constexpr const char* kLockSuffix = ".lock";
// A claimer that finds a name's lock taken looks again this often, this many times,
// before it calls the name held: a sweep (below) holds a stale name's lock only for
// the two removals it makes, a live service for its whole life.
constexpr auto kHeldRecheck = std::chrono::milliseconds(1);
constexpr int kHeldRechecks = 20;
// A lock file can be removed between its opening and its locking (by its holder at
// the end, or by a sweep): then the claim starts again with a fresh file, so often.
constexpr int kLockReopenings = 8;
// The most names a sweep looks at: the folder is its owner's alone, but a sweep is a
// side task of a registration and stays short.
constexpr std::size_t kMostSweptNames = 4096;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the locked descriptor is still the lock file at its name in the folder: a
// lock taken on a file that was removed meanwhile guards nothing.
bool stillNamed(int folder, const std::string& lockName, int lock) {
  struct stat held {
  }, named{};
  return fstat(lock, &held) == 0 && fstatat(folder, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(held, named);
}

enum class LockResult { Taken, Held, Failed };

// Opens (creating it) and locks `name`'s lock file beneath the folder, without
// following a link; the descriptor in `lock` when taken.
LockResult takeNameLock(int folder, const std::string& name, bool waitForSweep, FileDescriptor& lock,
                        std::string& error) {
  const std::string lockName = name + kLockSuffix;
  for (int opening = 0; opening < kLockReopenings; ++opening) {
    FileDescriptor file(openat(folder, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0) {
      error = fmt::format("cannot open {}: {}", lockName, strerror(errno));
      return LockResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
      error = fmt::format("{} is not a file", lockName);
      return LockResult::Failed;
    }
    // 0 when taken, else the error of the last try.
    auto tryLock = [&] { return flock(file.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
    auto removed = [&] { return fstat(file.get(), &st) == 0 && st.st_nlink == 0; };
    int failure = tryLock();
    for (int recheck = 0; failure == EWOULDBLOCK && waitForSweep && recheck < kHeldRechecks; ++recheck) {
      // A sweep removes the file before it lets go: then it is no use waiting here.
      if (removed()) break;
      std::this_thread::sleep_for(kHeldRecheck);
      failure = tryLock();
    }
    if (failure != 0) {
      if (failure != EWOULDBLOCK) {
        error = fmt::format("cannot lock {}: {}", lockName, strerror(failure));
        return LockResult::Failed;
      }
      if (removed()) continue;  // a fresh file
      return LockResult::Held;
    }
    if (!stillNamed(folder, lockName, file.get())) continue;
    lock = std::move(file);
    return LockResult::Taken;
  }
  error = fmt::format("{} keeps being replaced", lockName);
  return LockResult::Failed;
}

// With the name's lock held: its socket (only a socket) and then its lock file go,
// so that a later claimer always makes a fresh lock file and nobody is left holding
// one that no longer has the name.
void removeLockedName(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
    unlinkat(folder, name.c_str(), 0);
  unlinkat(folder, (name + kLockSuffix).c_str(), 0);
}

// Names left by services that ended without letting go of them (a crash, a kill, a
// process that left without its closing steps): each name whose socket or lock file
// is in the folder and whose lock nobody holds. A live service holds its lock for
// its whole life, so its socket is never touched. `except` is the name being claimed.
void sweepStaleNames(int folder, const std::string& except) {
  FileDescriptor listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* entries = fdopendir(listing.get());
  if (entries == nullptr) return;
  listing.release();
  std::vector<std::string> names;
  while (dirent* entry = readdir(entries)) {
    std::string name = entry->d_name;
    const std::size_t suffix = std::char_traits<char>::length(kLockSuffix);
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kLockSuffix) == 0) {
      name.resize(name.size() - suffix);
    } else if (entry->d_type != DT_SOCK) {
      continue;
    }
    if (name == except || !isValidServiceName(name)) continue;
    names.push_back(std::move(name));
    if (names.size() >= kMostSweptNames) break;
  }
  closedir(entries);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    FileDescriptor lock;
    std::string ignored;
    if (takeNameLock(folder, name, false, lock, ignored) == LockResult::Taken) removeLockedName(folder, name);
  }
}

}  // namespace

ClaimResult claimName(const std::string& folderPath, const std::string& name, Claim& claim, std::string& error) {
  std::string socketPath = folderPath + "/" + name;
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) {
    error = fmt::format("socket path too long: {}", socketPath);
    return ClaimResult::Failed;
  }
  FileDescriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    error = fmt::format("cannot open {}: {}", folderPath, strerror(errno));
    return ClaimResult::Failed;
  }
  sweepStaleNames(folder.get(), name);
  FileDescriptor lock;
  switch (takeNameLock(folder.get(), name, true, lock, error)) {
    case LockResult::Held:
      return ClaimResult::Held;
    case LockResult::Failed:
      error = fmt::format("{} in {}", error, folderPath);
      return ClaimResult::Failed;
    case LockResult::Taken:
      break;
  }
  // Holding the lock, any socket file left here belongs to a process that died.
  if (unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    error = fmt::format("cannot remove stale {}: {}", socketPath, strerror(errno));
    return ClaimResult::Failed;
  }
  FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath.c_str(), 0666) != 0 || listen(listener.get(), SOMAXCONN) != 0) {
    error = fmt::format("cannot listen on {}: {}", socketPath, strerror(errno));
    removeLockedName(folder.get(), name);
    return ClaimResult::Failed;
  }
  claim.folder = std::move(folder);
  claim.name = name;
  claim.lock = std::move(lock);
  claim.listener = std::move(listener);
  claim.socketPath = std::move(socketPath);
  return ClaimResult::Claimed;
}

void releaseClaim(Claim& claim) {
  if (!claim.lock.valid()) return;
  if (claim.folder.valid() && stillNamed(claim.folder.get(), claim.name + kLockSuffix, claim.lock.get()))
    removeLockedName(claim.folder.get(), claim.name);
  claim.lock.reset();
  claim.folder.reset();
}

FileDescriptor connectToService(const std::string& folder, const std::string& name) {
  sockaddr_un address{};
  if (!fillAddress(folder + "/" + name, address)) {
    errno = ENAMETOOLONG;
    return FileDescriptor();
  }
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

}  // namespace platform::remote
