#include "FolderVisibility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/posix/FileDescriptor.h"
#include "platform/posix/NoFollowWalk.h"
#include "platform/posix/ThreadCredentials.h"

namespace {

// The folder that holds `path`: "/" for a top-level entry, nothing for a path that
// is not absolute.
std::optional<std::string_view> holdingFolder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.empty() || path[0] != '/') return std::nullopt;
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

namespace {

// The folder opened for reading, and so for listing, with the calling thread's
// rights: the open asks for read on the folder and search on every folder above it;
// without `followLinks` each component is opened beneath the one before it and none
// may be a link. -1 with errno on failure.
int openForListing(const std::string& folder, bool followLinks) {
  if (followLinks) return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folders on the way are only searched (O_PATH), the last one opened to be read.
  platform::NoFollowWalk walk;
  walk.intermediate = O_PATH;
  return walk.open(folder).release();
}

}  // namespace

bool userMayListFolder(const platform::PeerCredentials& user, const std::string& folder, bool followLinks, int* error) {
  int failure = 0;
  {
    platform::ActingAsUser asUser(user.uid, user.gid, user.groups);
    if (!asUser.active()) {
      failure = EPERM;
    } else {
      platform::FileDescriptor opened(openForListing(folder, followLinks));
      // Search on the folder itself is asked of the open descriptor.
      if (!opened.valid())
        failure = errno;
      else if (::faccessat(opened.get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
        failure = errno;
    }
  }
  if (error != nullptr) *error = failure;
  return failure == 0;
}

FolderVisibility::FolderVisibility(size_t maxCachedFolders, size_t maxViewers)
    : maxCachedFolders_(std::max<size_t>(maxCachedFolders, 1)), maxViewers_(std::max<size_t>(maxViewers, 1)) {}

void FolderVisibility::beginPass() {
  if (viewers_.size() > maxViewers_) {
    viewers_.clear();
    startGeneration();
  }
}

FolderVisibility::Viewer& FolderVisibility::viewerFor(const platform::PeerCredentials& credentials) {
  std::vector<gid_t> groups = credentials.groups;
  std::sort(groups.begin(), groups.end());
  std::string key = fmt::format("{}:{}:{}", credentials.uid, credentials.gid, fmt::join(groups, ","));
  auto& slot = viewers_[key];
  if (!slot) slot = std::make_unique<Viewer>(credentials);
  return *slot;
}

void FolderVisibility::startGeneration() {
  ++generation_;
  if (cached_ >= maxCachedFolders_) {
    known_.clear();
    longestKnown_ = 0;
    for (auto& [key, viewer] : viewers_) viewer->answers_.clear();
    cached_ = 0;
  }
}

bool FolderVisibility::isKnown(std::string_view path) const {
  if (path.size() > longestKnown_) return false;
  auto found = known_.find(path);
  return found != known_.end() && found->second == generation_;
}

void FolderVisibility::noteRecord(const EventRecord& record) {
  // Whatever the record says of a known folder (its attributes, a move, a deletion,
  // its creation in place of another), the answers cached before it no longer count.
  auto path = record.path();
  auto destPath = record.destPath();
  if ((path && isKnown(*path)) || (destPath && !destPath->empty() && isKnown(*destPath))) startGeneration();
}

namespace {

// `folder` without its final slashes ("/" stays).
std::string_view withoutFinalSlashes(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// Whether `above` is `folder` or a folder above it, by whole components.
bool holdsByComponents(std::string_view above, std::string_view folder) {
  if (above == "/") return !folder.empty() && folder[0] == '/';
  return folder.size() >= above.size() && folder.compare(0, above.size(), above) == 0 &&
         (folder.size() == above.size() || folder[above.size()] == '/');
}

}  // namespace

bool FolderVisibility::mayReceivePath(Viewer& viewer, const WatchRoots& roots, std::string_view path) {
  auto folder = holdingFolder(path);
  if (!folder) return false;
  // Without a watch folder the client watches everything, from "/".
  std::optional<std::string_view> from;
  if (roots.empty()) from = "/";
  for (const std::string& root : roots) {
    std::string_view watched = withoutFinalSlashes(root);
    if (watched == path) return true;  // the watch folder itself
    if ((!from || watched.size() > from->size()) && holdsByComponents(watched, *folder)) from = watched;
  }
  return from && mayListDownTo(viewer, *from, *folder);
}

EventRecordRef FolderVisibility::visibleForm(Viewer& viewer, const WatchRoots& roots, const EventRecordRef& record) {
  auto path = record->path();
  if (!path) return EventRecordRef();  // nothing says where it happened
  const bool source = mayReceivePath(viewer, roots, *path);
  auto destPath = record->destPath();
  if (record->action() != EventRecord::kMoved || !destPath || destPath->empty())
    return source ? record : EventRecordRef();
  // Each side on its own, also within one folder: the move of a watch folder itself
  // names its new place, which the client may not be able to list.
  const bool destination = mayReceivePath(viewer, roots, *destPath);
  if (source && destination) return record;
  if (source) return EventRecord::make(EventRecord::kDeleted, *path, std::string_view());
  if (destination) return EventRecord::make(EventRecord::kCreated, *destPath, std::string_view());
  return EventRecordRef();
}

bool FolderVisibility::mayListDownTo(Viewer& viewer, std::string_view from, std::string_view folder) {
  if (viewer.lastChain_.generation == generation_ && viewer.lastChainTo_ == folder && viewer.lastChainFrom_ == from)
    return viewer.lastChain_.mayList;
  // From the holding folder up: a closed folder is found without walking the rest,
  // and the holding folder's answer is the one most often cached already.
  const uint64_t started = generation_;
  bool mayListAll = true;
  std::string_view current = folder;
  while (true) {
    if (!mayList(viewer, current)) {
      mayListAll = false;
      break;
    }
    if (current.size() <= from.size()) break;
    const size_t slash = current.rfind('/');
    current = current.substr(0, slash == 0 ? 1 : slash);
  }
  viewer.lastChainFrom_.assign(from);
  viewer.lastChainTo_.assign(folder);
  // A cache that started afresh on the way forgot the folders asked before it, and
  // with them the marks that a change to one of them would be judged by: the answer
  // is right now, but kept it could outlive such a change.
  viewer.lastChain_ = {generation_ == started ? generation_ : 0, mayListAll};
  return mayListAll;
}

void FolderVisibility::markKnown(std::string_view folder) {
  // The folder and every folder above it: a change to any of them changes the answer.
  while (true) {
    auto found = known_.find(folder);
    if (found == known_.end()) {
      known_.emplace(std::string(folder), generation_);
      longestKnown_ = std::max(longestKnown_, folder.size());
    } else if (found->second == generation_)
      return;  // so are the folders above it
    else
      found->second = generation_;
    if (folder.size() <= 1) return;
    const size_t slash = folder.rfind('/');
    folder = folder.substr(0, slash == 0 ? 1 : slash);
  }
}

bool FolderVisibility::mayList(Viewer& viewer, std::string_view folder) {
  if (viewer.last_.generation == generation_ && viewer.lastFolder_ == folder) return viewer.last_.mayList;
  auto found = viewer.answers_.find(folder);
  if (found != viewer.answers_.end() && found->second.generation == generation_) {
    viewer.lastFolder_.assign(folder);
    viewer.last_ = found->second;
    return found->second.mayList;
  }
  // Room for this answer first: at most the bound are ever kept.
  if (cached_ >= maxCachedFolders_) startGeneration();
  const bool mayList = userMayListFolder(viewer.credentials_, std::string(folder), false);
  found = viewer.answers_.find(folder);  // the map may have been cleared
  if (found == viewer.answers_.end()) {
    viewer.answers_.emplace(std::string(folder), Viewer::Answer{generation_, mayList});
    ++cached_;
  } else {
    found->second = {generation_, mayList};
  }
  markKnown(folder);
  viewer.lastFolder_.assign(folder);
  viewer.last_ = {generation_, mayList};
  return mayList;
}
