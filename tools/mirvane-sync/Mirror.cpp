#include "Mirror.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/NoFollowWalk.h"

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

std::vector<std::string> entriesOf(int parent, const std::string& name, int* error, FileDescriptor* opened) {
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

namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr long kNanosecondsPerSecond = 1000000000;

// `time` as a file system that keeps it in steps of `granularity` nanoseconds holds it.
timespec truncatedTo(timespec time, long granularity) {
  if (granularity < kNanosecondsPerSecond) {
    time.tv_nsec -= time.tv_nsec % granularity;
  } else {
    time.tv_sec -= time.tv_sec % (granularity / kNanosecondsPerSecond);
    time.tv_nsec = 0;
  }
  return time;
}

bool sameTime(const timespec& original, const timespec& copy, long granularity) {
  const timespec kept = truncatedTo(original, granularity);
  return kept.tv_sec == copy.tv_sec && kept.tv_nsec == copy.tv_nsec;
}

// The permission bits a copy takes: a file's own (never set-id bits), a folder's with
// no write right for group or others and every right for the user.
mode_t copyMode(const struct stat& st) { return S_ISDIR(st.st_mode) ? (st.st_mode & 0755) | 0700 : st.st_mode & 0777; }

// Failures that can pass without anything changing in the synced folders: the
// mirror's space or quota comes back, a busy file is let go, descriptors are freed.
bool mayPass(int error) {
  return error == ENOSPC || error == EDQUOT || error == EBUSY || error == ETXTBSY || error == EAGAIN ||
         error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

// Why the mirror's file system refused a name or a type of entry.
std::string mirrorReason(int error, bool link = false) {
  if (error == ENAMETOOLONG) return "the mirror cannot hold a name this long";
  if (error == EINVAL || error == EILSEQ) return "the mirror cannot hold this name";
  if (link && (error == EPERM || error == EOPNOTSUPP)) return "the mirror cannot hold links";
  return std::strerror(error);
}

// The most names of files with several links kept, and the most failed copies kept
// for their log line and next try: a user who may write in a shared synced folder
// can make any number of either.
constexpr std::size_t kMaxLinkedNames = 65536;
constexpr std::size_t kMaxFailures = 65536;
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{30000};
// The most files waiting for their writers at once (anyone who may write in a shared
// synced folder can keep any number open), and how often one that a lease said is
// open for writing is looked at again. Its writer's close is reported by the daemon
// too; the look is for a close that goes unreported.
constexpr std::size_t kMaxUnfinished = 4096;
constexpr std::chrono::milliseconds kWriterRetry{1000};

bool sameTimespec(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

constexpr const char* kUnnamedKind = "names that are not UTF-8 text";

// The kind of a failure, as a notice that counts the files failing alike names it.
std::string kindOf(int error) {
  if (error == EMLINK) return "files with several links in a folder another user may write in";
  if (error == ELOOP) return "a folder on the way is a link";
  return std::strerror(error);
}

std::string reasonOf(int error) {
  if (error == ELOOP) return "a folder on its way is a link, which is not followed";
  return std::strerror(error);
}

// Opens the folder `relative` ("a/b", "" for `base` itself) beneath `base`, one
// name at a time and never through a link: whoever may write in a synced folder, or
// in a mirror made by an older version, can swap any folder on the way for a link
// at any moment. A link on the way fails with ELOOP, anything else that is no
// folder with ENOTDIR. With `create`, in the mirror, what is missing is made and
// what is no folder where one must be is ours to replace.
FileDescriptor openFolderBeneath(int base, const std::string& relative, bool create = false) {
  platform::NoFollowWalk walk;
  if (create) {
    walk.createMode = 0700;
    walk.replaceNonFolders = true;
  }
  return walk.beneath(base, relative);
}

// Removes `name` in `folder`, a folder with everything in it, without following a
// link (the file manager's removal beneath an open folder, which also survives a
// folder swapped for a link meanwhile). Nothing there is nothing to do.
bool removeBeneath(int folder, const std::string& name, std::string* problem) {
  if (platform::NSFileManager::defaultManager().removeItemAt(folder, name) || errno == ENOENT) return true;
  *problem = std::strerror(errno);
  return false;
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

bool leftAlone(const FileLook* earlier, const FileLook& now) {
  using namespace std::chrono;
  const auto changed = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(now.changed.tv_sec) + nanoseconds(now.changed.tv_nsec)));
  if (changed <= now.seenClock && now.seenClock - changed >= kQuietTime) return true;
  return earlier != nullptr && earlier->size == now.size && sameTimespec(earlier->modified, now.modified) &&
         sameTimespec(earlier->changed, now.changed) && now.seen - earlier->seen >= kQuietTime;
}

Mirror::Mirror(std::vector<std::string> folders, std::string root, Report report, Show show)
    : folders_(std::move(folders)),
      root_(std::move(root)),
      report_(std::move(report)),
      show_(std::move(show)),
      retryDelay_(kFirstRetry) {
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
  // The comparison meets every name: what is known of linked files is learned afresh,
  // and so are the groups (their members may have changed).
  groupsShared_.clear();
  failuresFull_ = false;
  linked_.clear();
  linkedNames_ = 0;
  scanning_ = true;
  std::vector<std::string> needed;
  for (const auto& folder : folders_) syncEntry(folder, true, false, &needed);
  for (const auto& path : needed) report_(path, Status::syncing, nullptr);
  for (const auto& folder : folders_) syncEntry(folder, true, false);
  scanning_ = false;
}

std::vector<std::string> Mirror::affectedPaths(int action, const std::string& path, const std::string& destPath) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& changed) {
    paths.push_back(changed);
    // With no linked file known, the others are learned when the record is applied.
    if (!linked_.empty())
      for (auto& other : otherNames(changed, false)) paths.push_back(std::move(other));
  };
  if (action != 2 && syncedFolderOf(path)) add(path);
  if (action == 4 && syncedFolderOf(destPath)) add(destPath);
  return paths;
}

void Mirror::applyRecords(std::span<const mirvanetools::PulledRecord> records) {
  auto text = [](std::optional<std::string_view> view) { return std::string(view.value_or("")); };
  // Every name the batch touches shows SYNCING before any of its copies is made.
  for (const auto& record : records)
    if (record.path)
      for (const auto& path : affectedPaths(static_cast<int>(record.action), text(record.path), text(record.destPath)))
        report_(path, Status::syncing, nullptr);
  if (show_) show_();
  for (const auto& record : records)
    if (record.path) apply(static_cast<int>(record.action), text(record.path), text(record.destPath));
  finishRecords();
}

void Mirror::apply(int action, const std::string& path, const std::string& destPath) {
  const bool fromInside = syncedFolderOf(path).has_value();
  // The device reports a write under the name it was made through; the copies of
  // the file's other names follow it.
  // Only a write sends for the names not known: a new link or a move changes no bytes.
  auto withOtherNames = [&](const std::string& changed, bool written) {
    for (const auto& other : otherNames(changed, written)) syncEntry(other, false, false);
  };
  switch (action) {
    case 1:  // A created folder may have arrived with contents.
      if (fromInside) syncEntry(path, true, false);
      if (fromInside) withOtherNames(path, false);
      break;
    case 2:
    case 3:  // Whatever the record says, the disk decides: a deleted name may be back.
      if (fromInside) syncEntry(path, false, false);
      if (fromInside) withOtherNames(path, action == 3);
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
            ensureParent(destPath, to, toName) == 0) {
          if (renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0) removeCopy(path);
        }
      }
      if (fromInside) syncEntry(path, false, false);
      if (toInside) syncEntry(destPath, true, false);
      if (toInside) withOtherNames(destPath, false);
      break;
    }
    default:
      break;
  }
}

void Mirror::syncNow(const std::string& path) {
  if (!syncedFolderOf(path)) return;
  report_(path, Status::syncing, nullptr);
  if (show_) show_();
  syncEntry(path, true, true);
  for (const auto& other : otherNames(path, true)) syncEntry(other, false, true);
  finishRecords();
}

void Mirror::finishRecords() {
  if (unsought_.empty()) return;
  std::map<FileId, nlink_t> sought;
  sought.swap(unsought_);
  for (const auto& [id, links] : sought)
    if (auto it = linked_.find(id); it != linked_.end()) it->second.searchedAt = links;
  searchNames(sought);
  for (const auto& [id, links] : sought) {
    auto it = linked_.find(id);
    if (it == linked_.end()) continue;
    const std::vector<std::string> names(it->second.names.begin(), it->second.names.end());
    for (const auto& name : names) syncEntry(name, false, false);
  }
}

void Mirror::retryFailed() {
  retryAt_.reset();
  std::vector<std::string> waiting;
  for (const auto& [path, failure] : failures_)
    if (mayPass(failure.error)) waiting.push_back(path);
  bool through = false;
  // A folder that could not be made was left with its contents: they come with it.
  for (const auto& path : waiting) {
    syncEntry(path, true, false);
    through = through || failures_.count(path) == 0;
  }
  if (failuresUnkept_ > 0 && (through || waiting.empty())) {
    NSLog("{} more copies failed than are kept for another try; comparing the folders with the mirror",
          failuresUnkept_);
    failuresUnkept_ = 0;
    scanAll();
  }
  bool stillWaiting = failuresUnkept_ > 0;
  for (const auto& [path, failure] : failures_) stillWaiting = stillWaiting || mayPass(failure.error);
  retryDelay_ = !stillWaiting || through ? kFirstRetry : std::min(retryDelay_ * 2, kLongestRetry);
  retryAt_.reset();
  if (stillWaiting) retryAt_ = Clock::now() + retryDelay_;
}

bool Mirror::whole(const std::string& path, int parent, const std::string& name) {
  FileDescriptor file(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // What cannot be opened is the copy's to report.
  if (!file.valid()) return true;
  // The lease is only a question, given back at once. A writer that opens the file in
  // between waits that long, and the signal the kernel sends the lease's holder then
  // (SIGIO) is one this program ignores.
  if (fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) {
    fcntl(file.get(), F_SETLEASE, F_UNLCK);
    unfinished_.erase(path);
    return true;
  }
  const int refused = errno;
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return true;
  const FileLook look{st.st_size, st.st_mtim, st.st_ctim, Clock::now(), std::chrono::system_clock::now()};
  if (refused == EAGAIN) {
    waitForWriter(path, look, true);
    return false;
  }
  // Not the user's own (EACCES), or no leases here (EINVAL): the quiet time decides.
  auto it = unfinished_.find(path);
  const FileLook* earlier = it != unfinished_.end() && !it->second.leased ? &it->second.first : nullptr;
  if (leftAlone(earlier, look)) {
    unfinished_.erase(path);
    return true;
  }
  waitForWriter(path, look, false);
  return false;
}

void Mirror::waitForWriter(const std::string& path, const FileLook& look, bool leased) {
  auto it = unfinished_.find(path);
  if (it == unfinished_.end()) {
    if (unfinished_.size() >= kMaxUnfinished) {
      // Its writer's close is reported all the same; the comparison made once the
      // others are done finds what is left.
      if (!unfinishedFull_)
        NSLog("More than {} files are being written at once; the others are copied once their writers are done",
              kMaxUnfinished);
      unfinishedFull_ = true;
      unfinishedUnkept_ = true;
      if (!wholeCheckAt_) wholeCheckAt_ = look.seen + kWriterRetry;
      return;
    }
    it = unfinished_.emplace(path, Unfinished{look, leased, look.seen}).first;
  } else {
    Unfinished& waiting = it->second;
    if (waiting.leased != leased || waiting.first.size != look.size ||
        !sameTimespec(waiting.first.modified, look.modified) || !sameTimespec(waiting.first.changed, look.changed))
      waiting.first = look;
    waiting.leased = leased;
    waiting.lastLook = look.seen;
    // Said once the planned look finds it still open: most writers are done by then,
    // and a burst of files written at once is not a line each.
    if (leased && checkingUnfinished_ && !waiting.told) {
      NSLog("{} is open for writing; it is copied once it is whole", printable(path));
      waiting.told = true;
    }
  }
  const auto next = leased ? look.seen + kWriterRetry : it->second.first.seen + kQuietTime;
  wholeCheckAt_ = wholeCheckAt_ ? std::min(*wholeCheckAt_, next) : next;
}

void Mirror::checkUnfinished() {
  wholeCheckAt_.reset();
  const auto round = Clock::now();
  std::vector<std::string> waiting;
  for (const auto& [path, unfinished] : unfinished_) waiting.push_back(path);
  checkingUnfinished_ = true;
  for (const auto& path : waiting) syncEntry(path, false, false);
  checkingUnfinished_ = false;
  // Those not looked at this round (gone, no longer files) wait no more.
  std::erase_if(unfinished_, [&](const auto& entry) { return entry.second.lastLook < round; });
  if (unfinishedUnkept_ && unfinished_.empty()) {
    unfinishedUnkept_ = false;
    unfinishedFull_ = false;
    NSLog("The files being written at once are done; comparing the folders with the mirror");
    scanAll();
  }
}

void Mirror::reportUnnamed(const std::string& path) {
  const Trouble trouble{kUnnamedKind, fmt::format("Cannot sync {}: its name is not UTF-8 text", printable(path))};
  NSLog("{}", trouble.reason);
  report_(path, Status::error, &trouble);
}

void Mirror::reportHoldsUnnamed(const std::string& folder) {
  const Trouble trouble{
      kUnnamedKind,
      fmt::format("The folder {} holds a name that is not UTF-8 text, which cannot be synced", printable(folder))};
  report_(folder, Status::error, &trouble);
}

void Mirror::failed(const std::string& path, int error, const std::string& line) {
  auto it = failures_.find(path);
  if (it != failures_.end() && it->second.error == error) {
    ++it->second.repeats;
  } else if (it != failures_.end()) {
    NSLog("{}", line);
    it->second = Failure{error, 0};
  } else if (failures_.size() < kMaxFailures) {
    NSLog("{}", line);
    failures_.emplace(path, Failure{error, 0});
  } else {
    // Past the bound the log says it once per comparison. A failure left unkept
    // that can pass is found by the comparison made once copies get through again;
    // any other waits for a change, as a kept one does.
    if (!failuresFull_) NSLog("{}; more than {} copies are failing, the others are not logged", line, kMaxFailures);
    failuresFull_ = true;
    if (mayPass(error)) ++failuresUnkept_;
  }
  if (mayPass(error) && !retryAt_) retryAt_ = Clock::now() + retryDelay_;
  const Trouble trouble{kindOf(error), line};
  report_(path, Status::error, &trouble);
}

void Mirror::succeeded(const std::string& path) {
  auto it = failures_.find(path);
  if (it != failures_.end()) {
    if (it->second.repeats > 0)
      NSLog("Copied {} to the mirror after {} more failed tries", printable(path), it->second.repeats);
    failures_.erase(it);
  }
  report_(path, Status::synced, nullptr);
}

void Mirror::noteLinked(const struct stat& st, const std::string& path) {
  auto& file = linked_[FileId{st.st_dev, st.st_ino}];
  if (file.names.count(path)) return;
  if (linkedNames_ >= kMaxLinkedNames) {
    if (file.names.empty()) linked_.erase(FileId{st.st_dev, st.st_ino});
    if (!linkedFull_)
      NSLog(
          "More than {} names of files with several links; a write through one reaches the copies of the others "
          "at the next comparison",
          kMaxLinkedNames);
    linkedFull_ = true;
    return;
  }
  file.names.insert(path);
  ++linkedNames_;
}

std::vector<std::string> Mirror::otherNames(const std::string& path, bool search) {
  std::vector<std::string> others;
  if (scanning_) return others;
  FileDescriptor parent;
  std::string name;
  struct stat st {};
  if (openSource(path, parent, name) != 0 || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_nlink < 2)
    return others;
  const FileId id{st.st_dev, st.st_ino};
  noteLinked(st, path);
  auto it = linked_.find(id);
  if (it == linked_.end()) return others;
  // A name may have been renamed, removed or given to another file since.
  for (auto known = it->second.names.begin(); known != it->second.names.end();) {
    struct stat now {};
    bool same = syncedFolderOf(*known) && openSource(*known, parent, name) == 0 &&
                fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                FileId{now.st_dev, now.st_ino} == id;
    if (same) {
      ++known;
    } else {
      known = it->second.names.erase(known);
      --linkedNames_;
    }
  }
  if (search && it->second.names.size() < st.st_nlink && it->second.searchedAt != st.st_nlink) {
    // Names made before the file had a second link are not known: the synced
    // folders are searched, once for each link count (the rest may lie outside),
    // and once for all the files of a batch of records (finishRecords).
    if (unsought_.size() < kMaxLinkedNames) unsought_[id] = st.st_nlink;
  }
  for (const auto& known : it->second.names)
    if (known != path) others.push_back(known);
  return others;
}

void Mirror::searchNames(const std::map<FileId, nlink_t>& sought) {
  std::set<dev_t> devices;
  for (const auto& [id, links] : sought) devices.insert(id.device);
  std::size_t unfound = sought.size();
  for (const auto& folder : folders_) {
    FileDescriptor top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!top.valid() || fstat(top.get(), &st) != 0 || devices.count(st.st_dev) == 0) continue;
    // Folders waiting are kept by name, not open: a wide tree would take every descriptor.
    std::vector<std::string> waiting{""};
    while (!waiting.empty()) {
      const std::string relative = std::move(waiting.back());
      waiting.pop_back();
      FileDescriptor opened = openFolderBeneath(top.get(), relative);
      if (!opened.valid()) continue;
      int error = 0;
      for (const auto& entry : entriesOf(opened.get(), ".", &error)) {
        if (!platform::isValidUTF8(entry) || fstatat(opened.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        const std::string child = relative.empty() ? entry : relative + "/" + entry;
        if (S_ISDIR(st.st_mode) && devices.count(st.st_dev)) {
          waiting.push_back(child);
          continue;
        }
        auto wanted = S_ISREG(st.st_mode) && st.st_nlink > 1 ? sought.find(FileId{st.st_dev, st.st_ino}) : sought.end();
        if (wanted == sought.end()) continue;
        noteLinked(st, folder + "/" + child);
        // Every name of every file found: no need to read further.
        auto it = linked_.find(wanted->first);
        if (it != linked_.end() && it->second.names.size() == wanted->second && --unfound == 0) return;
      }
    }
  }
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
    reportUnnamed(bad.back());
  }
  if (bad.empty())
    syncEntry(path, false, false);
  else
    reportHoldsUnnamed(path);
  return bad;
}

bool Mirror::exists(const std::string& path) const {
  FileDescriptor parent;
  std::string name;
  struct stat st {};
  return openSource(path, parent, name) == 0 && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Mirror::removeCopy(const std::string& path) {
  FileDescriptor parent;
  std::string name, problem;
  // Nothing beneath the mirror's root at that name: nothing to remove.
  if (openMirrorParent(path, false, parent, name) != 0) return;
  if (!removeBeneath(parent.get(), name, &problem))
    NSLog("Cannot remove the mirror copy {}: {}", printable(mirrorPathOf(path)), problem);
}

int Mirror::ensureParent(const std::string& path, FileDescriptor& parent, std::string& name) {
  if (openMirrorParent(path, false, parent, name) == 0) return 0;
  // The folders above a copy are made as their originals are; the rest (above the
  // synced folders) are the user's alone. A parent that is no folder in the mirror
  // (the original changed type, or a link was put there) is replaced.
  std::string original = parentOf(path);
  if (syncedFolderOf(original)) syncEntry(original, false, false);
  return openMirrorParent(path, true, parent, name);
}

bool Mirror::copyMatches(const struct stat& st, int sourceParent, const std::string& sourceName, int mirrorParent,
                         const std::string& name) const {
  struct stat copy {};
  if (mirrorParent < 0 || fstatat(mirrorParent, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((st.st_mode & S_IFMT) != (copy.st_mode & S_IFMT)) return false;
  // A mirror folder that others may write in (as older versions made them) is mended.
  if (S_ISDIR(st.st_mode)) return (copy.st_mode & 07777) == copyMode(st) && copy.st_uid == geteuid();
  if (S_ISREG(st.st_mode))
    return st.st_size == copy.st_size && (copy.st_mode & 07777) == copyMode(st) &&
           sameTime(st.st_mtim, copy.st_mtim, timeGranularity_);
  if (S_ISLNK(st.st_mode)) {
    std::string a, b;
    return readLink(sourceParent, sourceName, a) && readLink(mirrorParent, name, b) && a == b;
  }
  return false;
}

std::string Mirror::sharedFolderOn(const std::string& path) {
  auto folder = syncedFolderOf(path);
  if (!folder || path == *folder) return {};
  FileDescriptor at(open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string atPath = *folder;
  const std::string parent = parentOf(path);
  std::size_t next = folder->size() + 1;
  // A folder that cannot be opened on the way keeps the copy from being made anyway.
  while (at.valid()) {
    struct stat st {};
    if (fstat(at.get(), &st) != 0) return {};
    if (auto why = anotherMayWrite(at.get(), st); !why.empty())
      return fmt::format("the folder {} is open to another user ({})", printable(atPath), why);
    if (atPath == parent) return {};
    std::size_t end = parent.find('/', next);
    if (end == std::string::npos) end = parent.size();
    const std::string name = parent.substr(next, end - next);
    at.reset(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    atPath = parent.substr(0, end);
    next = end + 1;
  }
  return {};
}

std::string Mirror::anotherMayWrite(int folder, const struct stat& st) {
  const uid_t me = geteuid();
  // Root may write anywhere whatever the folder says; every other user is another.
  if (st.st_uid != me && st.st_uid != 0) return fmt::format("it belongs to user {}", st.st_uid);
  if (st.st_mode & S_IWOTH) return "anyone may write in it";
  acl_t acl = acl_get_fd(folder);
  if (acl == nullptr) {
    // No ACLs on this file system: the mode says it all.
    if ((st.st_mode & S_IWGRP) && groupHasAnotherMember(st.st_gid))
      return fmt::format("its group {} may write in it and has other members", st.st_gid);
    return {};
  }
  // With ACLs, the mode's group bits are the mask: the entries decide, each within it.
  struct Writer {
    acl_tag_t tag;
    unsigned id;
  };
  std::vector<Writer> writers;
  bool masked = false, maskWrites = true;
  acl_entry_t entry;
  for (int got = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); got == 1;
       got = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) continue;
    const bool writes = acl_get_perm(permissions, ACL_WRITE) == 1;
    if (tag == ACL_MASK) {
      masked = true;
      maskWrites = writes;
    } else if (writes && (tag == ACL_USER || tag == ACL_GROUP)) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) continue;
      writers.push_back({tag, tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier)});
      acl_free(qualifier);
    } else if (writes && tag == ACL_GROUP_OBJ) {
      writers.push_back({tag, st.st_gid});
    }
  }
  acl_free(acl);
  if (masked && !maskWrites) return {};
  for (const auto& writer : writers) {
    if (writer.tag == ACL_USER && writer.id != me && writer.id != 0)
      return fmt::format("an ACL entry lets user {} write in it", writer.id);
    if (writer.tag != ACL_USER && groupHasAnotherMember(writer.id))
      return fmt::format("{} {} may write in it and has other members",
                         writer.tag == ACL_GROUP_OBJ ? "its group" : "by an ACL entry, the group", writer.id);
  }
  return {};
}

bool Mirror::groupHasAnotherMember(gid_t group) {
  if (auto known = groupsShared_.find(group); known != groupsShared_.end()) return known->second;
  const uid_t me = geteuid();
  auto another = [me](uid_t uid) { return uid != me && uid != 0; };
  bool shared = false;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int error;
  while ((error = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t(1) << 24))
    buffer.resize(buffer.size() * 2);
  std::vector<std::string> members;
  for (char** member = found ? entry.gr_mem : nullptr; member && *member; ++member) members.emplace_back(*member);
  std::vector<char> userBuffer(16384);
  for (const auto& member : members) {
    struct passwd user {};
    struct passwd* known = nullptr;
    // A member name that names no user may name one later: it counts as another.
    shared = shared || getpwnam_r(member.c_str(), &user, userBuffer.data(), userBuffer.size(), &known) != 0 ||
             known == nullptr || another(user.pw_uid);
  }
  // The users whose own group it is are its members too, named or not.
  setpwent();
  struct passwd user {};
  struct passwd* next = nullptr;
  while (!shared && getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next) == 0 && next != nullptr)
    shared = user.pw_gid == group && another(user.pw_uid);
  endpwent();
  if (groupsShared_.size() >= 4096) groupsShared_.clear();
  groupsShared_[group] = shared;
  return shared;
}

std::string Mirror::checkKept(const struct stat& asked, const struct stat& kept, off_t size) {
  if (kept.st_size != size) return fmt::format("the mirror kept {} of its {} bytes", kept.st_size, size);
  if ((kept.st_mode & 07777) != copyMode(asked))
    return fmt::format("the mirror cannot hold its mode {:04o}", copyMode(asked));
  if (sameTime(asked.st_mtim, kept.st_mtim, timeGranularity_)) return {};
  // A file system that keeps times in coarser steps (whole seconds, two seconds):
  // copies are compared at that step from now on.
  for (long granularity : {10L, 100L, 1000L, 1000000L, 10000000L, kNanosecondsPerSecond, 2 * kNanosecondsPerSecond}) {
    if (granularity <= timeGranularity_ || !sameTime(asked.st_mtim, kept.st_mtim, granularity)) continue;
    timeGranularity_ = granularity;
    NSLog("The mirror keeps modification times in steps of {} ns; copies are compared at that step", granularity);
    return {};
  }
  return "the mirror cannot hold its modification time";
}

namespace {

// What kept a copy from being made: the errno, and the reason for the log.
struct Problem {
  int error = 0;
  std::string reason;
  Problem() = default;
  explicit Problem(int e) : error(e), reason(std::strerror(e)) {}
  Problem(int e, std::string r) : error(e), reason(std::move(r)) {}
  explicit operator bool() const { return error != 0; }
};

// A copy of a folder: made, or kept, as the user's alone (never writable by group or
// others, whatever the original allows).
Problem makeFolderCopy(const struct stat& st, int into, const std::string& name, bool present) {
  FileDescriptor made;
  if (!present && mkdirat(into, name.c_str(), 0700) != 0 && errno != EEXIST) return Problem(errno, mirrorReason(errno));
  if (made.reset(openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); !made.valid())
    return Problem(errno == ENOTDIR ? ELOOP : errno, reasonOf(errno == ENOTDIR ? ELOOP : errno));
  struct stat kept {};
  if (fchmod(made.get(), copyMode(st)) != 0 || fstat(made.get(), &kept) != 0) return Problem(errno);
  if ((kept.st_mode & 07777) != copyMode(st))
    return Problem(EPERM, fmt::format("the mirror cannot hold its mode {:04o}", copyMode(st)));
  return {};
}

// The link's own text, never what it points to, at `temporary`.
Problem makeLinkCopy(int source, const std::string& sourceName, int into, const std::string& temporary) {
  std::string target;
  if (!readLink(source, sourceName, target)) return Problem(errno);
  if (symlinkat(target.c_str(), into, temporary.c_str()) != 0) return Problem(errno, mirrorReason(errno, true));
  return {};
}

// A file's copy at a temporary name: what was read, and how the mirror keeps it.
struct FileCopy {
  struct stat opened {};  // the original as it was opened
  struct stat kept {};    // the copy as the mirror holds it
  off_t written = 0;
  bool changedMeanwhile = false;  // the original changed while it was read
};

// The file's bytes, mode and times at `temporary`.
Problem makeFileCopy(int source, const std::string& sourceName, int into, const std::string& temporary,
                     FileCopy& made) {
  // O_NONBLOCK: a FIFO swapped in after the look above does not hold the copy.
  FileDescriptor in(openat(source, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid() || fstat(in.get(), &made.opened) != 0) return Problem(errno, reasonOf(errno));
  if (!S_ISREG(made.opened.st_mode))
    return Problem(EINVAL, "it was changed into something that is not a file while being read");
  FileDescriptor out(openat(into, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Problem(errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Problem(errno);
    if (n == 0) break;
    if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n))) return Problem(errno);
    made.written += n;
  }
  // The time of the file as it was opened: a change made during the copy
  // leaves the copy looking older, so it is copied again.
  timespec times[2] = {made.opened.st_atim, made.opened.st_mtim};
  if (fchmod(out.get(), made.opened.st_mode & 0777) != 0 || futimens(out.get(), times) != 0 ||
      fstat(out.get(), &made.kept) != 0)
    return Problem(errno);
  // Space the file system reserves lazily is claimed by the close.
  if (out.close() != 0) return Problem(errno);
  struct stat after {};
  made.changedMeanwhile = fstat(in.get(), &after) != 0 || after.st_size != made.opened.st_size ||
                          after.st_mtim.tv_sec != made.opened.st_mtim.tv_sec ||
                          after.st_mtim.tv_nsec != made.opened.st_mtim.tv_nsec;
  return {};
}

// The copy's permission bits set anew, when they are all that differs.
Problem setCopyMode(int into, const std::string& name, const struct stat& st, struct stat& kept) {
  FileDescriptor copy(openat(into, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy.valid() || fstat(copy.get(), &kept) != 0) return Problem(errno);
  if (!S_ISREG(kept.st_mode) || kept.st_uid != geteuid()) return Problem(EEXIST, "the copy was replaced meanwhile");
  if (fchmod(copy.get(), copyMode(st)) != 0 || fstat(copy.get(), &kept) != 0) return Problem(errno);
  return {};
}

}  // namespace

void Mirror::syncUnreadable(const std::string& path, int error, std::vector<std::string>* needed) {
  if (error == ENOENT || error == ENOTDIR) {
    if (needed) return;
    removeCopy(path);
    // The path and what lies below it; "path.txt" and "path with spaces" sort in between.
    failures_.erase(path);
    failures_.erase(failures_.lower_bound(path + "/"), failures_.lower_bound(path + "0"));
    report_(path, std::nullopt, nullptr);
  } else if (!needed) {
    // A link on the way (a folder swapped for one while we walk) is never gone
    // through; the entry waits for the next comparison.
    failed(path, error, fmt::format("Cannot read {}: {}", printable(path), reasonOf(error)));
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
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    noteLinked(st, path);
    if (auto why = needed ? std::string() : sharedFolderOn(path); !why.empty()) {
      failed(path, EMLINK,
             fmt::format("Cannot copy {}: it has {} links, and {}: a link there may lead to a file its maker cannot "
                         "read, so files with several links are not copied from it",
                         printable(path), st.st_nlink, why));
      return;
    }
  }
  FileDescriptor mirrorParent;
  std::string name;
  openMirrorParent(path, false, mirrorParent, name);
  const bool matches = !force && copyMatches(st, source.get(), sourceName, mirrorParent.get(), name);
  bool changedMeanwhile = false;
  if (needed) {
    if (!matches) needed->push_back(path);
  } else if (!matches) {
    if (!mirrorParent.valid()) {
      if (int made = ensureParent(path, mirrorParent, name); made != 0) {
        failed(path, made,
               fmt::format("Cannot make the folder that holds the mirror copy {}: {}", printable(copy),
                           mirrorReason(made)));
        return;
      }
    }
    const int into = mirrorParent.get();
    struct stat existing {};
    bool present = fstatat(into, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    std::string removal;
    // A copy of another type is taken away first; a folder copy of a folder stays,
    // unless someone else made it (in a folder that older versions left open).
    if (present && ((existing.st_mode & S_IFMT) != (st.st_mode & S_IFMT) || existing.st_uid != geteuid())) {
      if (!removeBeneath(into, name, &removal)) NSLog("Cannot remove the mirror copy {}: {}", printable(copy), removal);
      present = false;
    }
    Problem problem;
    if (S_ISDIR(st.st_mode)) {
      problem = makeFolderCopy(st, into, name, present);
    } else if (S_ISREG(st.st_mode) && present && !force && existing.st_size == st.st_size &&
               sameTime(st.st_mtim, existing.st_mtim, timeGranularity_)) {
      // Only the mode differs (a chmod): the bytes in the mirror are the original's.
      struct stat kept {};
      problem = setCopyMode(into, name, st, kept);
      if (!problem) {
        if (auto reason = checkKept(st, kept, st.st_size); !reason.empty()) problem = Problem(EPERM, reason);
      }
    } else if (S_ISREG(st.st_mode) && !whole(path, source.get(), sourceName)) {
      // The earlier copy stays until this one can be made whole.
      report_(path, Status::syncing, nullptr);
      return;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      const std::string temporary = fmt::format(".mirvane-sync-{}-{}", getpid(), ++temporaryCounter_);
      FileCopy made;
      problem = S_ISLNK(st.st_mode) ? makeLinkCopy(source.get(), sourceName, into, temporary)
                                    : makeFileCopy(source.get(), sourceName, into, temporary, made);
      // What the mirror cannot hold is found before the copy takes the earlier one's place.
      if (!problem && S_ISREG(st.st_mode)) {
        if (auto reason = checkKept(made.opened, made.kept, made.written); !reason.empty())
          problem = Problem(EPERM, reason);
      }
      if (!problem && renameat(into, temporary.c_str(), into, name.c_str()) != 0)
        problem = Problem(errno, mirrorReason(errno, S_ISLNK(st.st_mode)));
      if (problem) unlinkat(into, temporary.c_str(), 0);
      changedMeanwhile = made.changedMeanwhile;
    } else {
      problem = Problem(EINVAL, "it is not a file, a folder or a link");
    }
    if (problem) {
      failed(path, problem.error,
             fmt::format("Cannot copy {} to {}: {}", printable(path), printable(copy), problem.reason));
      return;
    }
  }
  // A copy of a file that changed while it was read is not the file: the change's
  // own record brings it up to date.
  if (!needed && changedMeanwhile)
    report_(path, Status::syncing, nullptr);
  else if (!needed)
    succeeded(path);
  if (recursive && S_ISDIR(st.st_mode)) syncContents(path, source, sourceName, mirrorParent, name, force, needed);
}

void Mirror::syncContents(const std::string& path, const FileDescriptor& source, const std::string& sourceName,
                          FileDescriptor& mirrorParent, std::string& name, bool force,
                          std::vector<std::string>* needed) {
  int error = 0;
  auto names = entriesOf(source.get(), sourceName, &error);
  if (error != 0) {
    if (!needed) failed(path, error, fmt::format("Cannot read the folder {}: {}", printable(path), reasonOf(error)));
    return;
  }
  bool unnamed = false;
  for (const auto& entry : names) {
    std::string child = path + "/" + entry;
    if (!platform::isValidUTF8(entry)) {
      if (!needed) reportUnnamed(child);
      unnamed = true;
      continue;
    }
    syncEntry(child, true, force, needed);
  }
  if (needed) return;
  // What the mirror holds beyond the original is gone from it, and so are the
  // failures of names that are no more.
  const std::string copy = mirrorPathOf(path);
  std::set<std::string> present(names.begin(), names.end());
  const std::string below = path + "/";
  for (auto it = failures_.lower_bound(below); it != failures_.end() && it->first.starts_with(below);) {
    const std::string child = it->first.substr(below.size(), it->first.find('/', below.size()) - below.size());
    it = present.count(child) ? std::next(it) : failures_.erase(it);
  }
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
  if (unnamed) reportHoldsUnnamed(path);
}

}  // namespace mirvanesync
