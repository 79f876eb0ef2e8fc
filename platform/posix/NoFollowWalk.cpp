#include "platform/posix/NoFollowWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

constexpr int kAlways = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `folder` did not open as a folder: a link is ELOOP, whatever the
// open said (with O_DIRECTORY it says ENOTDIR for a link), anything else stays.
int reasonFor(int folder, const std::string& name, int error) {
  if (error != ENOTDIR && error != ELOOP) return error;
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return ENOTDIR;
}

}  // namespace

FileDescriptor NoFollowWalk::beneath(int base, std::string_view relative) const {
  FileDescriptor folder(fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return folder;
  // The names first, so that the last one is known before it is opened.
  std::size_t start = 0, end = relative.size();
  while (end > 0 && relative[end - 1] == '/') --end;
  if (end == 0) {
    // The base itself, opened again as the last folder is.
    FileDescriptor again(openat(folder.get(), ".", last | O_DIRECTORY | O_CLOEXEC));
    return again;
  }
  while (start < end) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos || slash > end) slash = end;
    const std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = EINVAL;
      return FileDescriptor();
    }
    const int flags = (start >= end ? last : intermediate) | kAlways;
    int fd = openat(folder.get(), name.c_str(), flags);
    if (fd < 0 && createMode && errno == ENOENT) {
      if (mkdirat(folder.get(), name.c_str(), *createMode) != 0 && errno != EEXIST) return FileDescriptor();
      fd = openat(folder.get(), name.c_str(), flags);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      const int error = reasonFor(folder.get(), name, errno);
      if (createMode && replaceNonFolders && unlinkat(folder.get(), name.c_str(), 0) == 0 &&
          mkdirat(folder.get(), name.c_str(), *createMode) == 0)
        fd = openat(folder.get(), name.c_str(), flags);
      else
        errno = error;
    }
    if (fd < 0) return FileDescriptor();
    FileDescriptor next(fd);
    if (owner) {
      struct stat st {};
      if (fstat(next.get(), &st) != 0) return FileDescriptor();
      if (st.st_uid != *owner) {
        errno = EPERM;
        return FileDescriptor();
      }
    }
    folder = std::move(next);
  }
  return folder;
}

FileDescriptor NoFollowWalk::open(std::string_view path) const {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return FileDescriptor();
  }
  FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return root;
  return beneath(root.get(), path.substr(1));
}

}  // namespace platform
