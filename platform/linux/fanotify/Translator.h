#pragma once
// Turns fanotify events into kernel records: the mapping table is in
// Translator.cpp, beside the code. Pure logic on plain data (events in, record
// bytes out); the file system is reached only through the resolver and the tests
// the caller gives, so that tests drive it without the kernel.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/fanotify/BatchIndex.h"
#include "platform/linux/fanotify/DirectoryCache.h"
#include "platform/linux/fanotify/FanotifyEvent.h"

namespace platform::fanotify {

using Clock = std::chrono::steady_clock;

// How long a batch waits for more events when it cannot be completed yet: the
// second half of a possible exchange (the kernel queues both halves within one
// system call), or the deletion or rename that names a gone directory.
constexpr std::chrono::milliseconds kHoldTime{20};

// How long a change inside a directory the device resolves for the first time
// waits for the events of moves that may have taken the directory elsewhere since.
constexpr std::chrono::milliseconds kFirstResolutionWait{5};

// How long a file written without being closed (truncate(2) by path, or a writer
// that keeps it open) waits for its close before it is reported anyway.
constexpr std::chrono::milliseconds kUnclosedWriteWait{250};

// Directories whose paths the translator keeps, at most; past this, the one used
// least recently goes (see DirectoryCache.h). Some 210 bytes each on the heap:
// 13.6 MB when full. Measured with bench/directory_cache_bench on a tmpfs of 250,000
// directories (400,000 changes per spread, in batches of 64, on a loaded machine of
// 15 cores):
//
//   bound      uniform over 250,000     90 % over 50,000, the rest uniform   heap
//   16,384     4.64 µs, 0.94 res.        3.59 µs, 0.73 res.                  3.4 MB
//   65,536     4.17 µs, 0.74 res.        0.77 µs, 0.10 res.                  13.6 MB
//   131,072    3.07 µs, 0.48 res.        0.74 µs, 0.07 res.                  27.3 MB
//   262,144    1.19 µs, 0.10 res.        0.61 µs, 0.06 res.                  49.9 MB (all seen)
//
// (CPU per change, and directory resolutions per change: each costs some 4 µs,
// open_by_handle_at, a readlink and a close.) A busy set of 50,000 folders fits
// 65,536 and is served; every doubling beyond it buys only the changes spread evenly
// over more folders than it holds, at 13 to 27 MB more each time, and changes made
// once in each of more folders than any bound (one each in 200,000 folders,
// bench/scattered_folders.py) pay a resolution every time whatever the bound. An
// earlier measure on a million directories: dropping the whole cache at 65,536 gave
// 18.3 µs and 0.97 resolutions a change uniformly, 8.1 µs and 0.38 on the hot spread.
constexpr std::size_t kDirectoryCacheLimit = 65536;

// The two halves of one renameat2(RENAME_EXCHANGE): by the same process, the
// second the exact reverse of the first, moving the other object.
bool isExchangePair(const Event& first, const Event& second);

// The kernel queues the two halves of an exchange one after the other, but another
// process's events may land between them. Moves each second half found later in
// `events` to just after its first half, so that the two are translated together.
// Only other processes' events are passed over: the next event of the same process
// is the second half, or there is none.
void bringExchangeHalvesTogether(std::vector<Event>& events);

// Resolves a directory handle to its current absolute path; nullopt when the
// directory is gone (ESTALE) or cannot be reached.
using Resolver = std::function<std::optional<std::string>(const FileId&)>;

// Turns fanotify events into kernel records. Keeps a cache of directory paths by
// handle, mended as directories are created, renamed, exchanged and deleted, so
// that events inside a directory that is gone by the time they are read still
// get their real paths.
class Translator {
 public:
  using Emit = std::function<void(std::string_view record)>;

  // Whether an entry exists at a path now (not following a last symbolic link).
  using SourceTest = std::function<bool(const std::string& path)>;
  // Whether a directory that the resolver could not resolve is gone (deleted),
  // rather than out of reach.
  using GoneTest = std::function<bool(const FileId& dir)>;

  // `selection[type]` false drops records of that type. Events caused by `ownPid`
  // are skipped (the daemon's own log writes would feed back otherwise). With
  // `sourceExists`, a hold stops at a rename that is its process's last event of
  // the batch only while its source name still exists; without it, at every such
  // rename. With `isGone`, a hold stops at an unnamed directory only when it is
  // gone; without it, at every unnamed directory that has a handle. At most
  // `cacheLimit` directory paths are kept.
  Translator(std::array<bool, 9> selection, pid_t ownPid, Resolver resolver, SourceTest sourceExists = {},
             GoneTest isGone = {}, std::size_t cacheLimit = kDirectoryCacheLimit);

  // Translates events in order and emits each record. With `hold`, translation
  // stops at the first event that more events may still complete: a rename at
  // the end of what its process did (perhaps the first half of an exchange, see
  // `sourceExists` and bringExchangeHalvesTogether), or
  // a change inside a directory that is gone and not yet named (its deletion or
  // rename, still to come, names it). The result is the number of events consumed; the caller
  // comes back with the rest and what it has read since. Without `hold` such
  // events are translated as they stand, or dropped.
  // `now` dates the events, for the files written and not yet closed.
  std::size_t translate(std::span<const Event> events, const Emit& emit, bool hold = false, Clock::time_point now = {});

  // A directory first resolved while holding is not used at once: the moves that
  // took it where it is now may not have been read yet. Its change waits, and
  // needsRecheck() says so; the caller reads on for a moment (kFirstResolutionWait
  // after firstResolutionDue's resolution) and translates again with the resolutions
  // made by then accepted, taken back through the moves read meanwhile.
  //
  // Only what that change's place may depend on waits with it: the changes in the
  // same directories or of the same objects, those at, below or above the paths the
  // waiting changes touch (as the cache or a first resolution names them now), and
  // every directory move (whichever folder it moves, it may be one above a waiting
  // directory). The rest goes on: translate returns the first waiting event, and
  // passedOver() the events after it that were translated nonetheless.
  bool needsRecheck() const { return recheck_; }
  void acceptEarlyResolutions(bool accept);
  // Accepts the first resolutions made at or before `resolvedBy` (until the next call).
  void acceptResolutionsMadeBy(Clock::time_point resolvedBy) { acceptUpTo_ = resolvedBy; }
  std::optional<Clock::time_point> firstResolutionDue() const;
  const std::vector<std::size_t>& passedOver() const { return passedOver_; }
  // Whether first resolutions wait also when translate does not hold (when a hold for
  // more events has ended, say): without it, such a pass uses them at once.
  void setFirstResolutionsWait(bool wait) { firstResolutionsWait_ = wait; }
  // The clock that dates each first resolution when it is made; without one, it is
  // dated by translate's `now`. A pass through a large batch on a slow machine can
  // take longer than kFirstResolutionWait: dated by its start, a resolution made at
  // its end would be taken before the moves made just before it were read.
  void setClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

  // Files written (FAN_MODIFY) whose close has not come: when the first of them is
  // due to be reported anyway, and reporting those that are due at `now`.
  std::optional<Clock::time_point> nextWriteDue() const;
  void reportUnclosedWrites(const Emit& emit, Clock::time_point now);

  std::size_t cachedDirectories() const { return cache_.size(); }

  // How a path the translator keeps shows to clients: one entry per mount of its
  // file system, "" where that mount does not show it (MountTable::views). Without
  // it, paths go out as they are.
  using Views = std::function<void(std::string_view path, std::vector<std::string>& out)>;
  void setViews(Views views) { views_ = std::move(views); }

  // Told of every change dropped because its directory is gone and nothing named it
  // in time (`dir` is that directory's handle: Loss::unnamed), and of what was
  // certainly lost: a queue overflow (an empty handle), a deleted directory let go of
  // too early (Loss::certain). An unnamed change is a loss only when the event that
  // would name its directory may still be queued; once the kernel's queue has been
  // read to its end, it is a change made after the directory was removed, which no
  // path shows (a file still open in it, written on): the caller knows which.
  enum class Loss { unnamed, certain };
  using Lost = std::function<void(const FileId& dir, Loss loss)>;
  void setLost(Lost lost) { lost_ = std::move(lost); }

  // Every event read before read number `read` (Event::read) has been read: the
  // group came back with less than a full read. Deleted directories are kept until
  // every event that may name a path inside them has been translated (see retired_).
  void noteDrained(uint64_t read);

  // A file system that no mount shows any more: the paths kept for it (keyed by
  // `prefix`) are dropped, and learnt afresh if it comes back.
  void forgetPathsUnder(const std::string& prefix);

 private:
  void resolveAheadEarly(std::span<const Event> events, std::size_t from);
  std::size_t translateBatch(std::span<const Event> events, const Emit& emit, bool hold, Clock::time_point now);
  std::optional<std::size_t> translateRename(std::span<const Event> events, std::size_t& i, const Emit& emit,
                                             bool hold);
  std::optional<std::size_t> translateEntryChange(std::span<const Event> events, std::size_t i, const Emit& emit,
                                                  bool hold, Clock::time_point now);
  const std::string* directoryPath(const FileId& dir, std::span<const Event> events, std::size_t index, int depth);
  std::string beforeLaterMoves(std::string path, std::span<const Event> events, std::size_t index, int depth);
  std::optional<std::string> entryPath(const FileId& dir, const std::string& name, std::span<const Event> events,
                                       std::size_t index, int depth = 0);
  void remember(const FileId& dir, const std::string& path);
  void directoryMoved(const FileId& object, const std::string& from, const std::string& to);
  void directoriesExchanged(const FileId& first, const std::string& firstPath, const FileId& second,
                            const std::string& secondPath);
  void emitRecord(const Emit& emit, uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths);
  void emitMove(const Emit& emit, uint32_t type, int32_t pid, const std::string& from, const std::string& to,
                uint32_t arrivedAtTo, uint32_t arrivedAtFrom);
  void emitOne(const Emit& emit, uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths);
  void lostIn(const FileId& dir, Loss loss);
  void expireRetired(std::span<const Event> events);
  bool mayBeNamedLater(const FileId& dir) const;
  void overflowed();

  enum class Order { noDelete, deleteLast, deleteFirst, deleteAfterWitness };
  struct Deferred {
    std::size_t after;  // the index of the event it must follow
    int32_t pid;
    std::string path;
    bool waits = false;  // that event waits: so does the deletion
  };
  void keepDeferredFor(std::size_t used);
  Order mergedOrder(std::span<const Event> events, std::size_t index, const std::string& path) const;
  std::size_t lastArrival(std::span<const Event> events, std::size_t index) const;
  void emitDeferred(const Emit& emit, std::size_t processedUpTo);
  std::size_t holdAt(std::size_t index, const Emit& emit);
  // Deletions that wait for a later event of this batch; what is left when the batch
  // stops waits for the next, renumbered (see keepDeferredFor).
  std::vector<Deferred> deferred_;

  struct UnclosedWrite {
    std::string path;
    int32_t pid;
    Clock::time_point due;
  };
  bool contentChangeNow(const Event& event, const std::string& path, Clock::time_point now);
  bool reportWriteOf(const Emit& emit, const FileId& object);
  std::unordered_map<FileId, UnclosedWrite> unclosedWrites_;

  bool holding_ = false;
  bool firstResolutionsWait_ = false;
  bool recheck_ = false;
  Clock::time_point acceptUpTo_ = Clock::time_point::min();  // first resolutions made by then are used
  Clock::time_point now_{};                                  // translate's `now`
  std::function<Clock::time_point()> clock_;
  Clock::time_point resolutionTime() const { return clock_ ? clock_() : now_; }
  struct Early {
    std::string path;
    Clock::time_point at;
  };
  std::unordered_map<FileId, Early> resolvedEarly_;  // resolved before the last read, not yet used
  // The oldest of them, unless stale (see firstResolutionDue).
  mutable std::optional<Clock::time_point> earliestEarly_;
  mutable bool earliestEarlyStale_ = false;
  void addEarly(const FileId& dir, std::string path);
  void earlyUsed(std::unordered_map<FileId, Early>::iterator early);

  // What the changes waiting for a first resolution touch (see needsRecheck).
  struct Waiting {
    std::vector<std::string> paths;
    std::vector<FileId> dirs, objects;
  };
  enum class Relation { free, waits, stops };
  Relation relationToWaiting(std::span<const Event> events, std::size_t index, Waiting& waiting);
  bool waitAside(const Event& event, Waiting& waiting);
  std::optional<std::string> knownPath(const FileId& dir, const std::string& name);
  std::vector<std::size_t> passedOver_;

  std::array<bool, 9> selection_;
  pid_t ownPid_;
  Resolver resolver_;
  SourceTest sourceExists_;
  GoneTest isGone_;
  DirectoryCache cache_;
  BatchIndex batch_;  // of the events translateBatch was given last
  // Deleted directories stay known, whatever the cache has evicted meanwhile, until
  // every event that may name a path inside them has been translated: a change
  // inside a directory is queued before its deletion, and its deletion before the
  // read that brings it (or, merged into its creation, the read that brings that),
  // so the first read after that which drained the group brought them all. By
  // load, not by time: a machine too busy to read for a while loses nothing.
  // By handle: the path it had (empty when it could not be named) and the read of
  // its deletion event; in retiredOrder_ in the order they came, with the drained
  // reads seen since the oldest (drains_).
  struct Retired {
    std::string path;
    uint64_t read;
  };
  std::unordered_map<FileId, Retired> retired_;
  std::deque<std::pair<uint64_t, FileId>> retiredOrder_;
  std::deque<uint64_t> drains_;
  std::string scratch_;
  std::size_t lookAheadBudget_ = 0;           // see directoryPath
  std::size_t resolvedAheadFrom_ = SIZE_MAX;  // of this pass's batch, see resolveAheadEarly
  uint64_t lookedAheadThrough_ = 0;           // the last read looked through (resolveAheadEarly)
  Views views_;
  Lost lost_;
  std::vector<std::string> viewsFrom_, viewsTo_;
};

}  // namespace platform::fanotify
