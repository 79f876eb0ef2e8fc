#include "platform/linux/fanotify/MountTable.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/posix/FileDescriptor.h"

namespace platform::fanotify {

namespace {

constexpr std::string_view kKeyPrefix = "fs:";
constexpr std::size_t kFsidBytes = sizeof(__kernel_fsid_t);
constexpr std::size_t kKeyLength = kKeyPrefix.size() + 2 * kFsidBytes;

// Undoes the octal escapes (\040 for a space ...) of mountinfo fields.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits after it is an escape; any other is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<dev_t> parseDevice(std::string_view field) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  auto [majorEnd, majorError] = std::from_chars(field.data(), field.data() + colon, major);
  auto [minorEnd, minorError] = std::from_chars(field.data() + colon + 1, field.data() + field.size(), minor);
  if (majorError != std::errc() || minorError != std::errc() || majorEnd != field.data() + colon ||
      minorEnd != field.data() + field.size())
    return std::nullopt;
  return makedev(major, minor);
}

// Returns what was read before an error or the end; a table that cannot be opened gives an empty
// text, and so no mounts.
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

FileDescriptor openHandleAt(int at, const FileId& dir);

std::string fsidOf(const struct statfs& info) {
  return std::string(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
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
    Mount mount;
    mount.point = unescapeMountField(fields[4]);
    mount.root = unescapeMountField(fields[3]);
    mount.type = std::string(*(dash + 1));
    if (dash + 2 != fields.end()) mount.source = unescapeMountField(*(dash + 2));
    mount.dev = parseDevice(fields[2]).value_or(0);
    int id = -1;
    auto [idEnd, idError] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
    mount.id = idError == std::errc() && idEnd == fields[0].data() + fields[0].size() ? id : -1;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Compares the whole type name; a type not listed, tmpfs for one, counts as real and is tried for
// marking.
bool pseudoFileSystem(std::string_view type) {
  // Plain constants: a reader may still look here while the process exits.
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",      "cgroup", "cgroup2",   "devpts",   "mqueue", "debugfs",     "tracefs",
      "securityfs", "pstore",     "bpf",    "configfs",  "fusectl",  "autofs", "binfmt_misc", "hugetlbfs",
      "efivarfs",   "rpc_pipefs", "nsfs",   "selinuxfs", "devtmpfs", "nfsd",   "rootfs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

namespace {

void appendFileSystemKey(std::string& out, std::string_view fsid) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(kKeyPrefix);
  for (std::size_t i = 0; i < kFsidBytes; ++i) {
    auto byte = static_cast<unsigned char>(i < fsid.size() ? fsid[i] : 0);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
}

}  // namespace

std::string fileSystemKey(std::string_view fsid) {
  std::string key;
  appendFileSystemKey(key, fsid);
  return key;
}

// One allocation: a path is made for every directory resolved.
std::string keyedPath(std::string_view fsid, std::string_view pathInside) {
  std::string path;
  path.reserve(kKeyLength + pathInside.size());
  appendFileSystemKey(path, fsid);
  path.append(pathInside);
  return path;
}

namespace {

// The file system id back from a keyed path; nullopt for a path that is not keyed.
std::optional<std::string> fsidOfKeyed(std::string_view path) {
  if (path.size() < kKeyLength || !path.starts_with(kKeyPrefix)) return std::nullopt;
  std::string fsid;
  for (std::size_t i = kKeyPrefix.size(); i < kKeyLength; i += 2) {
    unsigned byte = 0;
    auto [end, error] = std::from_chars(path.data() + i, path.data() + i + 2, byte, 16);
    if (error != std::errc() || end != path.data() + i + 2) return std::nullopt;
    fsid.push_back(static_cast<char>(byte));
  }
  return fsid;
}

}  // namespace

std::optional<std::string> pathThroughMount(std::string_view pathInside, std::string_view root,
                                            std::string_view point) {
  std::string_view rest;
  if (root == "/")
    rest = pathInside;
  else if (pathInside == root)
    rest = "/";
  else if (pathInside.size() > root.size() && pathInside.starts_with(root) && pathInside[root.size()] == '/')
    rest = pathInside.substr(root.size());
  else
    return std::nullopt;
  if (point == "/") return std::string(rest);
  if (rest == "/") return std::string(point);
  std::string path(point);
  path.append(rest);
  return path;
}

// ---- Probes -----------------------------------------------------------------
//
// A probe is a thread of its own for one new mount: it marks the mount's file system
// and asks for the id its objects carry, each of which may wait on the file system
// for as long as its server does not answer. The shared part outlives the table:
// a probe still waiting when the device ends reports to nobody, and its duplicate of
// the group closes with the last reference.
struct MountTable::Probes {
  FileDescriptor group;  // a duplicate of the table's group; read-only once made
  FileDescriptor wake;   // an eventfd, written by each probe as it reports
  uint64_t mask = 0;
  std::mutex lock;
  std::vector<std::pair<dev_t, ProbeResult>> done;  // guarded by lock

  static void run(const std::shared_ptr<Probes>& self, Mount mount) {
    std::thread([self, mount = std::move(mount)] {
      ProbeResult result;
      result.mountId = mount.id;
      // The mount point's last component is not followed: a mount point replaced by a
      // link since the table was read leads nowhere else. open(O_PATH) itself does
      // not wait on the file system; what follows may.
      FileDescriptor at(open(mount.point.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
      if (!at.valid()) {
        result.markError = errno;
      } else {
        std::string byDescriptor = "/proc/self/fd/" + std::to_string(at.get());
        result.markError = fanotify_mark(self->group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, self->mask, AT_FDCWD,
                                         byDescriptor.c_str()) == 0
                               ? 0
                               : errno;
        struct statfs info;
        if (fstatfs(at.get(), &info) == 0) result.fsid = fsidOf(info);
      }
      self->report(mount.dev, std::move(result));
    }).detach();
  }

  // Mounts the top of the btrfs volume on `source` nowhere (fsopen, fsmount: a mount
  // that only our descriptor holds; it goes when the descriptor closes), and marks it.
  static void runTop(const std::shared_ptr<Probes>& self, dev_t dev, std::string source) {
    std::thread([self, dev, source = std::move(source)] {
      ProbeResult result;
      FileDescriptor context(fsopen("btrfs", FSOPEN_CLOEXEC));
      if (!context.valid() || fsconfig(context.get(), FSCONFIG_SET_STRING, "source", source.c_str(), 0) != 0 ||
          fsconfig(context.get(), FSCONFIG_SET_STRING, "subvolid", "5", 0) != 0 ||
          fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        result.markError = errno;
      } else {
        auto top = std::make_shared<FileDescriptor>(fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY));
        if (!top->valid()) {
          result.markError = errno;
        } else {
          std::string byDescriptor = "/proc/self/fd/" + std::to_string(top->get());
          result.markError = fanotify_mark(self->group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, self->mask, AT_FDCWD,
                                           byDescriptor.c_str()) == 0
                                 ? 0
                                 : errno;
          struct statfs info;
          if (result.markError == 0 && fstatfs(top->get(), &info) == 0) result.fsid = fsidOf(info);
          if (result.markError == 0) result.top = std::move(top);
        }
      }
      self->report(dev, std::move(result));
    }).detach();
  }

  void report(dev_t dev, ProbeResult result) {
    {
      std::lock_guard<std::mutex> held(lock);
      done.emplace_back(dev, std::move(result));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake.get(), &one, sizeof one);
  }
};

MountTable::MountTable(int group, uint64_t mask) : probes_(std::make_shared<Probes>()) {
  probes_->group.reset(group >= 0 ? fcntl(group, F_DUPFD_CLOEXEC, 0) : -1);
  probes_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  probes_->mask = mask;
  ownDescriptors_.reset(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

MountTable::~MountTable() = default;

int MountTable::wakeDescriptor() const { return probes_->wake.get(); }

bool MountTable::anyMarked() const {
  return std::any_of(fileSystems_.begin(), fileSystems_.end(), [](const auto& fs) { return fs.second.marked; });
}

const MountTable::FileSystem* MountTable::fileSystemOf(dev_t dev) const {
  auto found = fileSystems_.find(dev);
  return found == fileSystems_.end() ? nullptr : &found->second;
}

std::optional<dev_t> MountTable::deviceOf(std::string_view fsid) const {
  auto found = devices_.find(std::string(fsid));
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::vector<Mount> MountTable::listed() { return parseMountInfo(readMountInfo()); }

MountTable::Changes MountTable::refresh(const std::function<bool(const Mount&)>& wanted) {
  Changes changes;
  std::map<int, Mount> listed;
  for (Mount& mount : MountTable::listed())
    if (!pseudoFileSystem(mount.type) && mount.id >= 0 && (!wanted || wanted(mount)))
      listed.emplace(mount.id, std::move(mount));
  // A mount id is used again as soon as its mount is gone: a mount by the same id that
  // shows something else, or elsewhere, is another mount.
  auto same = [](const Mount& a, const Mount& b) {
    return a.point == b.point && a.root == b.root && a.dev == b.dev && a.type == b.type;
  };
  for (auto it = mounts_.begin(); it != mounts_.end();) {
    auto now = listed.find(it->first);
    if (now != listed.end() && same(now->second, it->second)) {
      ++it;
      continue;
    }
    changes.gone.push_back(it->second);
    auto fs = fileSystems_.find(it->second.dev);
    if (fs != fileSystems_.end()) {
      std::erase(fs->second.mounts, it->first);
      if (fs->second.mounts.empty()) {
        // Its last mount is gone: whatever was learnt of it is of no more use, and a
        // later mount of it (the same disk back, elsewhere) is marked and probed anew.
        std::erase_if(devices_, [&](const auto& entry) {
          if (entry.second != fs->first) return false;
          changes.goneFileSystems.push_back(entry.first);
          return true;
        });
        fileSystems_.erase(fs);
      }
    }
    it = mounts_.erase(it);
  }
  for (auto& [id, mount] : listed) {
    if (mounts_.contains(id)) continue;
    FileSystem& fs = fileSystems_[mount.dev];
    fs.mounts.push_back(id);
    ++fs.probesOut;
    if (probes_->group.valid()) Probes::run(probes_, mount);
    changes.added.push_back(mount);
    mounts_.emplace(id, std::move(mount));
  }
  unknownFsids_.clear();
  rebuildViews();
  return changes;
}

std::vector<ProbeResult> MountTable::collect() {
  uint64_t count;
  [[maybe_unused]] ssize_t got = read(probes_->wake.get(), &count, sizeof count);
  std::vector<std::pair<dev_t, ProbeResult>> done;
  {
    std::lock_guard<std::mutex> held(probes_->lock);
    done.swap(probes_->done);
  }
  std::vector<ProbeResult> applied;
  for (auto& [dev, result] : done) {
    auto fs = fileSystems_.find(dev);
    if (fs == fileSystems_.end()) continue;  // unmounted meanwhile
    if (fs->second.probesOut > 0) --fs->second.probesOut;
    if (result.mountId < 0) {  // a volume's top
      if (result.top) {
        fs->second.top = result.top;
        fs->second.marked = true;
        if (result.fsid) devices_[*result.fsid] = dev;
      } else {
        lastMarkError_ = result.markError;
      }
      applied.push_back(std::move(result));
      continue;
    }
    auto mount = mounts_.find(result.mountId);
    if (mount == mounts_.end()) continue;
    if (result.markError == 0) {
      fs->second.marked = true;
    } else {
      lastMarkError_ = result.markError;
      if (fs->second.markError == 0) fs->second.markError = result.markError;
    }
    if (result.fsid) {
      devices_[*result.fsid] = dev;
      if (!fs->second.fsid || mount->second.root == "/") fs->second.fsid = result.fsid;
    }
    applied.push_back(std::move(result));
  }
  if (!applied.empty()) {
    mountTops();
    rebuildViews();
  }
  return applied;
}

// A btrfs volume whose every mount refused the mark as another file system's (EXDEV:
// each is a subvolume) is marked through its top, mounted where nobody sees it.
void MountTable::mountTops() {
  for (auto& [dev, fs] : fileSystems_) {
    if (fs.marked || fs.topTried || fs.probesOut > 0 || fs.markError != EXDEV || fs.mounts.empty()) continue;
    const Mount& first = mounts_.at(fs.mounts.front());
    if (first.type != "btrfs" || first.source.empty() || first.source.front() != '/') continue;
    fs.topTried = true;
    ++fs.probesOut;
    if (probes_->group.valid()) Probes::runTop(probes_, dev, first.source);
  }
}

// An id no mount said (a btrfs snapshot or subvolume mounted nowhere, inside a volume
// marked through its top or a whole mount): whether the handle opens through one of
// those, and its object carries that id. Asked once per id until the mounts change.
bool MountTable::learnFsidThroughTops(const FileId& dir) {
  const std::string fsid = dir.substr(0, kFsidBytes);
  if (unknownFsids_.contains(fsid)) return false;
  for (auto& [dev, fs] : fileSystems_) {
    FileDescriptor at;
    if (fs.top) {
      at.reset(openat(fs.top->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (fs.marked && !fs.mounts.empty() && mounts_.at(fs.mounts.front()).type == "btrfs") {
      for (int id : fs.mounts)
        if (mounts_.at(id).root == "/") {
          at.reset(open(mounts_.at(id).point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          break;
        }
    }
    if (!at.valid()) continue;
    FileDescriptor object = openHandleAt(at.get(), dir);
    struct statfs info;
    if (object.valid() && fstatfs(object.get(), &info) == 0 && fsidOf(info) == fsid) {
      devices_[fsid] = dev;
      rebuildViews();
      return true;
    }
  }
  unknownFsids_.insert(fsid);
  return false;
}

bool MountTable::awaitProbes(std::chrono::milliseconds bound, std::vector<ProbeResult>* applied) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (true) {
    std::vector<ProbeResult> results = collect();
    if (applied != nullptr) applied->insert(applied->end(), results.begin(), results.end());
    if (std::none_of(fileSystems_.begin(), fileSystems_.end(), [](const auto& fs) { return fs.second.probesOut > 0; }))
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{probes_->wake.get(), POLLIN, 0};
    poll(&wake, 1, static_cast<int>(left.count()));
  }
}

// Which mounts show each file system's objects, and which one its handles open
// through: a mount that shows the whole file system where there is one, else the
// first. A mount hidden under a later one at the same place shows nothing.
void MountTable::rebuildViews() {
  kept_.clear();  // they may be of mounts gone, or no longer the ones chosen
  lastShown_ = nullptr;
  views_.clear();
  points_.clear();
  std::map<dev_t, std::vector<int>> shown;
  for (const auto& [dev, fs] : fileSystems_) {
    for (int id : fs.mounts) {
      const Mount& mount = mounts_.at(id);
      const bool hidden = std::any_of(mounts_.upper_bound(id), mounts_.end(),
                                      [&](const auto& later) { return later.second.point == mount.point; });
      if (!hidden) shown[dev].push_back(id);
    }
  }
  for (const auto& [fsid, dev] : devices_) {
    auto ids = shown.find(dev);
    if (ids == shown.end() || ids->second.empty()) continue;
    views_[fsid] = ids->second;
    int chosen = ids->second.front();
    for (int id : ids->second)
      if (mounts_.at(id).root == "/") {
        chosen = id;
        break;
      }
    points_[fsid] = chosen;
  }
}

std::optional<std::string> MountTable::pointFor(std::string_view fsid) const {
  auto point = points_.find(std::string(fsid));
  if (point == points_.end()) return std::nullopt;
  return mounts_.at(point->second).point;
}

// Opens the object behind a handle (O_PATH) through a mount of its file system; an
// invalid descriptor with errno set when it cannot be (ESTALE: it is gone; ENODEV:
// no mount of that file system is known).
namespace {

FileDescriptor openHandleAt(int at, const FileId& dir) {
  std::size_t handleBytes = dir.size() - kFsidBytes - sizeof(int32_t);
  std::unique_ptr<char[]> storage(new char[sizeof(file_handle) + handleBytes]);
  auto* handle = reinterpret_cast<file_handle*>(storage.get());
  handle->handle_bytes = static_cast<unsigned>(handleBytes);
  std::memcpy(&handle->handle_type, dir.data() + kFsidBytes, sizeof(int32_t));
  std::memcpy(handle->f_handle, dir.data() + kFsidBytes + sizeof(int32_t), handleBytes);
  return FileDescriptor(open_by_handle_at(at, handle, O_PATH | O_CLOEXEC));
}

}  // namespace

// `through` is set to the mount the handle opened through, or to null when it
// opened through its volume's top (whose paths are those inside the file system).
FileDescriptor MountTable::openHandle(const FileId& dir, const Mount** through) {
  if (dir.size() < kFsidBytes + sizeof(int32_t)) {
    errno = EINVAL;
    return FileDescriptor();
  }
  // The key is built in place (8 bytes, held in the string itself): no allocation.
  const std::string fsid(dir.data(), kFsidBytes);
  auto kept = kept_.find(fsid);
  if (kept == kept_.end()) {
    auto device = devices_.find(fsid);
    if (device == devices_.end() && learnFsidThroughTops(dir)) device = devices_.find(fsid);
    auto point = points_.find(fsid);
    if (device == devices_.end() || (point == points_.end() && !fileSystems_[device->second].top)) {
      errno = ENODEV;
      return FileDescriptor();
    }
    Kept opened;
    if (const auto& top = fileSystems_[device->second].top) {
      opened.at.reset(openat(top->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      // Only file systems the kernel granted a whole mark get events to resolve, and
      // it grants one only to file systems with an id of their own: disks and memory,
      // never a FUSE mount, so this open does not wait on a server. (An O_PATH
      // descriptor is refused by open_by_handle_at with EBADF.) It is kept for the
      // batch only (releaseDescriptors): a held descriptor keeps the disk from being
      // unmounted.
      opened.through = &mounts_.at(point->second);
      opened.at.reset(open(opened.through->point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!opened.at.valid()) return FileDescriptor();
    kept = kept_.emplace(fsid, std::move(opened)).first;
  }
  if (through != nullptr) *through = kept->second.through;
  return openHandleAt(kept->second.at.get(), dir);
}

std::optional<std::string> MountTable::resolve(const FileId& dir) {
  const Mount* through = nullptr;
  FileDescriptor object = openHandle(dir, &through);
  if (!object.valid()) return std::nullopt;
  // The descriptor's name, read beneath /proc/self/fd, held open: one component to
  // look up rather than four (/proc/self/fd/N, "self" a link of its own).
  char name[16];
  std::snprintf(name, sizeof name, "%d", object.get());
  char link[PATH_MAX + 1];
  ssize_t length = readlinkat(ownDescriptors_.get(), name, link, sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link || link[0] != '/') return std::nullopt;
  std::string_view seen(link, static_cast<std::size_t>(length));
  // A directory removed while still referenced resolves with a link count of 0, and
  // the kernel names it with " (deleted)" after its path; only then is the count
  // worth a look (a folder may have that name too).
  constexpr std::string_view kDeleted = " (deleted)";
  if (seen.ends_with(kDeleted)) {
    struct stat st;
    if (fstat(object.get(), &st) != 0 || st.st_nlink == 0) return std::nullopt;
  }
  // Back from the path through that mount to the path inside the file system.
  const std::string_view fsid = std::string_view(dir).substr(0, kFsidBytes);
  if (through == nullptr) return keyedPath(fsid, seen);  // through the volume's top
  std::string_view rest;
  if (through->point == "/")
    rest = seen;
  else if (seen == through->point)
    rest = "/";
  else if (seen.starts_with(through->point) && seen.size() > through->point.size() &&
           seen[through->point.size()] == '/')
    rest = seen.substr(through->point.size());
  else
    return std::nullopt;  // outside what the mount shows
  if (through->root == "/") return keyedPath(fsid, rest);
  return keyedPath(fsid, through->root + (rest == "/" ? "" : std::string(rest)));
}

bool MountTable::isGone(const FileId& dir) {
  FileDescriptor object = openHandle(dir, nullptr);
  if (!object.valid()) return errno == ESTALE;
  struct stat st;
  return fstat(object.get(), &st) == 0 && st.st_nlink == 0;
}

void MountTable::views(std::string_view path, std::vector<std::string>& out) const {
  if (path.size() < kKeyLength || !path.starts_with(kKeyPrefix)) {
    out.resize(1);
    out[0].assign(path);
    return;
  }
  std::string_view key = path.substr(0, kKeyLength);
  if (lastShown_ == nullptr || key != lastKey_) {
    std::optional<std::string> fsid = fsidOfKeyed(path);
    auto shown = fsid ? views_.find(*fsid) : views_.end();
    if (shown == views_.end()) {
      out.clear();
      return;
    }
    lastKey_.assign(key);
    lastShown_ = &shown->second;
  }
  std::string_view inside = path.substr(kKeyLength);
  // The strings of `out` are written over, not made anew: a record costs no allocation.
  out.resize(lastShown_->size());
  for (std::size_t i = 0; i < lastShown_->size(); ++i) {
    const Mount& mount = mounts_.at((*lastShown_)[i]);
    std::string& view = out[i];
    view.clear();
    std::string_view rest;
    if (mount.root == "/")
      rest = inside;
    else if (inside == mount.root)
      rest = "/";
    else if (inside.size() > mount.root.size() && inside.starts_with(mount.root) && inside[mount.root.size()] == '/')
      rest = inside.substr(mount.root.size());
    else
      continue;  // not shown there
    if (mount.point != "/") view.append(mount.point);
    if (mount.point == "/" || rest != "/") view.append(rest);
  }
}

}  // namespace platform::fanotify
