// The one walk beneath a folder that never follows a link: what it opens, what it
// refuses and why, and each caller's options (folders made, what is not a folder
// replaced, an owner required), on a small tree of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "platform/posix/NoFollowWalk.h"

namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;
using platform::NoFollowWalk;

class Walk : public ::testing::Test {
 protected:
  Walk() {
    fs::create_directories(top / "a/b/c");
    testsupport::writeFile(top / "a/file", "x");
    fs::create_symlink(top / "a/b", top / "a/link");
    fs::create_symlink("b/c", top / "a/relative");
    base.reset(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The inode the walk opened, to tell which folder it is.
  static ino_t inodeOf(const FileDescriptor& fd) {
    struct stat st {};
    return fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
  }
  static ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  testsupport::TempDir dir;
  fs::path top = dir / "top";
  FileDescriptor base;
};

TEST_F(Walk, OpensFoldersAndRefusesLinksFilesAndClimbs) {
  struct Case {
    const char* relative;
    const char* opens;  // nullptr: refused
    int error;
  } cases[] = {
      {"a/b/c", "a/b/c", 0},
      {"a//b/", "a/b", 0},  // empty names are skipped
      {"", ".", 0},         // the base itself
      {"/", ".", 0},
      {"a/link", nullptr, ELOOP},      // a link last
      {"a/link/c", nullptr, ELOOP},    // a link on the way
      {"a/relative", nullptr, ELOOP},  // whatever it points to
      {"a/file", nullptr, ENOTDIR},    // a file last
      {"a/file/x", nullptr, ENOTDIR},  // a file on the way
      {"a/missing", nullptr, ENOENT},
      {"a/../a", nullptr, EINVAL},  // ".." would climb out of the base
      {"a/b/..", nullptr, EINVAL},
      {"./a", nullptr, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    FileDescriptor opened = NoFollowWalk{}.beneath(base.get(), c.relative);
    if (c.opens) {
      ASSERT_TRUE(opened.valid()) << std::strerror(errno);
      EXPECT_EQ(inodeOf(opened), inodeOf(top / c.opens));
    } else {
      EXPECT_FALSE(opened.valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  // From "/": the same rules on an absolute path, and a relative one is refused.
  EXPECT_EQ(inodeOf(NoFollowWalk{}.open((top / "a/b").string())), inodeOf(top / "a/b"));
  FileDescriptor throughLink = NoFollowWalk{}.open((top / "a/link/c").string());
  EXPECT_FALSE(throughLink.valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(NoFollowWalk{}.open("relative/path").valid());
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Walk, IntermediateFoldersMayBeOpenedOnlyToSearchThem) {
  NoFollowWalk walk;
  walk.intermediate = O_PATH;
  FileDescriptor opened = walk.beneath(base.get(), "a/b/c");
  ASSERT_TRUE(opened.valid());
  // The last folder is opened for reading, so it can be listed.
  EXPECT_EQ(fcntl(opened.get(), F_GETFL) & O_PATH, 0);
  walk.last = O_PATH;
  FileDescriptor searched = walk.beneath(base.get(), "a/b");
  ASSERT_TRUE(searched.valid());
  EXPECT_NE(fcntl(searched.get(), F_GETFL) & O_PATH, 0);
}

TEST_F(Walk, MakesMissingFoldersAndReplacesWhatIsNoFolderOnlyWhenAsked) {
  NoFollowWalk making;
  making.createMode = 0700;
  FileDescriptor made = making.beneath(base.get(), "a/new/deeper");
  ASSERT_TRUE(made.valid()) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(top / "a/new/deeper"));
  EXPECT_EQ(fs::status(top / "a/new/deeper").permissions(), fs::perms::owner_all);
  // A link or a file where a folder must be stays, and is refused...
  EXPECT_FALSE(making.beneath(base.get(), "a/link/x").valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(making.beneath(base.get(), "a/file").valid());
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(fs::is_symlink(top / "a/link"));
  // ...unless the tree is the caller's outright: then it becomes a folder, and what
  // the link pointed to is left alone.
  making.replaceNonFolders = true;
  ASSERT_TRUE(making.beneath(base.get(), "a/link/x").valid()) << std::strerror(errno);
  ASSERT_TRUE(making.beneath(base.get(), "a/file").valid()) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(top / "a/link")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(top / "a/file")));
  EXPECT_TRUE(fs::is_directory(top / "a/b/c"));
  EXPECT_FALSE(fs::exists(top / "a/b/x"));
  // "." and ".." are refused before anything is made.
  EXPECT_FALSE(making.beneath(base.get(), "a/../escaped").valid());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fs::exists(dir / "escaped"));
}

TEST_F(Walk, AnOwnerIsRequiredOfEveryFolderOpened) {
  NoFollowWalk mine;
  mine.owner = geteuid();
  EXPECT_TRUE(mine.beneath(base.get(), "a/b/c").valid());
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root rights";
  ASSERT_EQ(chown((top / "a/b").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(mine.beneath(base.get(), "a/b/c").valid());
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(mine.beneath(base.get(), "a/b").valid());
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(mine.beneath(base.get(), "a").valid());
}

}  // namespace
