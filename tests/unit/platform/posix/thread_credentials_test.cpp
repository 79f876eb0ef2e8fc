// Per-thread file-system credentials: a thread acting as another user is judged by
// the kernel as that user, other threads are not, and the thread's own rights come
// back at the end of the scope.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Foundation/NSFileManager.h"
#include "platform/posix/ThreadCredentials.h"

namespace fs = std::filesystem;
using platform::ActingAsUser;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Checks file rights by trying them: files are set up as root, a scope then acts as uid 65534, and
// opens, removals and mkdir show what the kernel allows. A second thread tries the same file while
// the scope is active, and the last checks run after the scopes have ended.
bool canOpen(const fs::path& p, int flags) {
  int fd = open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(ActingAsUser, TheThreadIsJudgedAsTheUserAndOtherThreadsAreNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  writeFile(dir / "roots", "root's");
  chmod((dir / "roots").c_str(), 0600);
  writeFile(dir / "group", "group's");
  // Mode 0640 with group 4343 makes membership of that group the one thing that decides whether
  // uid 65534 can read it.
  chown((dir / "group").c_str(), 0, 4343);
  chmod((dir / "group").c_str(), 0640);
  fs::create_directories(dir / "sticky");
  // Anyone may write here, but the sticky bit keeps users from removing files they don't own.
  chmod((dir / "sticky").c_str(), 01777);
  writeFile(dir / "sticky/roots", "root's");

  // A handshake: the other thread opens the file only once the scope is active, and the scope
  // stays until that check is done.
  std::atomic<bool> acting{false}, checked{false};
  std::thread other([&] {
    while (!acting) std::this_thread::yield();
    EXPECT_TRUE(canOpen(dir / "roots", O_RDWR)) << "another thread lost root's rights";
    checked = true;
  });
  {
    ActingAsUser asNobody(65534, 65534, {});
    ASSERT_TRUE(asNobody.active());
    EXPECT_FALSE(canOpen(dir / "roots", O_RDONLY));
    EXPECT_FALSE(canOpen(dir / "group", O_RDONLY));
    EXPECT_FALSE(platform::NSFileManager::defaultManager().removeItemAtPath((dir / "sticky/roots").string()));
    EXPECT_NE(mkdir((dir / "made").c_str(), 0755), 0);
    acting = true;
    while (!checked) std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(fs::exists(dir / "sticky/roots"));
  {
    ActingAsUser inGroup(65534, 65534, {4343});
    ASSERT_TRUE(inGroup.active());
    EXPECT_TRUE(canOpen(dir / "group", O_RDONLY));
    EXPECT_FALSE(canOpen(dir / "roots", O_RDONLY));
  }
  // Back to root's rights, root's groups included.
  EXPECT_TRUE(canOpen(dir / "roots", O_RDWR));
  // The first call, with size 0, just returns the number of groups.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  // The group borrowed by the second scope must not linger on the thread.
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 4343), 0);
  ASSERT_EQ(mkdir((dir / "made").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
