#pragma once
// Makes a mirror folder follow the synced folders: the copy of /a/b/c lies at
// MIRROR/a/b/c. Every original is opened beneath its synced folder, and every copy
// made, renamed or removed beneath the mirror's root, one name at a time and never
// through a link: other users may write in a shared synced folder (and in mirror
// folders that older versions made as open as their originals), and may swap a
// folder for a link at any moment. The mirror's folders are the user's alone. Files
// are copied atomically (a private temporary file renamed into place) with their
// permission bits and modification time, so that a copy whose type, size, mode and
// time match its original is taken as up to date; links are copied as links; folders
// are made; what is gone from a synced folder goes from the mirror.
//
// Each entry's outcome is reported: SYNCING before a copy that is needed, SYNCED
// once the copy matches, ERROR when the original cannot be read or the copy cannot
// be made (with a log line that says why), and "gone" for a path that no longer
// exists; a name that is not UTF-8 cannot be synced and is reported ERROR, and so is
// its folder. SYNCED is said only of a copy read back as asked: what the mirror's
// file system cannot hold (a mode, a name, a link) is ERROR with the reason. A copy
// that failed for a reason that can pass (no space, a quota, a busy file) waits for
// another try (retryFailed, when nextRetry says). A file still being written is not
// copied until it is whole: it stays SYNCING, and is looked at again while it waits
// (checkUnfinished, when nextWholeCheck says). Used by one thread at a time.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/FileDescriptor.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanesync {

enum class Status { syncing, synced, error };
const char* badgeIdentifier(Status status);

// A file as seen at one look, for telling whether anyone is still writing it where
// a lease cannot tell (a file of another user, a file system without leases).
struct FileLook {
  off_t size = 0;
  timespec modified{}, changed{};                     // st_mtim, st_ctim
  std::chrono::steady_clock::time_point seen{};       // when it was looked at
  std::chrono::system_clock::time_point seenClock{};  // the same, on the clock file times are on
};
// How long such a file must be left alone before it counts as whole.
inline constexpr std::chrono::seconds kQuietTime{2};
// Whether the file seen `now` has been left alone for kQuietTime: its last change
// (ctime, which no writer can set back) lies that far behind, or its size and times
// are those of an `earlier` look that long ago. A change time ahead of the clock (a
// network file system's server) is only believed through the earlier look.
bool leftAlone(const FileLook* earlier, const FileLook& now);

// Why an entry is in ERROR: the kind of failure (the same for every file that fails
// the same way, for a notice that counts them) and the log line that said so.
struct Trouble {
  std::string kind;
  std::string reason;
};

class Mirror {
 public:
  // nullopt: the path and everything below it are gone. `trouble`: with ERROR only.
  using Report = std::function<void(const std::string& path, std::optional<Status> status, const Trouble* trouble)>;
  // The statuses reported so far are to be shown now: copies that may take long follow.
  using Show = std::function<void()>;

  Mirror(std::vector<std::string> folders, std::string root, Report report, Show show = {});

  const std::vector<std::string>& folders() const { return folders_; }
  void setFolders(std::vector<std::string> folders) { folders_ = std::move(folders); }
  const std::string& root() const { return root_; }
  std::string mirrorPathOf(const std::string& path) const { return root_ + path; }
  // The synced folder that holds `path` (or is it), if any.
  std::optional<std::string> syncedFolderOf(const std::string& path) const { return folderHolding(folders_, path); }
  static std::optional<std::string> folderHolding(const std::vector<std::string>& folders, const std::string& path);

  // Compares each synced folder with its mirror and brings the mirror in line:
  // first every entry that needs a copy is reported SYNCING, then the copies are made.
  void scanAll();
  // The records of one pull of the daemon, in their order: every path they will copy
  // is reported SYNCING and shown before the first copy is made; then each record is
  // applied, and finishRecords. A record without a path names nothing to copy.
  void applyRecords(std::span<const mirvanetools::PulledRecord> records);
  // The paths that apply() will work on for this record, inside the synced folders.
  // A write reported under one name of a linked file affects the copies of all.
  std::vector<std::string> affectedPaths(int action, const std::string& path, const std::string& destPath);
  // Copies `path` (a whole folder with its contents) again, whatever the mirror holds;
  // it is reported SYNCING and shown first.
  void syncNow(const std::string& path);
  // Looks again at the names in the folder `path` (not below it): each that cannot
  // be synced is reported ERROR with a log line, and so is the folder; without one,
  // the folder is brought in line. The names that cannot be synced.
  std::vector<std::string> recheckNames(const std::string& path);
  // Whether an entry is at `path`, looked for beneath its synced folder through no link.
  bool exists(const std::string& path) const;

  using Clock = std::chrono::steady_clock;
  // When the copies that failed for a reason that can pass are next tried; nullopt
  // while none waits, so that nothing wakes for them.
  std::optional<Clock::time_point> nextRetry() const { return retryAt_; }
  // Tries each of them again. While some still fail and none gets through, the waits
  // double, from 1 up to 30 seconds.
  void retryFailed();
  // When the files still being written are next looked at; nullopt while none waits.
  std::optional<Clock::time_point> nextWholeCheck() const { return wholeCheckAt_; }
  // Looks at each of them again: one that is whole now is copied.
  void checkUnfinished();

 private:
  // One event record of the daemon (action 1 created, 2 deleted, 3 changed, 4 moved).
  void apply(int action, const std::string& path, const std::string& destPath);
  // After the records of a batch: the files written meanwhile that have names not
  // known are sought in one walk of the synced folders, and the copies of the names
  // found brought in line.
  void finishRecords();
  // One file as the kernel knows it, whatever its names.
  struct FileId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileId&) const = default;
  };
  // The names within the synced folders of a file with more than one link, as far
  // as they are known: a write is reported under one name, and the copies of the
  // others must follow.
  struct LinkedFile {
    std::set<std::string> names;
    nlink_t searchedAt = 0;  // the link count at which the synced folders were last searched for names
  };
  // A copy that failed, for its log line (once per file and kind) and its next try.
  struct Failure {
    int error = 0;
    unsigned long repeats = 0;  // the same kind again since it was logged
  };

  // A file not copied yet because it may not be whole.
  struct Unfinished {
    FileLook first;       // since when it has looked as it does now
    bool leased = false;  // a lease said a writer has it open (else: the quiet time decides)
    Clock::time_point lastLook;
    bool told = false;  // the log has said it is open for writing
  };
  // Whether the regular file `name` in `parent` (seen as `st`) may be copied now. For
  // the user's own files a read lease tells (none can be taken while any process has
  // the file open for writing); for the others, and where the file system has no
  // leases, the quiet time does. One that is not whole waits, with a log line.
  bool whole(const std::string& path, int parent, const std::string& name);
  void waitForWriter(const std::string& path, const FileLook& look, bool leased);
  // Brings the copy of `path` in line; `recursive` also for a folder's contents.
  // With `needed`, only lists the entries whose copy differs and changes nothing.
  void syncEntry(const std::string& path, bool recursive, bool force, std::vector<std::string>* needed = nullptr);
  // The entry could not be looked at (`error`): a gone one loses its copy, any other is in error.
  void syncUnreadable(const std::string& path, int error, std::vector<std::string>* needed);
  // A name that is not UTF-8 text cannot be synced: ERROR, and so is its folder.
  void reportUnnamed(const std::string& path);
  void reportHoldsUnnamed(const std::string& folder);
  // The copy of `path` failed (`line` says how); SYNCED once it is made.
  void failed(const std::string& path, int error, const std::string& line);
  void succeeded(const std::string& path);
  // A regular file with several links at `path`: remembered by its inode.
  void noteLinked(const struct stat& st, const std::string& path);
  // The other names known of the file at `path` (the synced folders searched once
  // per link count when some are not known), those that are no longer it forgotten.
  std::vector<std::string> otherNames(const std::string& path, bool search);
  // One walk of the synced folders for the names of every file sought (with its link count).
  void searchNames(const std::map<FileId, nlink_t>& sought);
  // A file with several links in a folder that another user may write in may be a
  // link that user made to a file only the syncing user can read: it is not copied.
  // Why the first such folder from the synced folder down to the file's own is
  // open to another user, or empty when none is.
  std::string sharedFolderOn(const std::string& path);
  std::string anotherMayWrite(int folder, const struct stat& st);
  bool groupHasAnotherMember(gid_t group);
  // Whether the copy just made is what was asked of the mirror; the reason otherwise.
  std::string checkKept(const struct stat& asked, const struct stat& kept, off_t size);
  // A folder's entries, each in line, and what the copy holds beyond them removed.
  void syncContents(const std::string& path, const platform::FileDescriptor& source, const std::string& sourceName,
                    platform::FileDescriptor& mirrorParent, std::string& name, bool force,
                    std::vector<std::string>* needed);
  void removeCopy(const std::string& path);
  // The mirror folder that holds the copy of `path`, made (and the folders above it)
  // when missing. 0, or the errno that kept it from being made.
  int ensureParent(const std::string& path, platform::FileDescriptor& parent, std::string& name);
  // The folder that holds `path` (opened beneath its synced folder, through no link)
  // and the entry's name in it; 0, or the errno that stopped the walk.
  int openSource(const std::string& path, platform::FileDescriptor& parent, std::string& name) const;
  bool copyMatches(const struct stat& st, int sourceParent, const std::string& sourceName, int mirrorParent,
                   const std::string& name) const;
  // The same beneath the mirror's root; `create` makes what is missing, and replaces
  // what is no folder where one must be.
  int openMirrorParent(const std::string& path, bool create, platform::FileDescriptor& parent, std::string& name) const;

  std::vector<std::string> folders_;
  std::string root_;
  Report report_;
  Show show_;
  unsigned long temporaryCounter_ = 0;
  // The finest step in which the mirror keeps modification times (nanoseconds), as
  // learned from the copies read back: a file system may keep only seconds.
  long timeGranularity_ = 1;

  std::map<FileId, LinkedFile> linked_;
  std::size_t linkedNames_ = 0;  // names in linked_, bounded
  bool linkedFull_ = false;
  std::map<FileId, nlink_t> unsought_;  // written files with names not known, for finishRecords (bounded)
  bool scanning_ = false;               // a comparison visits every name itself

  std::map<gid_t, bool>
      groupsShared_;  // whether a group has a member besides us and root; learned anew by each comparison

  std::map<std::string, Failure> failures_;  // bounded
  unsigned long failuresUnkept_ = 0;         // past the bound, that can pass: compared again later
  bool failuresFull_ = false;                // said in the log since the last comparison
  std::optional<Clock::time_point> retryAt_;
  std::chrono::milliseconds retryDelay_;

  std::map<std::string, Unfinished> unfinished_;  // bounded
  bool unfinishedFull_ = false;                   // said in the log
  bool unfinishedUnkept_ = false;                 // some were past the bound: compared once the rest are done
  bool checkingUnfinished_ = false;               // checkUnfinished is looking
  std::optional<Clock::time_point> wholeCheckAt_;
};

// A path as a log line can show it: bytes that are not UTF-8 as \xNN.
std::string printable(const std::string& path);
// A path as text shows it: each byte that is not UTF-8 as U+FFFD.
std::string shownAsText(const std::string& path);
// The names in the folder `name` of `parent`, sorted, opened without following a
// link (a link is ELOOP in *error); `opened`, when given, keeps the folder open.
std::vector<std::string> entriesOf(int parent, const std::string& name, int* error,
                                   platform::FileDescriptor* opened = nullptr);

}  // namespace mirvanesync
