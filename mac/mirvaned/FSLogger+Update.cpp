// The client application update: a client has an installed bundle replaced by a new
// one with the daemon's rights, the installed bundle kept aside until the copy has
// succeeded and the new copy given the installed bundle's owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "FSLogger.h"
#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/posix/SystemPaths.h"
#include "platform/posix/ThreadCredentials.h"

namespace {

// Where the installed bundle waits while the new one is copied.
//
// The daemon works on the backup as root: it clears it, moves the installed bundle
// into it, removes it, or moves it back over the installed bundle's path. A fixed name
// in /tmp would let any local user place a link, a folder or a file there, or swap one
// in between two of those steps, and so have root remove, move into, or hand over
// something of their choosing, or "restore" a bundle they prepared. So the backup
// lives in the daemon's own folder under /var/run, which nobody but root can write:
// the folder is made if missing, opened without following a link, and used only when
// it is a folder of the daemon's own user that neither group nor others can write.
// Every step after that works relative to the descriptor of that folder, so a rename
// or a link placed on the way to it between two steps cannot redirect the update.
// The backup keeps its meaning: one fixed place, cleared at the start of every
// update, holding the installed bundle until the copy succeeds, moved back when it
// fails (and left there when even that fails), gone after a successful update.
constexpr const char* kBackupFolder = "/var/run/mirvane";
constexpr const char* kBackupName = "Mirvane.old";

platform::FileDescriptor openBackupFolder() {
  std::string path = platform::systemPath(kBackupFolder);
  ::mkdir(path.c_str(), 0755);  // usually there already: the remote service lives in it too
  platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  return folder;
}

// Step 2 of the update, the same for every caller: the backup cleared, and logged.
void clearBackup(const platform::FileDescriptor& backup) {
  const bool cleared =
      backup.valid() && platform::NSFileManager::defaultManager().removeItemAt(backup.get(), kBackupName);
  if (cleared) {
    NSLog("Removed old .old file");
  } else {
    NSLog("Failed to remove .old file (or it doesn't exist)");
  }
}

std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b/c" -> ("/a/b", "c"); "c" -> (".", "c"); "/c" -> ("/", "c").
std::pair<std::string, std::string> splitLast(const std::string& path) {
  std::string entry = withoutFinalSlashes(path);
  size_t slash = entry.rfind('/');
  if (slash == std::string::npos) return {".", entry};
  return {slash == 0 ? "/" : entry.substr(0, slash), entry.substr(slash + 1)};
}

bool isPlainName(const std::string& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

// The caller's own file-system rights on this thread, for as long as the object lives.
platform::ActingAsUser actAs(const platform::PeerCredentials& caller) {
  return platform::ActingAsUser(caller.uid, caller.gid, caller.groups);
}

}  // namespace

void FSLogger::recursiveChown(const std::string& path, uint32_t uid, uint32_t gid) {
  std::string root = path;
  // A final "/" would make the kernel follow a link at the root.
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // The folder that is walked is the folder whose owner changes: opened once, without
  // following a link. Anything else at the root (a link, a file) changes owner itself
  // and has nothing below it to walk: a link to a folder is never entered.
  platform::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    ::fchownat(AT_FDCWD, root.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return;
  }
  ::fchown(folder.get(), uid, gid);

  // Each entry is reached as (its folder's descriptor, its name) rather than as the
  // root path joined with its relative path: once a folder belongs to the new owner,
  // that owner could swap a subfolder for a link to somewhere else mid-walk, and a
  // path would lead root there. The entries and their order are those of the joined
  // paths, with or without a final "/" on the root.
  platform::NSDirectoryEnumerator enumerator(std::move(folder));
  while (enumerator.nextObject()) {
    ::fchownat(enumerator.directoryDescriptor(), enumerator.entryName().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  }
}

bool FSLogger::updateClient(const std::string& client, const std::string& newBundle, const std::string& oldBundle) {
  auto& fileManager = platform::NSFileManager::defaultManager();

  // The owner of what oldBundle names, following a link there. When it cannot be read
  // (a link whose target is missing), the new copy keeps the owner that the copy gave
  // it, the daemon's own, rather than ids that were never read.
  struct stat owner;
  const bool ownerRead = ::stat(oldBundle.c_str(), &owner) == 0;

  platform::FileDescriptor backup = openBackupFolder();
  clearBackup(backup);

  if (backup.valid() && fileManager.moveItemAt(AT_FDCWD, oldBundle, backup.get(), kBackupName)) {
    if (fileManager.copyItemAtPath(newBundle, oldBundle)) {
      if (ownerRead) recursiveChown(oldBundle, owner.st_uid, owner.st_gid);
      fileManager.removeItemAt(backup.get(), kBackupName);
    } else {
      fileManager.removeItemAtPath(oldBundle);
      fileManager.moveItemAt(backup.get(), kBackupName, AT_FDCWD, oldBundle);
    }
  }

  fileManager.removeItemAtPath(newBundle);
  fileManager.removeItemAtPath(client);
  return true;
}

// ---------------------------------------------------------------------------
// The update for an accepted peer that is not root.
//
// The peer check admits the sync application's user; the update above would then let
// that user (or anything running as that user) remove, move, copy and give away any
// file of the machine with root's rights. What the feature needs is narrower: the
// installed bundle, which the user cannot write, replaced by a bundle of the user's
// own. So root's rights are used only for that replacement; everything else the
// update does is done with the caller's own rights, or checked against them on an
// open descriptor (never a path checked first and acted on after):
// - the bundle replaced is one that the settings name (allow-bundle), in a folder
//   only root can write, so no user can swap what the daemon moves aside or
//   copies into;
// - the new bundle's folder is opened with the caller's rights, and every entry read
//   from it must belong to the caller, as found on the entry once it is open; the copy
//   gets the installed bundle's owner as it is made, and no set-id bit of the caller's
//   survives the change of owner;
// - `newBundle` and `client` are removed with the caller's rights, so a removal
//   reaches only what the caller could remove itself.

bool FSLogger::updateClient(const platform::PeerCredentials& caller, const std::string& client,
                            const std::string& newBundle, const std::string& oldBundle) {
  NSAssertOnThread(serviceThreadRole_);  // settings_
  static const std::string kSelector = "updateClient:newBundle:oldBundle:";
  auto& fileManager = platform::NSFileManager::defaultManager();

  std::optional<std::string> bundle = settings_.replaceableBundle(oldBundle);
  if (!bundle)
    refuseCall(kSelector, fmt::format("{} is not a bundle this daemon replaces for uid {}", oldBundle, caller.uid));
  auto [folderPath, bundleName] = splitLast(*bundle);
  platform::FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folderStatus;
  if (!folder.valid() || ::fstat(folder.get(), &folderStatus) != 0)
    refuseCall(kSelector, fmt::format("the folder of {} cannot be opened", *bundle));
  if (folderStatus.st_uid != 0 || (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refuseCall(kSelector, fmt::format("the folder of {} can be written by others than root", *bundle));

  struct stat owner;
  const bool ownerRead = ::fstatat(folder.get(), bundleName.c_str(), &owner, 0) == 0;

  platform::FileDescriptor backup = openBackupFolder();
  clearBackup(backup);

  if (backup.valid() && fileManager.moveItemAt(folder.get(), bundleName, backup.get(), kBackupName)) {
    bool copied = false;
    auto [sourcePath, sourceName] = splitLast(newBundle);
    platform::FileDescriptor source;
    {
      platform::ActingAsUser asCaller = actAs(caller);
      if (asCaller.active() && isPlainName(sourceName))
        source.reset(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (source.valid()) {
      platform::CopyOwnership ownership;
      ownership.sourceOwner = caller.uid;
      if (ownerRead) ownership.copyOwner = std::make_pair(owner.st_uid, owner.st_gid);
      copied = fileManager.copyItemAt(source.get(), sourceName, folder.get(), bundleName, ownership);
    }
    if (copied) {
      fileManager.removeItemAt(backup.get(), kBackupName);
    } else {
      fileManager.removeItemAt(folder.get(), bundleName);
      fileManager.moveItemAt(backup.get(), kBackupName, folder.get(), bundleName);
    }
  }

  platform::ActingAsUser asCaller = actAs(caller);
  if (asCaller.active()) {
    fileManager.removeItemAtPath(newBundle);
    fileManager.removeItemAtPath(client);
  }
  return true;
}

void FSLogger::recursiveChown(const platform::PeerCredentials& caller, const std::string& path, uint32_t uid,
                              uint32_t gid) {
  NSAssertOnThread(serviceThreadRole_);  // settings_
  static const std::string kSelector = "recursiveChown:uid:gid:";
  constexpr uint32_t kUnchanged = static_cast<uint32_t>(-1);

  // The ids the caller may hand out: its own, and those of the installed bundles'
  // owners (the ids an update gives the new copy).
  std::vector<uid_t> uids{caller.uid};
  std::vector<gid_t> gids{caller.gid};
  gids.insert(gids.end(), caller.groups.begin(), caller.groups.end());
  for (const std::string& bundle : settings_.replaceableBundles) {
    struct stat status;
    if (::stat(bundle.c_str(), &status) != 0) continue;
    uids.push_back(status.st_uid);
    gids.push_back(status.st_gid);
  }
  auto listed = [](const auto& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (uid != kUnchanged && !listed(uids, uid))
    refuseCall(kSelector, fmt::format("uid {} is neither the caller's nor an installed bundle's owner's", uid));
  if (gid != kUnchanged && !listed(gids, gid))
    refuseCall(kSelector, fmt::format("gid {} is neither the caller's nor an installed bundle's group", gid));

  // The root is found with the caller's rights: a path the caller cannot reach is not
  // reached for it. Each entry is then opened by itself (O_PATH, never following a
  // link), judged by the owner of what is open, and changed through that same
  // descriptor: an entry swapped between the judgement and the change is not changed.
  // Only the caller's own entries change: a user may act on what it owns, and on
  // nothing else here. Folders of someone else are not entered.
  platform::FileDescriptor top;
  {
    platform::ActingAsUser asCaller = actAs(caller);
    if (!asCaller.active()) return;
    top.reset(::open(withoutFinalSlashes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat status;
  if (!top.valid() || ::fstat(top.get(), &status) != 0 || status.st_uid != caller.uid) return;
  ::fchownat(top.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!S_ISDIR(status.st_mode)) return;

  platform::NSDirectoryEnumerator enumerator(
      platform::FileDescriptor(::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  while (enumerator.nextObject()) {
    platform::FileDescriptor entry(
        ::openat(enumerator.directoryDescriptor(), enumerator.entryName().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid() || ::fstat(entry.get(), &status) != 0 || status.st_uid != caller.uid) {
      enumerator.skipDescendants();
      continue;
    }
    ::fchownat(entry.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
}
