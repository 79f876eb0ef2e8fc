#include "Mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

std::string printable(const std::string& path) {
  if (platform::isValidUTF8(path)) return path;
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<unsigned char>(path[i]);
    // Runs of valid text stay as they are; a byte that starts no valid sequence is shown escaped.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    if (length > 0 && i + length <= path.size() && platform::isValidUTF8(std::string_view(path).substr(i, length))) {
      out.append(path, i, length);
      i += length - 1;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the copy at `mirrorPath` matches the original described by `st`.
bool copyMatches(const struct stat& st, const std::string& path, const std::string& mirrorPath) {
  struct stat copy {};
  if (lstat(mirrorPath.c_str(), &copy) != 0) return false;
  if ((st.st_mode & S_IFMT) != (copy.st_mode & S_IFMT)) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) return st.st_size == copy.st_size && sameTime(st.st_mtim, copy.st_mtim);
  if (S_ISLNK(st.st_mode)) {
    char a[PATH_MAX], b[PATH_MAX];
    ssize_t n = readlink(path.c_str(), a, sizeof a);
    ssize_t m = readlink(mirrorPath.c_str(), b, sizeof b);
    return n >= 0 && n == m && std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
  }
  return false;
}

std::vector<std::string> entriesOf(const std::string& folder, int* error) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = errno;
    return names;
  }
  *error = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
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
        std::string from = mirrorPathOf(path), to = mirrorPathOf(destPath);
        struct stat st {};
        if (lstat(from.c_str(), &st) == 0 && ensureParent(to, destPath)) {
          if (rename(from.c_str(), to.c_str()) != 0) removeCopy(path);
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

void Mirror::removeCopy(const std::string& path) {
  std::string copy = mirrorPathOf(path);
  struct stat st {};
  if (lstat(copy.c_str(), &st) != 0) return;
  std::string error;
  if (!platform::NSFileManager::defaultManager().removeItemAtPath(copy, &error))
    NSLog("Cannot remove the mirror copy {}: {}", printable(copy), error);
}

bool Mirror::ensureParent(const std::string& mirrorPath, const std::string& path) {
  std::string parent = parentOf(mirrorPath);
  struct stat st {};
  if (lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // The folders above a copy are made as their originals are; a parent that is no
  // folder in the mirror (the original changed type) is replaced.
  std::string original = parentOf(path);
  if (syncedFolderOf(original))
    syncEntry(original, false, false);
  else {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  return lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Mirror::syncEntry(const std::string& path, bool recursive, bool force, std::vector<std::string>* needed) {
  const std::string copy = mirrorPathOf(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      if (needed) return;
      removeCopy(path);
      report_(path, std::nullopt);
    } else {
      if (!needed) NSLog("Cannot read {}: {}", printable(path), std::strerror(error));
      if (!needed) report_(path, Status::error);
    }
    if (error == ENOENT && !needed && folders_.end() != std::find(folders_.begin(), folders_.end(), path))
      NSLog("The synced folder {} does not exist", printable(path));
    return;
  }
  const bool matches = !force && copyMatches(st, path, copy);
  if (needed) {
    if (!matches) needed->push_back(path);
  } else if (!matches) {
    if (!ensureParent(copy, path)) {
      NSLog("Cannot make the folder that holds the mirror copy {}", printable(copy));
      report_(path, Status::error);
      return;
    }
    struct stat existing {};
    bool present = lstat(copy.c_str(), &existing) == 0;
    // A copy of another type is taken away first; a folder copy of a folder stays.
    if (present && (existing.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      removeCopy(path);
      present = false;
    }
    std::string problem;
    if (S_ISDIR(st.st_mode)) {
      if (!present && mkdir(copy.c_str(), 0700) != 0 && errno != EEXIST)
        problem = std::strerror(errno);
      else if (chmod(copy.c_str(), (st.st_mode & 07777) | 0700) != 0)
        problem = std::strerror(errno);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      std::string temporary = fmt::format("{}/.mirvane-sync-{}-{}", parentOf(copy), getpid(), ++temporaryCounter_);
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0)
          problem = std::strerror(errno);
        else {
          target[n] = '\0';
          if (symlink(target, temporary.c_str()) != 0) problem = std::strerror(errno);
        }
      } else {
        FileDescriptor in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (in.get() < 0 || fstat(in.get(), &opened) != 0) problem = std::strerror(errno);
        FileDescriptor out(problem.empty() ? open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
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
        if (problem.empty() && close(out.release()) != 0) problem = std::strerror(errno);
      }
      if (problem.empty() && rename(temporary.c_str(), copy.c_str()) != 0) problem = std::strerror(errno);
      if (!problem.empty()) unlink(temporary.c_str());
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
  if (!recursive || !S_ISDIR(st.st_mode)) return;

  int error = 0;
  auto names = entriesOf(path, &error);
  if (error != 0) {
    if (!needed) {
      NSLog("Cannot read the folder {}: {}", printable(path), std::strerror(error));
      report_(path, Status::error);
    }
    return;
  }
  bool unnamed = false;
  for (const auto& name : names) {
    std::string child = path + "/" + name;
    if (!platform::isValidUTF8(name)) {
      if (!needed) NSLog("Cannot sync {}: its name is not UTF-8 text", printable(child));
      unnamed = true;
      continue;
    }
    syncEntry(child, true, force, needed);
  }
  if (needed) return;
  // What the mirror holds beyond the original is gone from it.
  std::set<std::string> present(names.begin(), names.end());
  int mirrorError = 0;
  for (const auto& name : entriesOf(copy, &mirrorError)) {
    if (present.count(name) == 0 || !platform::isValidUTF8(name)) {
      std::string gone = copy + "/" + name;
      std::string problem;
      if (!platform::NSFileManager::defaultManager().removeItemAtPath(gone, &problem))
        NSLog("Cannot remove the mirror copy {}: {}", printable(gone), problem);
    }
  }
  if (unnamed) report_(path, Status::error);
}

}  // namespace mirvanesync
