#pragma once
// Opening a folder by a path without ever following a symbolic link: one name at a
// time, each opened beneath the folder before it. Whoever may write in a folder on
// the way can swap any folder after it for a link at any moment; a walk that opens
// name by name with O_NOFOLLOW sees the link, where one open of the whole path (or
// a check before it) would follow it.
//
// Every caller shares the rules: a "." or ".." name is refused (EINVAL; ".." would
// climb out of where the walk began), empty names (repeated or trailing slashes)
// are skipped, a link on the way fails with ELOOP and anything else that is not a
// folder with ENOTDIR. The options keep each caller's own policy: how folders are
// opened, whether missing ones are made, whether what is not a folder is replaced,
// and whose folders they must be.
#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/posix/FileDescriptor.h"

namespace platform {

struct NoFollowWalk {
  // How each folder on the way is opened (O_PATH: only searched; O_RDONLY: it may
  // be listed, which asks for read as well), and how the last one is. O_DIRECTORY,
  // O_NOFOLLOW and O_CLOEXEC are always added.
  int intermediate = O_RDONLY;
  int last = O_RDONLY;
  // A missing folder is made with this mode.
  std::optional<mode_t> createMode;
  // With createMode: what is not a folder where one must be (a file, a link) is
  // removed and a folder made in its place, for a tree the caller owns outright.
  bool replaceNonFolders = false;
  // Every folder opened must belong to this user (EPERM otherwise; the folder the
  // walk begins from is the caller's to have checked).
  std::optional<uid_t> owner;

  // The folder `relative` (names separated by "/"; "" is `base` itself, opened
  // again as `last` says) beneath the open folder `base`. Invalid with errno on
  // failure.
  FileDescriptor beneath(int base, std::string_view relative) const;
  // The folder at the absolute path `path`, walked from "/" (EINVAL when `path` is
  // not absolute).
  FileDescriptor open(std::string_view path) const;
};

}  // namespace platform
