#include "platform/linux/sandbox/SandboxNamespaces.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/posix/FileDescriptor.h"

namespace platform::sandbox {

namespace {

// Where the new root is put together before it becomes the root. Whatever lies
// there is hidden by it at once; the folders to keep were opened before.
constexpr const char* kStaging = "/tmp";

bool writeText(const char* path, const std::string& text) {
  FileDescriptor fd(open(path, O_WRONLY | O_CLOEXEC));
  return fd.valid() && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool beneath(const std::string& path, const std::string& folder) {
  return folder == "/" || path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The paths to bind, lexically normal and absolute, none beneath another (a bind
// brings everything beneath it along). A link is bound as what it names, at its own
// path: /proc/self becomes this process's own folder there, and no other process's
// is in view (through /proc/<pid>/root the whole tree would be, without Landlock to
// stop it); as with the Landlock rule made from the same path, a child started
// later finds its parent's folder there.
std::vector<std::string> outermost(const std::vector<std::string>& paths) {
  std::vector<std::string> normal;
  for (const auto& path : paths) {
    if (path.empty() || path[0] != '/') continue;
    std::string clean = std::filesystem::path(path).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    normal.push_back(clean);
  }
  std::sort(normal.begin(), normal.end());
  std::vector<std::string> kept;
  for (const auto& path : normal)
    if (kept.empty() || !beneath(path, kept.back())) kept.push_back(path);
  return kept;
}

struct Source {
  std::string path;
  FileDescriptor fd;  // O_PATH, opened while the whole tree was in view
  bool folder = false;
};

// Makes `path`'s mount point in the staging tmpfs: a folder for each of its
// components (a folder or an empty file for the last), never through a link. Every
// folder on the way is one this function made: no bound path lies above another.
FileDescriptor makeMountPoint(int root, const std::string& path, bool folder, std::string& error) {
  FileDescriptor at(dup(root));
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    bool last = end == path.size();
    if (last && !folder) {
      FileDescriptor file(openat(at.get(), part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!file.valid()) break;
      return FileDescriptor(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) break;
    FileDescriptor next(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) break;
    at = std::move(next);
    start = end + 1;
  }
  if (path == "/") return at;
  if (start < path.size()) {
    error = fmt::format("cannot make the mount point of {}: {}", path, strerror(errno));
    return FileDescriptor();
  }
  return at;
}

std::string fdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A file tree of its own: the staging tmpfs, the sources bound into it, then made
// the root, the old root let go, and the new one read-only.
bool buildFileTree(std::vector<Source>& sources, std::string& error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = fmt::format("cannot make the mounts private: {}", strerror(errno));
    return false;
  }
  if (mount("tmpfs", kStaging, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
    error = fmt::format("cannot mount a tmpfs on {}: {}", kStaging, strerror(errno));
    return false;
  }
  FileDescriptor root(open(kStaging, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    error = fmt::format("cannot open {}: {}", kStaging, strerror(errno));
    return false;
  }
  for (auto& source : sources) {
    FileDescriptor point = makeMountPoint(root.get(), source.path, source.folder, error);
    if (!point.valid()) return false;
    if (mount(fdPath(source.fd.get()).c_str(), fdPath(point.get()).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error = fmt::format("cannot bind {}: {}", source.path, strerror(errno));
      return false;
    }
    source.fd.reset();  // nothing of the old tree stays open
  }
  // The old root stacks on the new one and goes at once; no descriptor of it is left.
  if (fchdir(root.get()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
      chdir("/") != 0) {
    error = fmt::format("cannot make the new file tree the root: {}", strerror(errno));
    return false;
  }
  root.reset();
  if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    error = fmt::format("cannot make the new root read-only: {}", strerror(errno));
    return false;
  }
  return true;
}

// The threads of this process, as the kernel counts them when it makes a user namespace.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

bool dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

NamespacesResult enterNamespaces(const std::vector<std::string>& visible, bool files, bool network,
                                 std::string& error) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int flags = CLONE_NEWUSER | (files ? CLONE_NEWNS : 0) | (network ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) {
    int threads = threadCount();
    error = fmt::format("cannot make namespaces of its own: {}", strerror(errno));
    if (threads > 1) error += fmt::format(" (it runs {} threads; the kernel wants one)", threads);
    return NamespacesResult::NotMade;
  }
  // From here on the process is in the new user namespace: a failure leaves it
  // half set up, and it must not go on.
  if (!writeText("/proc/self/setgroups", "deny") ||
      !writeText("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !writeText("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    error = fmt::format("cannot map its ids in its user namespace: {}", strerror(errno));
    return NamespacesResult::Unusable;
  }
  if (files) {
    // Opened in the new mount namespace (a bind takes its source from the caller's
    // own), before anything there is hidden.
    std::vector<Source> sources;
    for (const auto& path : outermost(visible)) {
      FileDescriptor fd(open(path.c_str(), O_PATH | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || fstat(fd.get(), &st) != 0) continue;
      sources.push_back(Source{path, std::move(fd), S_ISDIR(st.st_mode)});
    }
    if (!buildFileTree(sources, error)) return NamespacesResult::Unusable;
  }
  if (!dropCapabilities()) {
    error = fmt::format("cannot give up its capabilities: {}", strerror(errno));
    return NamespacesResult::Unusable;
  }
  return NamespacesResult::Entered;
}

}  // namespace platform::sandbox
