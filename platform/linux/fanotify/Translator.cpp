#include "platform/linux/fanotify/Translator.h"

#include <sys/fanotify.h>

#include <algorithm>

#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSString.h"
#include "platform/fsevents/KernelRecord.h"

// How Linux changes become kernel records
// ---------------------------------------
// fanotify change (FAN_REPORT_DFID_NAME + FID + TARGET_FID)  ->  kernel record (path arguments)
//
//   FAN_CREATE, not FAN_ONDIR (file, symlink, fifo, socket,    ->  FSE_CREATE_FILE (0)       path
//     device node, new hard link)
//   FAN_CREATE | FAN_ONDIR                                      ->  FSE_CREATE_DIR (7)        path
//   FAN_DELETE, file or directory                               ->  FSE_DELETE (1)            path
//   FAN_CLOSE_WRITE                                             ->  FSE_CONTENT_MODIFIED (4)  path
//   FAN_MODIFY with no FAN_CLOSE_WRITE of the file within        ->  FSE_CONTENT_MODIFIED (4)  path
//     kUnclosedWriteWait (truncate(2) by path; a writer that
//     keeps the file open)
//   FAN_ATTRIB (mode, owner, times, link count, xattrs; on a    ->  FSE_STAT_CHANGED (2)      path
//     directory itself too)
//   FAN_RENAME (old and new directory + name in one event)      ->  FSE_RENAME (3)            source, destination
//   two FAN_RENAMEs in a row, the second the exact reverse of   ->  FSE_EXCHANGE (5)          first, second
//     the first and moving a different object: the two halves
//     of renameat2(RENAME_EXCHANGE)
//
// When the kernel merges several changes of one object into one event (it does so
// while the reader is behind, even across other changes), the records come out in
// the order the changes can only have happened, create, content, attributes,
// delete, unless the events around the merged one, or the disk, place the
// deletion elsewhere (see mergedOrder): the records of a name end in the state the
// disk has.
//
// Content changes are taken at FAN_CLOSE_WRITE: the platform reports a modified file
// once, when its writer closes it, not for every write(2); and a reader that looks at
// the file then sees it whole. A file opened for writing and closed unwritten is
// reported too (Linux cannot tell), which costs a client one needless look. A change
// with no close to come (truncate(2) by path, which Linux reports as FAN_MODIFY
// alone) is reported when no close has followed the first FAN_MODIFY of the file
// within kUnclosedWriteWait; so is a file kept open and written for longer, at most
// once per kUnclosedWriteWait, and again at its close. Such a record goes out before
// any later deletion or move of the file, so that its records still end in the state
// the disk has.
//
// Deliberately not reported:
//   - FSE_FINDER_INFO_CHANGED (6) and FSE_CHOWN (8): Linux has no Finder info, and a
//     change of owner is indistinguishable from any other attribute change, so it
//     arrives as FSE_STAT_CHANGED;
//   - overwriting the destination of a rename: only the rename is reported, as the
//     platform does;
//   - each write(2) (FAN_MODIFY, see above), FAN_ACCESS, opens and closes without
//     writing, FAN_DELETE_SELF and FAN_MOVE_SELF (the entry events of the parent say
//     it all);
//   - changes made by the device's own process (the daemon's log writes would feed
//     back into the stream);
//   - pseudo file systems (proc, sysfs, cgroup, ...); a file system whose whole mark
//     the kernel refuses (FUSE, overlayfs merged views) is covered folder by folder
//     where clients watch, by inotify and not by this table (FolderCover.h); only
//     changes made through this machine's kernel are seen;
//   - a change inside a directory that is gone by the time the event is read and
//     that the device cannot name: not in the directory cache nor among the deleted
//     directories kept (retired_), and not deleted or renamed in the events read
//     within a short hold (kHoldTime) after it and then to the end of the kernel's
//     queue. Once the queue has been read to its end, what would name it is not
//     still to come: the change was made after the directory's removal (a file
//     still open in it), which no path shows. When the queue could not be read to
//     its end, the change is told as a loss (setLost): the clients watching on its
//     file system are told records were lost. A change without a directory handle
//     is dropped at once, as nothing later could name it;
//   - an exchange whose two halves are not read together (another change by the
//     same process between them, or the second half later than the hold) arrives
//     as two FSE_RENAMEs. Other processes' changes queued between the halves are
//     passed over. A rename that is the last event of its process in what has been
//     read is held only while its source name still exists (as after the first half
//     of an exchange); a plain rename goes out at once;
//   - a change whose path is longer than 4095 bytes: a record's path text and its
//     zero byte must fit the reader's 4096-byte scratch area;
//   - a change to a name that cannot be written as text (a path that is not UTF-8,
//     legal on Linux, impossible on the platform): clients could not be told which
//     file it was. A rename from such a name is reported as the creation of its
//     destination (FSE_CREATE_FILE or FSE_CREATE_DIR), a rename to one as the
//     deletion of its source (FSE_DELETE); an exchange with one is, at the side that
//     has text, the deletion of what was there and the creation of what came;
//   - types whose selection byte is FSE_IGNORE.
//
// Paths are those of the time of the change. fanotify names a directory by its
// handle, and a handle resolves to where the directory is when the event is read,
// not where it was: a directory the device has not seen before (not in its cache)
// and that moved after the change is taken back to its earlier place through the
// moves read with it, or within kFirstResolutionWait after its first resolution
// (beforeLaterMoves); that wait delays only the first change seen in each such
// directory and what depends on it (see Translator::needsRecheck): the rest of the
// stream goes on meanwhile. What fanotify cannot tell: a move queued later than that,
// and a directory moved twice or more after the change, may still give the later
// place.
//
// A kernel queue overflow (FAN_Q_OVERFLOW; rare with FAN_UNLIMITED_QUEUE, which
// lifts the 16,384-event limit a slow reader would otherwise hit) is logged once per
// occurrence, drops the directory cache and is told as a loss everywhere; the
// device carries on.
//
// Paths are kept as the path inside their file system ("fs:<id>/..."): a record is
// written once for each mount that shows its object, under that mount's path
// (MountTable::views), and a move that a mount shows one side of only is, there,
// the deletion of its source or the creation of its destination.

namespace platform::fanotify {

namespace {

// A look-ahead for a gone directory follows at most this many gone parents.
constexpr int kLookAheadDepth = 16;

// Resolutions made on the way through later moves, per batch, beyond four per event.
constexpr std::size_t kLookAheadBudget = 1024;

// Deleted directories kept known at most (see retired_): past this many, the oldest
// goes, and a late change inside it is told as lost. Some 150 bytes each: an rm -rf
// of 100,000 folders read in one go stays within it.
constexpr std::size_t kRetiredLimit = 131072;

// Paths that changes waiting aside for a first resolution touch, at most: every later
// event is compared with each. Past it (an untar into new folders, say), the rest of
// the batch waits with them.
constexpr std::size_t kWaitingPathLimit = 64;

// Files written and not yet closed, at most: past this many, a written file is
// reported at once.
constexpr std::size_t kUnclosedWriteLimit = 4096;

bool under(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether `name` is one of the path's components (after its first).
bool hasComponent(std::string_view path, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (at > 0 && path[at - 1] == '/' && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

}  // namespace

Translator::Translator(std::array<bool, 9> selection, pid_t ownPid, Resolver resolver, SourceTest sourceExists,
                       GoneTest isGone, std::size_t cacheLimit)
    : selection_(selection),
      ownPid_(ownPid),
      resolver_(std::move(resolver)),
      sourceExists_(std::move(sourceExists)),
      isGone_(std::move(isGone)),
      cache_(cacheLimit) {}

// A directory that failed to resolve is worth waiting for only when it is gone:
// its deletion or rename, which names it, is then already on its way. One without
// a handle, or one that cannot be reached (a file system without a usable mount,
// say), will never be named, and waiting for it would stall every event after it.
bool Translator::mayBeNamedLater(const FileId& dir) const { return !dir.empty() && (!isGone_ || isGone_(dir)); }

std::size_t Translator::translate(std::span<const Event> events, const Emit& emit, bool hold, Clock::time_point now) {
  holding_ = hold;
  recheck_ = false;
  now_ = now;
  std::size_t used = translateBatch(events, emit, hold, now);
  holding_ = false;
  // Resolutions made for a batch that has gone out whole are of no more use.
  if (used == events.size()) {
    resolvedEarly_.clear();
    earliestEarly_.reset();
    earliestEarlyStale_ = false;
  }
  return used;
}

// Resolves, all at once, the directories of events[from...] that are new to the
// cache, so that one wait serves every new directory of the batch. The part of the
// batch already looked through in this pass is not looked through again: every
// change waiting in it would otherwise scan the whole rest of the batch (a batch of
// changes in thousands of folders new to the device cost the square of its size).
// Nor are the events of reads looked through in an earlier pass: the first look of a
// pass starts just after its first waiting change, everything before which has gone
// out, so after it every event left in the batch has been looked through, and a batch
// that waits is passed through again at every read. (A directory evicted from the
// cache meanwhile is resolved when its change comes, and waits from then.)
void Translator::resolveAheadEarly(std::span<const Event> events, std::size_t from) {
  const std::size_t to = std::min(resolvedAheadFrom_, events.size());
  if (from >= to) return;
  resolvedAheadFrom_ = from;
  const uint64_t lookedThrough = lookedAheadThrough_;
  for (std::size_t later = from; later < to; ++later) {
    const uint64_t read = events[later].read;
    if (read != 0 && read <= lookedThrough) continue;
    lookedAheadThrough_ = std::max(lookedAheadThrough_, read);
    for (const FileId* dir : {&events[later].dir, &events[later].oldDir, &events[later].newDir}) {
      if (dir->empty() || cache_.contains(*dir) || resolvedEarly_.contains(*dir)) continue;
      if (auto resolved = resolver_(*dir)) addEarly(*dir, std::move(*resolved));
    }
  }
}

void Translator::acceptEarlyResolutions(bool accept) {
  acceptUpTo_ = accept ? Clock::time_point::max() : Clock::time_point::min();
}

// The oldest first resolution is kept as they are made, and looked for again only
// once it may have been used: asked after every pass, a search of them all cost a
// batch held for thousands of new folders the square of its size.
std::optional<Clock::time_point> Translator::firstResolutionDue() const {
  if (earliestEarlyStale_) {
    earliestEarlyStale_ = false;
    earliestEarly_.reset();
    for (const auto& [dir, early] : resolvedEarly_)
      if (!earliestEarly_ || early.at < *earliestEarly_) earliestEarly_ = early.at;
  }
  if (!earliestEarly_) return std::nullopt;
  return *earliestEarly_ + kFirstResolutionWait;
}

void Translator::addEarly(const FileId& dir, std::string path) {
  const Clock::time_point at = resolutionTime();
  if (!resolvedEarly_.emplace(dir, Early{std::move(path), at}).second) return;
  if (!earliestEarly_ || at < *earliestEarly_) earliestEarly_ = at;
}

void Translator::earlyUsed(std::unordered_map<FileId, Early>::iterator early) {
  if (earliestEarly_ && early->second.at <= *earliestEarly_) earliestEarlyStale_ = true;
  resolvedEarly_.erase(early);
}

std::size_t Translator::translateBatch(std::span<const Event> events, const Emit& emit, bool hold,
                                       Clock::time_point now) {
  expireRetired(events);
  batch_.reset(events);
  lookAheadBudget_ = kLookAheadBudget + 4 * events.size();
  resolvedAheadFrom_ = SIZE_MAX;

  passedOver_.clear();
  // Events waiting for a first resolution, from the first of them on (see needsRecheck).
  std::optional<std::size_t> firstWaiting;
  Waiting waiting;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!deferred_.empty()) emitDeferred(emit, i);
    const Event& event = events[i];
    if (event.mask & FAN_Q_OVERFLOW) {
      if (firstWaiting) break;
      overflowed();
      continue;
    }
    if (event.pid == ownPid_) {
      if (firstWaiting) passedOver_.push_back(i);
      continue;
    }
    if (firstWaiting) {
      const Relation relation = relationToWaiting(events, i, waiting);
      if (relation == Relation::stops) break;
      if (relation == Relation::waits) {
        for (Deferred& d : deferred_) d.waits = d.waits || d.after == i;
        continue;
      }
    }
    const std::size_t start = i;
    const bool recheckBefore = recheck_;
    recheck_ = false;
    std::optional<std::size_t> heldAt = (event.mask & FAN_RENAME) ? translateRename(events, i, emit, hold)
                                                                  : translateEntryChange(events, i, emit, hold, now);
    const bool firstResolution = recheck_;
    recheck_ = recheck_ || recheckBefore;
    if (heldAt) {
      // A change held for a first resolution waits aside, unless what it touches
      // cannot be told (then everything after it waits too, as for any other hold).
      if (firstResolution && *heldAt == start && waitAside(event, waiting)) {
        if (!firstWaiting) firstWaiting = start;
        for (Deferred& d : deferred_) d.waits = d.waits || d.after == start;
        continue;
      }
      const std::size_t used = firstWaiting.value_or(*heldAt);
      keepDeferredFor(used);
      return used;
    }
    if (firstWaiting)
      for (std::size_t done = start; done <= i; ++done) passedOver_.push_back(done);
  }
  if (firstWaiting) {
    emitDeferred(emit, events.size());
    keepDeferredFor(*firstWaiting);
    return *firstWaiting;
  }
  emitDeferred(emit, events.size());
  return events.size();
}

// The batch stops at `used`, with passedOver_ translated after it: the deletions still
// deferred follow events that come again in the next batch, renumbered as the caller
// renumbers them (the events before `used` and those passed over taken out).
void Translator::keepDeferredFor(std::size_t used) {
  for (Deferred& d : deferred_) {
    const auto passedBefore = std::lower_bound(passedOver_.begin(), passedOver_.end(), d.after) - passedOver_.begin();
    d.after = d.after >= used ? d.after - used - static_cast<std::size_t>(passedBefore) : 0;
    d.waits = false;
  }
}

// The path of `name` in `dir` as known without looking anything up: from the cache,
// the deleted directories kept, or a first resolution made already.
std::optional<std::string> Translator::knownPath(const FileId& dir, const std::string& name) {
  const std::string* folder = nullptr;
  if (dir.empty()) return std::nullopt;
  if (const std::string* cached = cache_.find(dir))
    folder = cached;
  else if (auto gone = retired_.find(dir); gone != retired_.end() && !gone->second.path.empty())
    folder = &gone->second.path;
  else if (auto early = resolvedEarly_.find(dir); early != resolvedEarly_.end())
    folder = &early->second.path;
  if (folder == nullptr) return std::nullopt;
  if (name.empty() || name == ".") return *folder;
  return *folder + (folder->ends_with('/') ? "" : "/") + name;
}

// Notes what a change that waits touches, so that what depends on it waits too;
// false when that cannot be told.
bool Translator::waitAside(const Event& event, Waiting& waiting) {
  for (const FileId* dir : {&event.dir, &event.oldDir, &event.newDir})
    if (!dir->empty()) waiting.dirs.push_back(*dir);
  if (!event.object.empty()) waiting.objects.push_back(event.object);
  std::vector<std::optional<std::string>> paths;
  if (event.mask & FAN_RENAME) {
    paths.push_back(knownPath(event.oldDir, event.oldName));
    paths.push_back(knownPath(event.newDir, event.newName));
  } else {
    paths.push_back(knownPath(event.dir, event.name));
  }
  for (auto& path : paths) {
    if (!path || waiting.paths.size() >= kWaitingPathLimit) return false;
    waiting.paths.push_back(std::move(*path));
  }
  return true;
}

// Whether events[index] must keep its place behind the changes that wait for a first
// resolution: it concerns the same directories or objects, a path at, below or above
// one of theirs, or it moves a directory. One that waits is noted among them.
Translator::Relation Translator::relationToWaiting(std::span<const Event> events, std::size_t index, Waiting& waiting) {
  const Event& event = events[index];
  auto among = [](const std::vector<FileId>& ids, const FileId& id) {
    return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  bool waits = (event.mask & (FAN_RENAME | FAN_ONDIR)) == (FAN_RENAME | FAN_ONDIR) ||
               among(waiting.objects, event.object) || among(waiting.dirs, event.dir) ||
               among(waiting.dirs, event.oldDir) || among(waiting.dirs, event.newDir);
  if (!waits) {
    std::optional<std::string> first, second;
    if (event.mask & FAN_RENAME) {
      first = knownPath(event.oldDir, event.oldName);
      second = knownPath(event.newDir, event.newName);
      // Unknown to the cache: translation resolves it, and a first resolution waits.
      if (!first || !second) return Relation::free;
    } else {
      first = knownPath(event.dir, event.name);
      if (!first) return Relation::free;
    }
    for (const std::string& path : waiting.paths) {
      for (const auto* mine : {&first, &second})
        if (*mine && (under(**mine, path) || under(path, **mine))) waits = true;
    }
  }
  if (!waits) return Relation::free;
  return waitAside(event, waiting) ? Relation::waits : Relation::stops;
}

// A rename, or both halves of an exchange (then `i` moves on to the second half).
// The index to stop at when the batch must wait for more events.
std::optional<std::size_t> Translator::translateRename(std::span<const Event> events, std::size_t& i, const Emit& emit,
                                                       bool hold) {
  const Event& event = events[i];
  const bool isDir = (event.mask & FAN_ONDIR) != 0;
  // Only a hold waits for a second half: whether this is the last event of its process read so far.
  const bool last = hold && std::none_of(events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.end(),
                                         [&](const Event& later) { return later.pid == event.pid; });
  if (last && !sourceExists_) return holdAt(i, emit);
  auto from = entryPath(event.oldDir, event.oldName, events, i);
  auto to = entryPath(event.newDir, event.newName, events, i);
  if (recheck_) {
    resolveAheadEarly(events, i + 1);
    return holdAt(i, emit);
  }
  if (hold && ((!from && mayBeNamedLater(event.oldDir)) || (!to && mayBeNamedLater(event.newDir))))
    return holdAt(i, emit);
  if (!from && mayBeNamedLater(event.oldDir)) lostIn(event.oldDir, Loss::unnamed);
  if (!to && mayBeNamedLater(event.newDir)) lostIn(event.newDir, Loss::unnamed);
  // Only the first half of an exchange leaves an entry at its source; a plain
  // rename as its process's last event is complete as it stands and goes out at once.
  if (last && from && sourceExists_(*from)) return holdAt(i, emit);
  if (i + 1 < events.size() && isExchangePair(event, events[i + 1])) {
    const Event& other = events[++i];
    reportWriteOf(emit, event.object);
    reportWriteOf(emit, other.object);
    if (from && to) {
      const bool otherIsDir = (other.mask & FAN_ONDIR) != 0;
      directoriesExchanged(isDir ? event.object : FileId(), *from, otherIsDir ? other.object : FileId(), *to);
      if (isValidUTF8(*from) && isValidUTF8(*to)) {
        emitMove(emit, FSE_EXCHANGE, event.pid, *from, *to, isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE,
                 otherIsDir ? FSE_CREATE_DIR : FSE_CREATE_FILE);
      } else {
        // One side has no text: at the other, one object went and another came.
        const std::string& named = isValidUTF8(*from) ? *from : *to;
        const bool arrivedIsDir = isValidUTF8(*from) ? otherIsDir : isDir;
        emitRecord(emit, FSE_DELETE, event.pid, {named});
        emitRecord(emit, arrivedIsDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, event.pid, {named});
      }
    }
    return std::nullopt;
  }
  reportWriteOf(emit, event.object);
  if (from && to) {
    if (isDir) directoryMoved(event.object, *from, *to);
    // A name that cannot be written as text cannot be told to a client: a move
    // from one is the creation of its destination, a move to one the deletion
    // of its source.
    const bool fromText = isValidUTF8(*from), toText = isValidUTF8(*to);
    if (fromText && toText)
      emitMove(emit, FSE_RENAME, event.pid, *from, *to, isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, FSE_DELETE);
    else if (toText)
      emitRecord(emit, isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE, event.pid, {*to});
    else if (fromText)
      emitRecord(emit, FSE_DELETE, event.pid, {*from});
  } else if (isDir && to && !event.object.empty()) {
    remember(event.object, *to);
  }
  return std::nullopt;
}

// A creation, a content or attribute change, or a deletion (several, when the
// kernel merged them into one event). The index to stop at when the batch must
// wait for more events.
std::optional<std::size_t> Translator::translateEntryChange(std::span<const Event> events, std::size_t i,
                                                            const Emit& emit, bool hold, Clock::time_point now) {
  const Event& event = events[i];
  const bool isDir = (event.mask & FAN_ONDIR) != 0;
  if (!(event.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_MODIFY | FAN_ATTRIB | FAN_DELETE))) return std::nullopt;
  auto path = entryPath(event.dir, event.name, events, i);
  if (recheck_) {
    resolveAheadEarly(events, i + 1);
    return holdAt(i, emit);
  }
  if (hold && !path && mayBeNamedLater(event.dir)) return holdAt(i, emit);
  if (isDir && (event.mask & FAN_DELETE) && !event.object.empty()) {
    retired_.insert_or_assign(event.object, Retired{path.value_or(std::string()), event.read});
    retiredOrder_.emplace_back(event.read, event.object);
    if (retiredOrder_.size() > kRetiredLimit) {
      // Let go of before every event that may name a path inside it was read: one
      // still to come may not be named.
      auto& [read, oldest] = retiredOrder_.front();
      if (auto found = retired_.find(oldest); found != retired_.end() && found->second.read == read) {
        retired_.erase(found);
        lostIn(oldest, Loss::certain);
      }
      retiredOrder_.pop_front();
    }
  }
  if (!path) {
    if (mayBeNamedLater(event.dir)) lostIn(event.dir, Loss::unnamed);
    return std::nullopt;
  }
  // A deletion merged with writes of a file already reported as written says nothing new of its content.
  const bool writeReported = (event.mask & FAN_DELETE) && reportWriteOf(emit, event.object);
  const bool contentChanged = !isDir && !writeReported && contentChangeNow(event, *path, now);
  const Order order = mergedOrder(events, i, *path);
  // The name is checked as text once for all the records it makes (see the table at the top).
  const bool text = isValidUTF8(*path);
  auto out = [&](uint32_t type) {
    if (text) emitRecord(emit, type, event.pid, {*path});
  };
  if (order == Order::deleteFirst) out(FSE_DELETE);
  if (event.mask & FAN_CREATE) {
    if (isDir && !event.object.empty()) remember(event.object, *path);
    out(isDir ? FSE_CREATE_DIR : FSE_CREATE_FILE);
  }
  if (contentChanged) out(FSE_CONTENT_MODIFIED);
  if (event.mask & FAN_ATTRIB) out(FSE_STAT_CHANGED);
  if (order == Order::deleteLast) out(FSE_DELETE);
  if (order == Order::deleteAfterWitness && text) deferred_.push_back({lastArrival(events, i), event.pid, *path});
  return std::nullopt;
}

// Whether a file's event reports its content change now. A close after writing
// does; so does a write merged with the file's deletion, or that cannot be kept
// track of. Any other write waits for the close (or for its due time), once per file.
bool Translator::contentChangeNow(const Event& event, const std::string& path, Clock::time_point now) {
  if (event.mask & FAN_CLOSE_WRITE) {
    if (!unclosedWrites_.empty()) unclosedWrites_.erase(event.object);
    return true;
  }
  if (!(event.mask & FAN_MODIFY)) return false;
  if ((event.mask & FAN_DELETE) || event.object.empty()) return true;
  if (unclosedWrites_.contains(event.object)) return false;
  if (unclosedWrites_.size() >= kUnclosedWriteLimit) return true;
  unclosedWrites_.emplace(event.object, UnclosedWrite{path, event.pid, now + kUnclosedWriteWait});
  return false;
}

// A file written and not closed is reported before whatever comes next to its name
// (a deletion, a move): its records end in the state the disk has.
bool Translator::reportWriteOf(const Emit& emit, const FileId& object) {
  if (unclosedWrites_.empty() || object.empty()) return false;
  auto write = unclosedWrites_.find(object);
  if (write == unclosedWrites_.end()) return false;
  UnclosedWrite reported = std::move(write->second);
  unclosedWrites_.erase(write);
  if (isValidUTF8(reported.path)) emitRecord(emit, FSE_CONTENT_MODIFIED, reported.pid, {reported.path});
  return true;
}

std::optional<Clock::time_point> Translator::nextWriteDue() const {
  std::optional<Clock::time_point> first;
  for (const auto& [object, write] : unclosedWrites_)
    if (!first || write.due < *first) first = write.due;
  return first;
}

void Translator::reportUnclosedWrites(const Emit& emit, Clock::time_point now) {
  if (unclosedWrites_.empty()) return;
  std::vector<std::pair<Clock::time_point, FileId>> due;
  for (const auto& [object, write] : unclosedWrites_)
    if (write.due <= now) due.emplace_back(write.due, object);
  std::sort(due.begin(), due.end());
  for (const auto& entry : due) reportWriteOf(emit, entry.second);
}

// The kernel merges a change into an unread event of the same directory, name and
// object even when other changes came between them, and a merged event no longer
// says in which order its changes happened. The deletion is the one whose place
// matters, and the events around it say where it goes:
//   - a later event of the batch that moves the same object back to this name
//     (a to b, b to a, then a removed): the deletion came after that move;
//   - for a directory, a later event inside it (mkdir d; touch d/x; rm -r d): a
//     directory is removed only once empty, after every change in it;
//   - nothing later, but creation and deletion merged: the disk tells. If the name
//     exists now, it was removed and then made again (rm h2; ln h1 h2); otherwise
//     it was made and then removed.
// Without a deletion, or with nothing that says otherwise, the order is the one
// changes can only have happened in: create, content, attributes, delete.
Translator::Order Translator::mergedOrder(std::span<const Event> events, std::size_t index,
                                          const std::string& path) const {
  const Event& event = events[index];
  if (!(event.mask & FAN_DELETE)) return Order::noDelete;
  if (!(event.mask & (FAN_CREATE | FAN_CLOSE_WRITE | FAN_ATTRIB))) return Order::deleteLast;
  if (lastArrival(events, index) != index) return Order::deleteAfterWitness;
  if ((event.mask & FAN_CREATE) && sourceExists_ && sourceExists_(path)) return Order::deleteFirst;
  return Order::deleteLast;
}

// The last event after `index` that moves the object of events[index] to its name,
// or, for a directory, that changes something inside it; `index` itself when there
// is none.
std::size_t Translator::lastArrival(std::span<const Event> events, std::size_t index) const {
  const Event& event = events[index];
  std::size_t last = index;
  if (event.object.empty()) return last;
  const bool isDir = (event.mask & FAN_ONDIR) != 0;
  for (std::size_t later = index + 1; later < events.size(); ++later) {
    const Event& other = events[later];
    if ((other.mask & FAN_RENAME) && other.object == event.object && other.newDir == event.dir &&
        other.newName == event.name)
      last = later;
    else if (isDir && (other.dir == event.object || other.oldDir == event.object || other.newDir == event.object))
      last = later;
  }
  return last;
}

// Deletions held back behind the event that witnesses them go out once that event
// has; one whose witness waits (or lies past where the batch stops) waits with it.
void Translator::emitDeferred(const Emit& emit, std::size_t processedUpTo) {
  std::erase_if(deferred_, [&](const Deferred& d) {
    if (d.after >= processedUpTo || d.waits) return false;
    emitRecord(emit, FSE_DELETE, d.pid, {d.path});
    return true;
  });
}

std::size_t Translator::holdAt(std::size_t index, const Emit&) { return index; }

bool isExchangePair(const Event& first, const Event& second) {
  return (first.mask & FAN_RENAME) && (second.mask & FAN_RENAME) && second.pid == first.pid && !first.object.empty() &&
         !second.object.empty() && first.object != second.object && first.oldDir == second.newDir &&
         first.oldName == second.newName && first.newDir == second.oldDir && first.newName == second.oldName;
}

void bringExchangeHalvesTogether(std::vector<Event>& events) {
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    if (!(events[i].mask & FAN_RENAME)) continue;
    std::size_t next = i + 1;
    while (next < events.size() && events[next].pid != events[i].pid) ++next;
    if (next == events.size() || next == i + 1 || !isExchangePair(events[i], events[next])) continue;
    const auto first = events.begin() + static_cast<std::ptrdiff_t>(i);
    std::rotate(first + 1, events.begin() + static_cast<std::ptrdiff_t>(next),
                events.begin() + static_cast<std::ptrdiff_t>(next) + 1);
    ++i;  // the second half
  }
}

// The directory's path at the time of events[index]. A directory that is gone
// (and not cached) may still be named by a later event of the same batch: its own
// deletion or rename carries its parent and name.
const std::string* Translator::directoryPath(const FileId& dir, std::span<const Event> events, std::size_t index,
                                             int depth) {
  if (dir.empty()) return nullptr;
  if (const std::string* cached = cache_.find(dir)) return cached;
  if (auto gone = retired_.find(dir); gone != retired_.end() && !gone->second.path.empty()) return &gone->second.path;
  std::optional<std::string> resolved;
  if (auto early = resolvedEarly_.find(dir); early != resolvedEarly_.end()) {
    if ((holding_ || firstResolutionsWait_) && early->second.at > acceptUpTo_ && depth == 0) {
      recheck_ = true;  // resolved already, and still waiting
      return nullptr;
    }
    resolved = std::move(early->second.path);
    earlyUsed(early);
  } else {
    // Lookups on the way through later moves resolve again what a small cache has let
    // go of, at every level: a batch with many folder moves would cost them without
    // end (as many as the moves to the power of the depth). Past the batch's budget
    // they are taken as unknown, and the move passed over.
    if (depth > 0 && lookAheadBudget_ == 0) return nullptr;
    if (depth > 0) --lookAheadBudget_;
    resolved = resolver_(dir);
    // The kernel tells where the directory is now, not where it was at the time of
    // events[index]. The moves that took it there since are in this batch, or come
    // right after the resolution (the kernel queues a move's event just after the
    // move shows): hold, read on for a moment, and come back. (Directories looked
    // up on the way, to take a path back through moves, are taken as they are.)
    if (resolved && (holding_ || firstResolutionsWait_) && depth == 0) {
      addEarly(dir, std::move(*resolved));
      recheck_ = true;
      return nullptr;
    }
  }
  if (resolved) return cache_.put(dir, beforeLaterMoves(std::move(*resolved), events, index, depth));
  if (depth >= kLookAheadDepth) return nullptr;
  std::optional<std::size_t> later = batch_.nextRenameOrDeletionOf(dir, index);
  if (!later) return nullptr;
  const Event& event = events[*later];
  std::optional<std::string> path = (event.mask & FAN_RENAME)
                                        ? entryPath(event.oldDir, event.oldName, events, *later, depth + 1)
                                        : entryPath(event.dir, event.name, events, *later, depth + 1);
  if (!path) return nullptr;
  remember(dir, *path);
  return cache_.find(dir);
}

// `path`, where an entry is now, taken back to where it was at the time of
// events[index]: the later directory moves of the batch are undone, the last first
// (the two halves of an exchange at once). Each move's paths are the cache's, as of
// events[index]; a directory moved more than once after it may be placed wrongly.
std::string Translator::beforeLaterMoves(std::string path, std::span<const Event> events, std::size_t index,
                                         int depth) {
  if (depth >= kLookAheadDepth) return path;
  const std::span<const std::size_t> moves = batch_.directoryMovesAfter(index);
  for (std::size_t m = moves.size(); m-- > 0;) {
    const std::size_t later = moves[m];
    const Event& event = events[later];
    const bool exchange = later > index + 1 && isExchangePair(events[later - 1], event);
    // The exchange's first half, itself a directory's move, is taken with this one.
    if (exchange && m > 0 && moves[m - 1] == later - 1) --m;
    // A move can take back only a path that holds the name it moved to (either name,
    // for an exchange). Passing over the others without looking their folders up
    // keeps the look-ups, and so the batch's budget, for the moves that matter: other
    // processes' folder moves would otherwise use it up and leave a move that did
    // matter undone.
    if (!hasComponent(path, event.newName) && !(exchange && hasComponent(path, event.oldName))) continue;
    auto to = entryPath(event.newDir, event.newName, events, later, depth + 1);
    auto from = entryPath(event.oldDir, event.oldName, events, later, depth + 1);
    if (!to || !from) continue;
    if (exchange) {
      if (under(path, *to))
        path = *from + path.substr(to->size());
      else if (under(path, *from))
        path = *to + path.substr(from->size());
      continue;
    }
    if (under(path, *to)) path = *from + path.substr(to->size());
  }
  return path;
}

std::optional<std::string> Translator::entryPath(const FileId& dir, const std::string& name,
                                                 std::span<const Event> events, std::size_t index, int depth) {
  // The folder's path is the cache's own (valid until the cache next changes): the
  // entry's path is built once, in one allocation.
  const std::string* folder = directoryPath(dir, events, index, depth);
  if (folder == nullptr) return std::nullopt;
  if (name.empty() || name == ".") return *folder;
  std::string path;
  path.reserve(folder->size() + 1 + name.size());
  path.append(*folder);
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

void Translator::remember(const FileId& dir, const std::string& path) { cache_.put(dir, path); }

// A directory moved from `from` to `to`: the cached paths below it move along;
// whatever was cached at the destination (an empty directory the rename replaced)
// is gone. When the cache knows another directory at `from`, it is out of step
// with the kernel (say, the halves of an exchange were read apart): everything
// under both paths is dropped and resolved afresh when next needed.
void Translator::directoryMoved(const FileId& object, const std::string& from, const std::string& to) {
  const bool outOfStep =
      cache_.any([&](const FileId& dir, const std::string& path) { return path == from && dir != object; });
  cache_.update([&](const FileId&, std::string& path) {
    if (under(path, to) || (outOfStep && under(path, from))) return false;
    if (!outOfStep && under(path, from)) path = to + path.substr(from.size());
    return true;
  });
  if (!object.empty()) remember(object, to);
}

// The two halves of an exchange must be applied at once: one after the other,
// the second would carry the first's directories back.
void Translator::directoriesExchanged(const FileId& first, const std::string& firstPath, const FileId& second,
                                      const std::string& secondPath) {
  cache_.update([&](const FileId&, std::string& path) {
    if (under(path, firstPath))
      path = secondPath + path.substr(firstPath.size());
    else if (under(path, secondPath))
      path = firstPath + path.substr(secondPath.size());
    return true;
  });
  if (!first.empty()) remember(first, secondPath);
  if (!second.empty()) remember(second, firstPath);
}

// A record of one path, once for each mount that shows it, under the path it has
// there.
void Translator::emitRecord(const Emit& emit, uint32_t type, int32_t pid,
                            std::initializer_list<std::string_view> paths) {
  if (type >= selection_.size() || !selection_[type]) return;
  if (!views_ || paths.size() != 1) {
    emitOne(emit, type, pid, paths);
    return;
  }
  views_(*paths.begin(), viewsFrom_);
  for (const std::string& view : viewsFrom_)
    if (!view.empty()) emitOne(emit, type, pid, {view});
}

// A move (a rename or an exchange) through each mount that shows one of its sides.
// A mount that shows only one side sees an object leave (the deletion of the source)
// or arrive (`arrivedAtTo`, the creation of the destination); an exchange seen from
// one side only is, there, the one object gone and the other come.
void Translator::emitMove(const Emit& emit, uint32_t type, int32_t pid, const std::string& from, const std::string& to,
                          uint32_t arrivedAtTo, uint32_t arrivedAtFrom) {
  if (!views_) {
    emitOne(emit, type, pid, {from, to});
    return;
  }
  views_(from, viewsFrom_);
  views_(to, viewsTo_);
  const bool exchange = type == FSE_EXCHANGE;
  for (std::size_t i = 0; i < std::max(viewsFrom_.size(), viewsTo_.size()); ++i) {
    const std::string none;
    const std::string& source = i < viewsFrom_.size() ? viewsFrom_[i] : none;
    const std::string& destination = i < viewsTo_.size() ? viewsTo_[i] : none;
    if (!source.empty() && !destination.empty()) {
      emitOne(emit, type, pid, {source, destination});
    } else if (!source.empty()) {
      emitOne(emit, FSE_DELETE, pid, {source});
      if (exchange) emitOne(emit, arrivedAtFrom, pid, {source});
    } else if (!destination.empty()) {
      if (exchange) emitOne(emit, FSE_DELETE, pid, {destination});
      emitOne(emit, arrivedAtTo, pid, {destination});
    }
  }
}

void Translator::emitOne(const Emit& emit, uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths) {
  if (type >= selection_.size() || !selection_[type]) return;
  scratch_.clear();
  if (appendKernelRecord(scratch_, type, pid, paths)) emit(scratch_);
}

void Translator::lostIn(const FileId& dir, Loss loss) {
  if (lost_) lost_(dir, loss);
}

void Translator::noteDrained(uint64_t read) {
  if (retiredOrder_.empty()) drains_.clear();
  if (drains_.empty() || drains_.back() < read) drains_.push_back(read);
}

// Lets go of the deleted directories that no event still to translate can name a
// path inside (see retired_): those with a drained read at or after their deletion's
// read, and before the oldest event of `events`.
void Translator::expireRetired(std::span<const Event> events) {
  const uint64_t oldestPending = events.empty() ? UINT64_MAX : events.front().read;
  while (!retiredOrder_.empty()) {
    const auto& [read, dir] = retiredOrder_.front();
    while (!drains_.empty() && drains_.front() < read) drains_.pop_front();
    if (drains_.empty() || drains_.front() >= oldestPending) break;
    if (auto found = retired_.find(dir); found != retired_.end() && found->second.read == read) {
      retired_.erase(found);
      cache_.erase(dir);
    }
    retiredOrder_.pop_front();
  }
}

void Translator::forgetPathsUnder(const std::string& prefix) {
  cache_.update([&](const FileId&, std::string& path) { return !path.starts_with(prefix); });
  std::erase_if(retired_, [&](const auto& entry) { return entry.second.path.starts_with(prefix); });
  std::erase_if(resolvedEarly_, [&](const auto& entry) { return entry.second.path.starts_with(prefix); });
  earliestEarlyStale_ = true;
}

void Translator::overflowed() {
  NSLog("Kernel event queue overflowed; some file-system changes were not reported");
  cache_.clear();
  retired_.clear();
  retiredOrder_.clear();
  drains_.clear();
  lostIn(FileId(), Loss::certain);
}

}  // namespace platform::fanotify
