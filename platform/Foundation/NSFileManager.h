#pragma once
// NSFileManager: removal, move, copy, deep enumeration, existence test and owner
// change, with the platform's rules:
// - removal takes away a whole tree and reports success or failure; nothing at the
//   path is a failure;
// - move and copy never overwrite: something at the destination (a dangling link
//   included) is a failure, and so is a missing source;
// - copy takes a whole tree, symbolic links as links, permissions kept; a copy that
//   fails part-way leaves what it made so far, for the caller to remove;
// - a move across file systems copies and then removes the source;
// - enumeration is deep, lists hidden entries, gives paths relative to its folder,
//   and lists a link to a folder without entering it.
//
// The daemon does all of this as root, on trees that other users may be changing at
// the same moment. So no walk ever resolves a path below its starting point: every
// step is taken relative to an open descriptor of the folder it is in, and folders
// are entered with O_NOFOLLOW. A folder swapped for a link mid-walk is then treated
// as the link it has become, never followed.
//
// Failures come back as a false result and, when asked for, a readable reason, like
// the platform's NSError out-parameter. Nothing here raises for a file-system error.
#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace platform {

// A deep walk of one folder, parents before their contents, each folder's entries in
// name order. Entries come back as paths relative to the walked folder.
class NSDirectoryEnumerator {
 public:
  // Walks the folder open on `directory` (the enumerator takes the descriptor).
  explicit NSDirectoryEnumerator(FileDescriptor directory);
  ~NSDirectoryEnumerator();
  NSDirectoryEnumerator(const NSDirectoryEnumerator&) = delete;
  NSDirectoryEnumerator& operator=(const NSDirectoryEnumerator&) = delete;

  // The next entry's relative path, or nullopt at the end. A folder is entered on the
  // call after the one that listed it, so the caller may act on the folder first.
  // A folder that cannot be entered (it became a link, or is unreadable) is listed and
  // its contents are skipped, as on the platform.
  std::optional<std::string> nextObject();

  // The folder that holds the entry returned last, and that entry's own name: acting
  // on (directoryDescriptor(), entryName()) reaches exactly the listed entry even if
  // a folder above it has since been renamed or swapped for a link.
  int directoryDescriptor() const;
  const std::string& entryName() const { return lastName_; }

  // The entry returned last is not entered, though it is a folder.
  void skipDescendants() { enterLast_ = false; }

 private:
  struct Level;
  std::vector<std::unique_ptr<Level>> levels_;
  std::string lastName_;
  std::string lastPath_;
  bool enterLast_ = false;
};

// Whose a copy is, for a copy made with root's rights on another user's behalf.
struct CopyOwnership {
  // Every entry of the source (the top one included) must belong to this user, as
  // found on the entry once it is open; the first that does not fails the copy with
  // EPERM. So nothing the user could not read itself is read for it.
  std::optional<uid_t> sourceOwner;
  // Each entry of the copy is given these ids as it is made, before it gets its final
  // permissions (so a set-id bit survives only where the ids are the source's own):
  // the copy never exists, not even half-way, with other owners.
  std::optional<std::pair<uid_t, gid_t>> copyOwner;
};

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  bool removeItemAtPath(const std::string& path, std::string* error = nullptr);
  bool moveItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error = nullptr);
  bool copyItemAtPath(const std::string& srcPath, const std::string& dstPath, std::string* error = nullptr);
  // nullptr when nothing at `path` can be listed as a folder. A link at `path` itself
  // is followed, as on the platform; links below it are not.
  std::shared_ptr<NSDirectoryEnumerator> enumeratorAtPath(const std::string& path);
  // Follows a link at `path`: a dangling link does not exist.
  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr);
  // The owner of the entry itself: a link's own owner, never its target's.
  bool changeOwnerOfItemAtPath(const std::string& path, uid_t uid, gid_t gid, std::string* error = nullptr);
  // setAttributes: with NSFilePosixPermissions, on the entry itself; a link is left alone.
  bool setPosixPermissionsOfItemAtPath(const std::string& path, mode_t permissions, std::string* error = nullptr);

  // The same operations on a name relative to an open folder (AT_FDCWD: the current
  // one; an absolute name ignores the folder, as with the *at system calls). Code that
  // works in a folder it has opened and checked uses these, so that a rename or a link
  // placed on the way to that folder between two steps cannot redirect it.
  bool removeItemAt(int directory, const std::string& name, std::string* error = nullptr);
  bool moveItemAt(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName,
                  std::string* error = nullptr);
  bool copyItemAt(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName,
                  std::string* error = nullptr);
  bool copyItemAt(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName,
                  const CopyOwnership& ownership, std::string* error = nullptr);
};

}  // namespace platform
