#include "platform/linux/fanotify/MountTable.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

namespace {

// Undoes the octal escapes (\040 for a space ...) of mountinfo fields.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<std::string> fsidOfPoint(const std::string& point) {
  struct statfs info;
  if (statfs(point.c_str(), &info) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
}

std::string readMountInfo() {
  FileDescriptor file(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.valid()) return text;
  char chunk[16384];
  while (true) {
    ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t space = line.find(' ', start);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    // The optional fields end at a lone "-", after the sixth field.
    auto dash = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)), fields.end(), "-");
    if (fields.size() < 7 || dash == fields.end() || dash + 1 == fields.end() || (dash + 1)->empty()) continue;
    mounts.push_back({unescapeMountField(fields[4]), unescapeMountField(fields[3]), std::string(*(dash + 1))});
  }
  return mounts;
}

bool pseudoFileSystem(std::string_view type) {
  // Plain constants: a reader may still look here while the process exits.
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",      "cgroup", "cgroup2",   "devpts",   "mqueue", "debugfs",     "tracefs",
      "securityfs", "pstore",     "bpf",    "configfs",  "fusectl",  "autofs", "binfmt_misc", "hugetlbfs",
      "efivarfs",   "rpc_pipefs", "nsfs",   "selinuxfs", "devtmpfs", "nfsd",   "rootfs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

void MountTable::choose(const Mount& mount, const std::string& fsid,
                        std::unordered_map<std::string, bool>& wholeShown) {
  auto [at, fresh] = wholeShown.try_emplace(fsid, mount.root == "/");
  if (fresh) {
    points_[fsid] = mount.point;
  } else if (!at->second && mount.root == "/") {
    at->second = true;
    points_[fsid] = mount.point;
  }
}

bool MountTable::markFileSystems(int group, uint64_t mask) {
  int lastError = ENODEV;
  std::set<dev_t> marked;
  std::vector<Mount> markedMounts;
  states_.clear();
  for (const Mount& mount : parseMountInfo(readMountInfo())) {
    if (pseudoFileSystem(mount.type)) continue;
    FileSystemState& state = states_.emplace_back(FileSystemState{mount.point, mount.type, false, {}});
    struct stat st;
    if (stat(mount.point.c_str(), &st) != 0) {
      state.reason = fmt::format("its mount point cannot be reached: {}", std::strerror(errno));
      continue;
    }
    if (!marked.contains(st.st_dev)) {
      if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, mount.point.c_str()) != 0) {
        lastError = errno;
        state.reason = fmt::format("the kernel refuses to watch the whole file system: {}", std::strerror(errno));
        continue;
      }
      marked.insert(st.st_dev);
    }
    state.watched = true;
    markedMounts.push_back(mount);
  }
  if (marked.empty()) {
    errno = lastError;
    return false;
  }
  choosePoints(markedMounts, fsidOfPoint);
  return true;
}

std::optional<std::string> MountTable::pointFor(std::string_view fsid) const {
  auto point = points_.find(std::string(fsid));
  if (point == points_.end()) return std::nullopt;
  return point->second;
}

// Opens the object behind a handle (O_PATH) through its file system's mount; an
// invalid descriptor with errno set when it cannot be (ESTALE: it is gone;
// ENODEV: no mount of that file system is known).
FileDescriptor MountTable::openHandle(const FileId& dir) const {
  if (dir.size() < sizeof(__kernel_fsid_t) + sizeof(int32_t)) {
    errno = EINVAL;
    return FileDescriptor();
  }
  auto point = points_.find(dir.substr(0, sizeof(__kernel_fsid_t)));
  if (point == points_.end()) {
    errno = ENODEV;
    return FileDescriptor();
  }
  std::size_t handleBytes = dir.size() - sizeof(__kernel_fsid_t) - sizeof(int32_t);
  std::unique_ptr<char[]> storage(new char[sizeof(file_handle) + handleBytes]);
  auto* handle = reinterpret_cast<file_handle*>(storage.get());
  handle->handle_bytes = static_cast<unsigned>(handleBytes);
  std::memcpy(&handle->handle_type, dir.data() + sizeof(__kernel_fsid_t), sizeof(int32_t));
  std::memcpy(handle->f_handle, dir.data() + sizeof(__kernel_fsid_t) + sizeof(int32_t), handleBytes);

  // The mount point is opened for each lookup rather than kept open: a held
  // descriptor would keep the disk from being unmounted. (An O_PATH descriptor
  // is refused here with EBADF.)
  FileDescriptor mount(open(point->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount.valid()) return FileDescriptor();
  return FileDescriptor(open_by_handle_at(mount.get(), handle, O_PATH | O_CLOEXEC));
}

std::optional<std::string> MountTable::resolve(const FileId& dir) const {
  FileDescriptor object = openHandle(dir);
  if (!object.valid()) return std::nullopt;
  std::optional<std::string> path;
  struct stat st;
  char link[PATH_MAX + 1];
  std::string procPath = "/proc/self/fd/" + std::to_string(object.get());
  ssize_t length = readlink(procPath.c_str(), link, sizeof link);
  // A directory removed while still referenced resolves with a link count of 0.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof link && link[0] == '/' && fstat(object.get(), &st) == 0) {
    if (st.st_nlink > 0) path.emplace(link, static_cast<std::size_t>(length));
  }
  return path;
}

bool MountTable::isGone(const FileId& dir) const {
  FileDescriptor object = openHandle(dir);
  if (!object.valid()) return errno == ESTALE;
  struct stat st;
  return fstat(object.get(), &st) == 0 && st.st_nlink == 0;
}

}  // namespace platform::fanotify
