#pragma once
// What a client that is not root may learn of the file system through the daemon:
// no more than inotify would show it. It may watch only folders it could list, and
// it receives a record only when it could list every folder from its watch folder
// down to the folder that holds the record's path: inotify shows a name only to a
// watch placed on its folder, and a watch below the client's own folder is placed
// only by finding each folder on the way, which takes listing the one above it.
// (A 0755 folder inside a 0711 home can be listed, but no watch on the home's parent
// would ever find it.) "List" is what opendir and readdir need: read and search on
// the folder, search on every folder above it, judged by the kernel with the
// client's own ids and groups (those its connection was made with).
//
// The chain starts at the deepest watch folder that is the holding folder or lies
// above it, compared by path components. A record that no watch folder holds so
// (one that the case- and accent-blind prefix test let through: /a/b takes /a/bc and
// /A/B/c) is not shown, as no watch on those folders would show it; a client without
// a folder watches everything, and its chains start at "/". A record of a watch
// folder itself is the client's own name and is shown. A move is judged by each
// side: seen from both, it is shown as it is; from one only, as inotify's half of
// it: the deletion of the source, or the creation of the destination (which must
// then pass the client's filter on its own).
//
// The fan-out asks for every record it would hand such a client, so the answers are
// cached per user and folder. Why the cache stays right:
// - A folder's answer depends on the mode, owner, group and ACL of the folder and of
//   every folder above it, and on which folder its path names. Every change of those
//   reaches the daemon as a record of the folder itself: chmod, chown, chgrp,
//   setfacl and any other extended attribute change as a change record (the event
//   device reports attribute changes), and a move or a deletion as such. The fan-out
//   sees every record, whether or not a client watches its path.
// - Each answer is cached with the folder and every folder above it marked as
//   known. A record whose path or destination is a known folder starts a new
//   generation, in which no earlier answer counts. Records are noted in their order
//   before any later one is judged, so a record that follows a change of rights is
//   judged by the rights after it.
// - A chain's answer is made of its folders' answers, and each folder it asked
//   about is known (the walk goes up from the holding folder and stops at the first
//   that says no, which is itself known with every folder above it). So a change to
//   any folder that decided the chain starts a new generation, and the chain judged
//   last, which the viewer keeps with its generation, no longer counts (a chain
//   during whose walk the cache started afresh is not kept: the folders asked
//   before it are no longer known). The watch
//   folders that start the chains are read with the filter they were installed with.
// Where it cannot be right: an answer is worked out when the fan-out first needs it,
// from the rights at that moment, not at the moment of the change the record
// reports. Between a change of rights and the fan-out of the record that reports it
// (normally a few milliseconds), records of earlier changes in that folder are
// judged by the new rights: a folder just closed withholds them (a loss, never a
// leak), a folder just opened lets through names from the time it was closed, which
// its user could by then list anyway, unless they are gone already. A folder that is
// gone when its records are judged cannot be listed: its records are withheld, and
// the client learns of its deletion from the folder above. Rights that do not live
// in the file system (a mount over a folder, a security module) are not followed.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EventRecord.h"
#include "platform/Foundation/NSConnection.h"

// Whether the user could list `folder` now, judged by the kernel with the user's
// ids and groups (the calling thread acts as the user for the time of the check).
// Without `followLinks` a symbolic link anywhere in the path says no: a record's
// folder is where a change happened, and a link put in its place since would have
// the check judge another folder. On false, *error holds the errno value that said no.
bool userMayListFolder(const platform::PeerCredentials& user, const std::string& folder, bool followLinks,
                       int* error = nullptr);

// The fan-out thread's cache; used by that thread only.
class FolderVisibility {
 public:
  // The answers for one user (ids and groups), kept between passes.
  class Viewer;

  // The most folders cached for all viewers together; beyond it the cache starts
  // afresh (a generation of its own), so its memory stays bounded.
  static constexpr size_t kMaxCachedFolders = 1u << 16;
  // The most viewers kept from one pass to the next.
  static constexpr size_t kMaxViewers = 256;

  // Smaller bounds let a test see the cache start afresh within a few folders; a
  // bound below 1 is taken as 1.
  explicit FolderVisibility(size_t maxCachedFolders = kMaxCachedFolders, size_t maxViewers = kMaxViewers);

  // At the start of each pass: lets go of the viewers when there are too many.
  void beginPass();
  // The viewer for a client's credentials; stable until the next beginPass.
  Viewer& viewerFor(const platform::PeerCredentials& credentials);
  // Every record of every batch, in order, before any record after it is judged.
  void noteRecord(const EventRecord& record);
  // Instead of noteRecord for a batch that was not looked at (no client needed it):
  // no answer cached before it counts.
  void batchUnseen() { startGeneration(); }
  // The watch folders of one client, exactly as it gave them; empty for a client
  // without a folder.
  using WatchRoots = std::vector<std::string>;
  // The form in which the viewer, watching `roots`, may receive the record: the
  // record itself, a new record for the one side of a move it may see (action 2 of
  // the source, or action 1 of the destination, with an empty destination), or null.
  EventRecordRef visibleForm(Viewer& viewer, const WatchRoots& roots, const EventRecordRef& record);

  // How many answers are cached now, for all viewers together: at most the bound.
  size_t cachedFolders() const { return cached_; }

 private:
  bool mayList(Viewer& viewer, std::string_view folder);
  // Whether the viewer could list every folder from `from` down to `folder`.
  bool mayListDownTo(Viewer& viewer, std::string_view from, std::string_view folder);
  bool mayReceivePath(Viewer& viewer, const WatchRoots& roots, std::string_view path);
  void startGeneration();
  void markKnown(std::string_view folder);
  bool isKnown(std::string_view path) const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using FolderMap = std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>>;

  const size_t maxCachedFolders_;
  const size_t maxViewers_;
  uint64_t generation_ = 1;
  size_t cached_ = 0;
  // The longest folder in known_: a longer path is no known folder, without a lookup
  // (a record's path is mostly a file's, longer than the folders cached for it).
  size_t longestKnown_ = 0;
  // Folder to the generation in which an answer for it, or for a folder below it,
  // was cached.
  FolderMap known_;
  std::map<std::string, std::unique_ptr<Viewer>> viewers_;
};

class FolderVisibility::Viewer {
 public:
  explicit Viewer(platform::PeerCredentials credentials) : credentials_(std::move(credentials)) {}
  const platform::PeerCredentials& credentials() const { return credentials_; }

 private:
  friend class FolderVisibility;
  struct Answer {
    uint64_t generation;
    bool mayList;
  };
  using AnswerMap = std::unordered_map<std::string, Answer, Hash, std::equal_to<>>;
  platform::PeerCredentials credentials_;
  AnswerMap answers_;
  // The answer looked up last: records come in runs from one folder.
  std::string lastFolder_;
  Answer last_{0, false};
  // The chain judged last, from lastChainFrom_ down to lastChainTo_.
  std::string lastChainFrom_;
  std::string lastChainTo_;
  Answer lastChain_{0, false};
};
