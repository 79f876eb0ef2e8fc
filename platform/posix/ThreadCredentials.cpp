#include "platform/posix/ThreadCredentials.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// setfsuid and setfsgid answer with the previous id whatever happens; asking with an
// invalid id (-1) changes nothing and tells the current one.
uid_t currentFsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t currentFsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

}  // namespace

ActingAsUser::ActingAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  previousUid_ = currentFsuid();
  previousGid_ = currentFsgid();
  int count = static_cast<int>(syscall(SYS_getgroups, 0, nullptr));
  if (count < 0) return;
  previousGroups_.resize(static_cast<size_t>(count));
  if (count > 0 && syscall(SYS_getgroups, count, previousGroups_.data()) != count) return;

  // Groups and gid first: changing them needs CAP_SETGID, which a non-zero fsuid does
  // not take away, but the order keeps the thread from ever acting with the user's uid
  // and root's groups.
  active_ = true;
  if (!setThreadGroups(groups)) {
    active_ = false;
    return;
  }
  syscall(SYS_setfsgid, gid);
  syscall(SYS_setfsuid, uid);
  if (currentFsgid() != gid || currentFsuid() != uid) {
    restore();
    active_ = false;
  }
}

ActingAsUser::~ActingAsUser() {
  if (active_) restore();
}

void ActingAsUser::restore() {
  syscall(SYS_setfsuid, previousUid_);
  syscall(SYS_setfsgid, previousGid_);
  setThreadGroups(previousGroups_);
}

}  // namespace platform
