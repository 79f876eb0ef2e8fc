// The client application update: a client has an installed bundle replaced by a new
// one with the daemon's rights, the installed bundle kept aside until the copy has
// succeeded and the new copy given the installed bundle's owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "FSLogger.h"
#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/posix/SystemPaths.h"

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
  bool cleared = false;
  try {
    cleared = backup.valid() && fileManager.removeItemAt(backup.get(), kBackupName);
  } catch (const std::exception&) {
    cleared = false;
  }
  if (cleared) {
    NSLog("Removed old .old file");
  } else {
    NSLog("Failed to remove .old file (or it doesn't exist)");
  }

  if (backup.valid() && fileManager.moveItemAt(AT_FDCWD, oldBundle, backup.get(), kBackupName)) {
    bool copied = false;
    try {
      copied = fileManager.copyItemAtPath(newBundle, oldBundle);
    } catch (const std::exception&) {
      copied = false;
    }
    if (copied) {
      if (ownerRead) recursiveChown(oldBundle, owner.st_uid, owner.st_gid);
      fileManager.removeItemAt(backup.get(), kBackupName);
    } else {
      fileManager.removeItemAtPath(oldBundle);
      fileManager.moveItemAt(backup.get(), kBackupName, AT_FDCWD, oldBundle);
    }
  }

  try {
    fileManager.removeItemAtPath(newBundle);
  } catch (const std::exception&) {
  }
  fileManager.removeItemAtPath(client);
  return true;
}
