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
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// The folders beside a taken one, as settleLookupFolders found them: a sandboxed
// process can no longer list /tmp.
struct SettledFolders {
  std::mutex lock;
  std::optional<uid_t> uid;
  std::vector<std::string> beside;
};

SettledFolders& settledFolders() {
  static SettledFolders settled;
  return settled;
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

// The user's folders beside a taken /tmp/mirvane-<uid>, safe ones only, in name order.
std::vector<std::string> foldersBeside(const UserFolder& folder, uid_t uid) {
  std::vector<std::string> found;
  if (folder.shared.empty()) return found;
  std::string ignored;
  {
    auto& settled = settledFolders();
    std::lock_guard guard(settled.lock);
    if (settled.uid == uid) {
      for (const auto& path : settled.beside)
        if (folderIsSafe(path, uid, 0700, false, ignored)) found.push_back(path);
      return found;
    }
  }
  DIR* shared = opendir(folder.shared.c_str());
  if (shared == nullptr) return found;
  while (dirent* entry = readdir(shared)) {
    std::string name = entry->d_name;
    if (name.size() <= folder.prefix.size() || name.compare(0, folder.prefix.size(), folder.prefix) != 0) continue;
    std::string path = folder.shared + "/" + name;
    if (folderIsSafe(path, uid, 0700, false, ignored)) found.push_back(path);
  }
  closedir(shared);
  std::sort(found.begin(), found.end());
  return found;
}

// Whether something at `path` belongs to another user (a folder, a file or a link
// made there first), so that the place is taken for `uid`.
bool takenByAnother(const std::string& path, uid_t uid) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_uid != uid;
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
      std::vector<std::string> beside = foldersBeside(user, uid);
      if (!beside.empty()) {
        if (takenByAnother(folder, uid))
          NSLog("{} belongs to another user: the service names of uid {} live in {} instead", folder, uid,
                beside.front());
        return beside.front();
      }
      if (takenByAnother(folder, uid)) {
        std::string made = user.shared + "/" + user.prefix + "XXXXXX";
        if (mkdtemp(made.data()) == nullptr) {
          error = fmt::format("{} belongs to another user, and {} cannot be made: {}", folder, made, strerror(errno));
          return std::nullopt;
        }
        if (!folderIsSafe(made, uid, 0700, false, error)) return std::nullopt;
        NSLog("{} belongs to another user: the service names of uid {} live in {} instead", folder, uid, made);
        return made;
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
    } else {
      std::vector<std::string> beside = foldersBeside(own, uid);
      folders.insert(folders.end(), beside.begin(), beside.end());
    }
  }
  std::string root = rootFolder();
  if (folderIsSafe(root, 0, 0755, false, ignored)) folders.push_back(root);
  return folders;
}

void settleLookupFolders(uid_t uid) {
  if (uid == 0) return;
  std::string error;
  if (!prepareServiceFolder(uid, error)) NSLog("The service folder of uid {} cannot be made: {}", uid, error);
  UserFolder user = userFolder(uid);
  std::vector<std::string> beside = foldersBeside(user, uid);
  auto& settled = settledFolders();
  std::lock_guard guard(settled.lock);
  settled.uid = uid;
  settled.beside = std::move(beside);
}

ClaimResult claimName(const std::string& folder, const std::string& name, Claim& claim, std::string& error) {
  std::string socketPath = folder + "/" + name;
  std::string lockPath = socketPath + ".lock";
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) {
    error = fmt::format("socket path too long: {}", socketPath);
    return ClaimResult::Failed;
  }
  FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    error = fmt::format("cannot open {}: {}", lockPath, strerror(errno));
    return ClaimResult::Failed;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ClaimResult::Held;
    error = fmt::format("cannot lock {}: {}", lockPath, strerror(errno));
    return ClaimResult::Failed;
  }
  // Holding the lock, any socket file left here belongs to a process that died.
  if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    error = fmt::format("cannot remove stale {}: {}", socketPath, strerror(errno));
    return ClaimResult::Failed;
  }
  FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath.c_str(), 0666) != 0 || listen(listener.get(), SOMAXCONN) != 0) {
    error = fmt::format("cannot listen on {}: {}", socketPath, strerror(errno));
    unlink(socketPath.c_str());
    return ClaimResult::Failed;
  }
  claim.lock = std::move(lock);
  claim.listener = std::move(listener);
  claim.socketPath = std::move(socketPath);
  return ClaimResult::Claimed;
}

void releaseClaim(Claim& claim) {
  if (!claim.lock.valid()) return;
  unlink(claim.socketPath.c_str());
  claim.lock.reset();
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
