#pragma once
// Per-thread credentials: the platform's pthread_setugid_np, for the one use the
// daemon has for it, acting on the file system with a caller's rights instead of
// its own.
//
// On Linux a thread's file-system rights are its fsuid, fsgid and supplementary
// groups, and each thread has its own (the raw system calls change only the calling
// thread; glibc's setgroups() would change every thread of the process, so it is not
// used). While an ActingAsUser is alive on a thread, every path that thread resolves
// and every file it opens, creates, removes or renames is judged by the kernel exactly
// as for the user named: a folder the user cannot search, a sticky folder's entry of
// someone else, a file the user may not remove, all fail with EACCES or EPERM. The
// root-only file-system rights (CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN, ...) are
// dropped from the thread for the time being, by the kernel's own rule for a
// non-zero fsuid, and come back when the previous ids are restored.
//
// Descriptors opened before keep the rights they were opened with; descriptors opened
// meanwhile keep the user's. Other threads are not affected at all.
#include <sys/types.h>

#include <vector>

namespace platform {

class ActingAsUser {
 public:
  // Switches the calling thread; active() tells whether it worked. A switch that
  // worked only in part is undone at once, so the thread is never left half-way.
  ActingAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  // Restores the thread's previous file-system ids and groups. Must run on the thread
  // that made the object.
  ~ActingAsUser();
  ActingAsUser(const ActingAsUser&) = delete;
  ActingAsUser& operator=(const ActingAsUser&) = delete;

  bool active() const { return active_; }

 private:
  void restore();

  bool active_ = false;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
  std::vector<gid_t> previousGroups_;
};

}  // namespace platform
