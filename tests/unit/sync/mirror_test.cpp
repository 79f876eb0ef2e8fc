// The mirror on real folders, driven one record or comparison at a time: every name
// of a linked file follows a write through any of them (and none is copied from a
// folder another user may write in), modes reach the copies, a
// copy that fails keeps the earlier one and is tried again on a back-off while it
// waits, and what the mirror's file system cannot hold is never SYNCED. The cases
// that need a small or unusual file system mount their own, in a mount namespace of
// this process alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "Mirror.h"
#include "NameWatch.h"
#include "TestSupport.h"
#include "platform/posix/FileDescriptor.h"

namespace fs = std::filesystem;
using mirvanesync::Mirror;
using mirvanesync::Status;
using testsupport::countOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The log lines written while it lives (standard error, where the log goes).
class CapturedLog {
 public:
  CapturedLog() : file_(dir_ / "log") {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedLog() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const { return readFile(file_); }

 private:
  TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

timespec mtimeOf(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mtim;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_ino;
}

// Names in the mirror's folder `folder` that a copy in the making would have.
std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".mirvane-sync-")) found.push_back(entry.path().filename());
  return found;
}

class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() {
    fs::create_directories(folder);
    fs::create_directories(mirrorRoot);
  }
  ~MirrorTest() override {
    mirror.reset();
    if (mounted) umount2(mirrorRoot.c_str(), MNT_DETACH);
  }

  // The mirror's root on a file system of its own: tmpfs with `options`, or an
  // image formatted with `format` (a mkfs command line) mounted from a loop device.
  void mountMirror(const std::string& options, const std::vector<std::string>& format = {}) {
    // Our own mount namespace: nothing mounted here is seen by another process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace of our own here: " << strerror(errno);
    fs::create_directories(mirrorRoot);
    if (format.empty()) {
      ASSERT_EQ(mount("tmpfs", mirrorRoot.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
    } else {
      const fs::path image = work / "mirror.img";
      writeFile(image, "");
      ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
      auto command = format;
      command.push_back(image.string());
      auto made = testsupport::run(command.front(), {command.begin() + 1, command.end()});
      ASSERT_EQ(made.status, 0) << made.err;
      // autoclear: the loop device goes with the mount.
      auto mounted = testsupport::run(
          "/usr/bin/mount", {"-o", options.empty() ? "loop" : "loop," + options, image.string(), mirrorRoot.string()});
      if (mounted.status != 0) GTEST_SKIP() << "cannot mount a loop device here: " << mounted.err;
    }
    mounted = true;
  }

  void startMirror() {
    mirror = std::make_unique<Mirror>(
        std::vector<std::string>{folder.string()}, mirrorRoot.string(),
        [this](const std::string& path, std::optional<Status> status, const mirvanesync::Trouble*) {
          statuses[path] = status;
          ++reports;
        });
  }
  std::string badge(const fs::path& path) {
    auto it = statuses.find(path.string());
    if (it == statuses.end()) return "none";
    return it->second ? mirvanesync::badgeIdentifier(*it->second) : "gone";
  }
  fs::path copyOf(const fs::path& path) const { return mirrorRoot / path.relative_path(); }
  // One record, as the worker hands a pull's records over: the mirror says SYNCING
  // of every path it affects, then makes the copies.
  void record(int action, const fs::path& path, const fs::path& dest = {}) {
    const std::string from = path.string(), to = dest.string();
    const mirvanetools::PulledRecord pulled{action, from, to};
    mirror->applyRecords({&pulled, 1});
  }
  // Whether `when` is due within `bound` from now.
  static bool dueWithin(std::optional<Mirror::Clock::time_point> when, std::chrono::milliseconds bound) {
    return when && *when <= Mirror::Clock::now() + bound;
  }

  TempDir work;
  fs::path folder = work / "Sync", mirrorRoot = work / "Mirror";
  bool mounted = false;
  std::unique_ptr<Mirror> mirror;
  std::map<std::string, std::optional<Status>> statuses;
  unsigned long reports = 0;
};

TEST_F(MirrorTest, AWriteThroughAnyNameOfALinkedFileReachesTheCopiesOfAllItsNames) {
  // How the names came to be known differs: each must end the same.
  struct Case {
    const char* what;
    std::function<void()> link;        // makes `b` (and more) a name of `a`, with its records
    std::vector<const char*> written;  // the names written through, in turn
  };
  auto linkedAfterTheComparison = [this] {
    mirror->scanAll();
    fs::create_hard_link(folder / "a", folder / "b");
    record(1, folder / "b");
  };
  const Case cases[] = {
      {"linked before the comparison",
       [this] {
         fs::create_hard_link(folder / "a", folder / "b");
         mirror->scanAll();
       },
       {"a", "b"}},
      {"linked after it, the new name reported", linkedAfterTheComparison, {"a", "b"}},
      // Only the new name is known when it is written: the other is sought.
      {"linked after it, written through the new name", linkedAfterTheComparison, {"b", "a", "b"}},
      {"in another folder, then renamed",
       [this] {
         fs::create_directory(folder / "d");
         mirror->scanAll();
         fs::create_hard_link(folder / "a", folder / "d/x");
         record(1, folder / "d/x");
         fs::rename(folder / "d/x", folder / "b");
         record(4, folder / "d/x", folder / "b");
       },
       {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove_all(mirrorRoot);
    fs::create_directories(folder);
    fs::create_directories(mirrorRoot);
    statuses.clear();
    writeFile(folder / "a", "one");
    startMirror();
    c.link();
    ASSERT_EQ(readFile(copyOf(folder / "b")), "one");
    for (std::size_t turn = 0; turn < c.written.size(); ++turn) {
      const char* written = c.written[turn];
      SCOPED_TRACE(written);
      const std::string text = fmt::format("written through {} ({})", written, turn);
      writeFile(folder / written, text);
      // Both names show SYNCING first, once both are known.
      if (turn > 0) EXPECT_EQ(mirror->affectedPaths(3, (folder / written).string(), "").size(), 2u);
      record(3, folder / written);
      EXPECT_EQ(readFile(copyOf(folder / "a")), text);
      EXPECT_EQ(readFile(copyOf(folder / "b")), text);
      EXPECT_EQ(badge(folder / "a"), "SYNCED");
      EXPECT_EQ(badge(folder / "b"), "SYNCED");
    }
    EXPECT_FALSE(fs::exists(copyOf(folder / "d/x")));
  }
}

// What the badges say when they are shown before the copies of a batch (or of Sync
// Now) begin: SYNCING of every name the copies will touch, none of them made yet.
TEST_F(MirrorTest, WhatABatchOrSyncNowWillCopyIsShownSyncingBeforeTheFirstCopy) {
  writeFile(folder / "a", "one");
  writeFile(folder / "b", "one");
  std::vector<std::string> shown;  // at each show: "name badge copy" for a, b, c
  mirror = std::make_unique<Mirror>(
      std::vector<std::string>{folder.string()}, mirrorRoot.string(),
      [this](const std::string& path, std::optional<Status> status, const mirvanesync::Trouble*) {
        statuses[path] = status;
      },
      [&] {
        std::string line;
        for (const char* name : {"a", "b", "c"}) {
          const fs::path copy = copyOf(folder / name);
          line += fmt::format("{} {} {}; ", name, badge(folder / name), fs::exists(copy) ? readFile(copy) : "-");
        }
        shown.push_back(line);
      });
  mirror->scanAll();
  ASSERT_EQ(badge(folder / "a"), "SYNCED");
  shown.clear();

  writeFile(folder / "a", "two");
  writeFile(folder / "c", "new");
  fs::rename(folder / "b", folder / "c2");
  const std::string a = (folder / "a").string(), b = (folder / "b").string(), c2 = (folder / "c2").string(),
                    cc = (folder / "c").string();
  const mirvanetools::PulledRecord batch[] = {{3, a, ""}, {1, cc, ""}, {4, b, c2}, {2, std::nullopt, std::nullopt}};
  mirror->applyRecords(batch);
  EXPECT_EQ(shown, std::vector<std::string>{"a SYNCING one; b SYNCING one; c SYNCING -; "});
  EXPECT_EQ(badge(folder / "c2"), "SYNCED");
  for (const char* name : {"a", "c"}) EXPECT_EQ(badge(folder / name), "SYNCED") << name;
  EXPECT_EQ(readFile(copyOf(folder / "a")), "two");

  shown.clear();
  writeFile(folder / "a", "three");
  mirror->syncNow(a);
  EXPECT_EQ(shown, std::vector<std::string>{"a SYNCING two; b gone -; c SYNCED new; "});
  EXPECT_EQ(readFile(copyOf(folder / "a")), "three");
}

TEST_F(MirrorTest, AChangeOfModeReachesTheCopyByItsRecordAndByTheComparison) {
  struct Case {
    const char* what;
    const char* name;
    bool folder;
    fs::perms before, after;
    bool byRecord;
    mode_t copied;  // the copy's mode after the change
  };
  const Case cases[] = {
      {"file, recorded", "f1", false, fs::perms(0644), fs::perms(0600), true, 0600},
      {"file, compared", "f2", false, fs::perms(0600), fs::perms(0755), false, 0755},
      {"folder, compared", "d1", true, fs::perms(0755), fs::perms(0750), false, 0750},
      // A folder's copy is never writable by others, and always the user's to enter.
      {"folder opened to all", "d2", true, fs::perms(0700), fs::perms(0777), true, 0755},
  };
  startMirror();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder / c.name;
    if (c.folder)
      fs::create_directory(path);
    else
      writeFile(path, "same bytes");
    fs::permissions(path, c.before);
    mirror->scanAll();
    const ino_t copied = inodeOf(copyOf(path));
    fs::permissions(path, c.after);
    if (c.byRecord)
      record(3, path);
    else
      mirror->scanAll();
    EXPECT_EQ(modeOf(copyOf(path)), c.copied);
    EXPECT_EQ(badge(path), "SYNCED");
    // Only the mode differed: the bytes stay where they were.
    EXPECT_EQ(inodeOf(copyOf(path)), copied);
  }
}

TEST_F(MirrorTest, ACopyThatFailsForWantOfSpaceKeepsTheEarlierCopyAndIsTriedAgainUntilSpaceIsBack) {
  mountMirror("size=256k");
  if (IsSkipped() || HasFatalFailure()) return;
  writeFile(folder / "f", "");
  startMirror();
  EXPECT_FALSE(mirror->nextRetry()) << "nothing failed, so nothing waits";
  mirror->scanAll();
  ASSERT_EQ(badge(folder / "f"), "SYNCED");

  const fs::path filler = mirrorRoot / "filler";
  writeFile(filler, std::string(200 * 1024, 'f'));
  const std::string big(100 * 1000, 'x');
  writeFile(folder / "f", big);
  CapturedLog log;
  record(3, folder / "f");
  EXPECT_EQ(badge(folder / "f"), "ERROR");
  EXPECT_EQ(readFile(copyOf(folder / "f")), "") << "the earlier copy stays";
  EXPECT_EQ(temporariesIn(copyOf(folder)), std::vector<std::string>{});
  EXPECT_TRUE(dueWithin(mirror->nextRetry(), std::chrono::seconds(30)));

  // Tries that fail again wait longer each time, never more than 30 s, and the log
  // says it once.
  for (int round = 0; round < 8; ++round) {
    mirror->retryFailed();
    EXPECT_TRUE(dueWithin(mirror->nextRetry(), std::chrono::seconds(30)));
  }
  EXPECT_FALSE(dueWithin(mirror->nextRetry(), std::chrono::seconds(25))) << "the waits grow to their bound";
  record(3, folder / "f");  // a record of the same file meets the same failure
  EXPECT_EQ(countOf(log.text(), "No space left on device"), 1u) << log.text();
  EXPECT_EQ(badge(folder / "f"), "ERROR");
  EXPECT_EQ(temporariesIn(copyOf(folder)), std::vector<std::string>{});

  fs::remove(filler);
  mirror->retryFailed();
  EXPECT_EQ(readFile(copyOf(folder / "f")), big);
  EXPECT_EQ(badge(folder / "f"), "SYNCED");
  EXPECT_FALSE(mirror->nextRetry()) << "nothing waits any more";
  EXPECT_EQ(countOf(log.text(), "after 9 more failed tries"), 1u) << log.text();
}

// A name that goes takes its own failures and those below it, never those of a
// neighbour whose name it begins ("f.txt" and "f with spaces" sort between "f" and
// "f/"): the neighbour's copy is still tried again once space is back.
TEST_F(MirrorTest, AFailedCopyWaitsForItsNextTryWhateverGoesBesideIt) {
  mountMirror("size=256k");
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* name : {"f", "f.txt", "f with spaces"}) writeFile(folder / name, "");
  startMirror();
  mirror->scanAll();
  const fs::path filler = mirrorRoot / "filler";
  writeFile(filler, std::string(200 * 1024, 'f'));
  const std::string big(100 * 1000, 'x');
  CapturedLog log;
  for (const char* name : {"f.txt", "f with spaces"}) {
    writeFile(folder / name, big);
    record(3, folder / name);
    EXPECT_EQ(badge(folder / name), "ERROR") << name;
  }
  fs::remove(folder / "f");
  record(2, folder / "f");
  EXPECT_EQ(badge(folder / "f"), "gone");

  fs::remove(filler);
  mirror->retryFailed();
  for (const char* name : {"f.txt", "f with spaces"}) {
    EXPECT_EQ(badge(folder / name), "SYNCED") << name;
    EXPECT_TRUE(readFile(copyOf(folder / name)) == big) << name;
  }
}

// A file open for writing is not copied, by its record, a comparison or a copy asked
// for, and only while such a file waits is a look planned; once its writer has closed
// it, the look copies it whole, the earlier copy staying until then.
TEST_F(MirrorTest, AFileOpenForWritingKeepsItsEarlierCopyAndIsLookedAtAgainOnlyWhileItWaits) {
  writeFile(folder / "f", "old");
  startMirror();
  mirror->scanAll();
  ASSERT_EQ(badge(folder / "f"), "SYNCED");
  EXPECT_FALSE(mirror->nextWholeCheck());

  CapturedLog log;
  platform::FileDescriptor writer(open((folder / "f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << strerror(errno);
  ASSERT_EQ(write(writer.get(), "new, in part", 12), 12);
  const std::vector<std::pair<const char*, std::function<void()>>> asks = {
      {"its record", [&] { record(3, folder / "f"); }},
      {"a comparison", [&] { mirror->scanAll(); }},
      {"a copy asked for", [&] { mirror->syncNow((folder / "f").string()); }},
      {"the planned look", [&] { mirror->checkUnfinished(); }},
  };
  for (const auto& [what, ask] : asks) {
    SCOPED_TRACE(what);
    ask();
    EXPECT_EQ(badge(folder / "f"), "SYNCING");
    EXPECT_EQ(readFile(copyOf(folder / "f")), "old");
    EXPECT_TRUE(dueWithin(mirror->nextWholeCheck(), std::chrono::seconds(2)));
  }
  EXPECT_EQ(countOf(log.text(), "f is open for writing; it is copied once it is whole"), 1u) << log.text();

  writer.reset();
  mirror->checkUnfinished();
  EXPECT_EQ(readFile(copyOf(folder / "f")), "new, in part");
  EXPECT_EQ(badge(folder / "f"), "SYNCED");
  EXPECT_FALSE(mirror->nextWholeCheck()) << "nothing waits any more";
  EXPECT_EQ(temporariesIn(copyOf(folder)), std::vector<std::string>{});
}

TEST_F(MirrorTest, AFailureThatCannotPassByItselfIsLoggedOnceAndWaitsForAChangeWithoutATimer) {
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  startMirror();
  CapturedLog log;
  for (int comparison = 0; comparison < 3; ++comparison) mirror->scanAll();
  EXPECT_EQ(badge(folder / "pipe"), "ERROR");
  EXPECT_FALSE(mirror->nextRetry());
  EXPECT_EQ(countOf(log.text(), "it is not a file, a folder or a link"), 1u) << log.text();
  // Gone, it is forgotten: one that comes back is logged again.
  fs::remove(folder / "pipe");
  mirror->scanAll();
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  mirror->scanAll();
  EXPECT_EQ(countOf(log.text(), "it is not a file, a folder or a link"), 2u) << log.text();
}

TEST_F(MirrorTest, TemporariesLeftByARunThatWasKilledGoAtTheNextComparison) {
  writeFile(folder / "f", "f");
  fs::create_directory(folder / "d");
  startMirror();
  mirror->scanAll();
  for (const fs::path& in : {copyOf(folder), copyOf(folder / "d")})
    writeFile(in / ".mirvane-sync-99999-7", "half a copy");
  mirror->scanAll();
  EXPECT_EQ(temporariesIn(copyOf(folder)), std::vector<std::string>{});
  EXPECT_EQ(temporariesIn(copyOf(folder / "d")), std::vector<std::string>{});
  EXPECT_EQ(readFile(copyOf(folder / "f")), "f");
}

TEST_F(MirrorTest, AMirrorThatKeepsCoarserTimesIsComparedAtItsStepAndCopiesAreNotMadeAgain) {
  // 128-byte inodes keep whole seconds only.
  mountMirror("", {"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128"});
  if (IsSkipped() || HasFatalFailure()) return;
  writeFile(folder / "f", "fine");
  timespec fine[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder / "f").c_str(), fine, 0), 0);
  startMirror();
  CapturedLog log;
  mirror->scanAll();
  EXPECT_EQ(badge(folder / "f"), "SYNCED");
  EXPECT_EQ(mtimeOf(copyOf(folder / "f")).tv_nsec, 0);
  EXPECT_EQ(countOf(log.text(), "keeps modification times in steps of 1000000000 ns"), 1u) << log.text();
  const ino_t copied = inodeOf(copyOf(folder / "f"));
  mirror->scanAll();
  EXPECT_EQ(inodeOf(copyOf(folder / "f")), copied) << "a copy that matches at the mirror's step is not made again";
  // A change within the same second is still a change of size or of the second.
  writeFile(folder / "f", "changed");
  record(3, folder / "f");
  EXPECT_EQ(readFile(copyOf(folder / "f")), "changed");
}

// Another user may put a link to a file only we can read into a folder they may
// write in: there, files with several links are not copied. Root is trusted; the
// other user is 65534.
TEST_F(MirrorTest, AFileWithSeveralLinksIsNotCopiedFromAFolderAnotherUserMayWriteIn) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<gid_t> group;
    const char* acl;  // an access ACL in its text form, or null
    std::optional<uid_t> owner;
    bool linked;
    const char* reason;  // in the log line; null: copied
  };
  const Case cases[] = {
      {"own", 0755, {}, nullptr, {}, true, nullptr},
      {"open", 0777, {}, nullptr, {}, true, "anyone may write in it"},
      {"sticky", 01777, {}, nullptr, {}, true, "anyone may write in it"},
      {"open-but-one-link", 0777, {}, nullptr, {}, false, nullptr},
      // A private group (umask 002): no one else is in it.
      {"private-group", 0775, 0, nullptr, {}, true, nullptr},
      {"shared-group", 0775, kOther, nullptr, {}, true, "its group 65534 may write in it and has other members"},
      {"group-not-writing", 0755, kOther, nullptr, {}, true, nullptr},
      {"acl-user",
       0755,
       {},
       "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
       {},
       true,
       "an ACL entry lets user 65534 write in it"},
      {"acl-group",
       0755,
       {},
       "u::rwx,g::r-x,o::r-x,g:65534:rwx,m::rwx",
       {},
       true,
       "by an ACL entry, the group 65534 may write in it"},
      {"acl-masked", 0755, {}, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x", {}, true, nullptr},
      {"others-folder", 0755, {}, nullptr, kOther, true, "it belongs to user 65534"},
  };
  startMirror();
  for (const auto& c : cases) {
    const fs::path at = folder / c.name;
    fs::create_directory(at);
    if (c.group) ASSERT_EQ(chown(at.c_str(), -1, *c.group), 0);
    if (c.owner) ASSERT_EQ(chown(at.c_str(), *c.owner, -1), 0);
    ASSERT_EQ(chmod(at.c_str(), c.mode), 0);
    if (c.acl) {
      acl_t acl = acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      int set = acl_set_file(at.c_str(), ACL_TYPE_ACCESS, acl);
      acl_free(acl);
      if (set != 0) GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
    }
    writeFile(at / "f", "private");
    if (c.linked) fs::create_hard_link(at / "f", at / "g");
  }
  // Deeper down, a folder of our own in one that is open.
  fs::create_directories(folder / "open/mine");
  writeFile(folder / "open/mine/f", "private");
  fs::create_hard_link(folder / "open/mine/f", folder / "open/mine/g");

  CapturedLog log;
  for (int comparison = 0; comparison < 2; ++comparison) mirror->scanAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = folder / c.name;
    EXPECT_EQ(badge(at / "f"), c.reason ? "ERROR" : "SYNCED");
    EXPECT_EQ(fs::exists(copyOf(at / "f")), c.reason == nullptr);
    if (c.reason) {
      EXPECT_EQ(countOf(log.text(), "Cannot copy " + (at / "f").string() + ": it has 2 links"), 1u) << log.text();
      EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    }
  }
  EXPECT_EQ(badge(folder / "open/mine/g"), "ERROR");
  EXPECT_NE(log.text().find("the folder " + (folder / "open").string() + " is open to another user"), std::string::npos)
      << log.text();
  // Closed again, the folder's files are copied at the next look.
  ASSERT_EQ(chmod((folder / "open").c_str(), 0755), 0);
  mirror->scanAll();
  EXPECT_EQ(badge(folder / "open/g"), "SYNCED");
  EXPECT_EQ(readFile(copyOf(folder / "open/mine/g")), "private");
}

// ---- the watch for names that are not text ----

TEST(NameWatchBound, AQuarterOfTheUsersWatchesAndNeverMoreThanTheCeiling) {
  struct Case {
    long maxUserWatches;
    std::size_t bound;
  };
  const Case cases[] = {
      {8192, 2048},      // the kernel's least default: the other programs keep three quarters
      {65536, 16384},    // a quarter is the ceiling
      {1048576, 16384},  // a large limit is not ours to take
      {10, 2},           // a tiny one, still a quarter
      {0, 2048},         // unreadable: taken as the least default
      {-1, 2048},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mirvanesync::NameWatch::watchBound(c.maxUserWatches), c.bound) << c.maxUserWatches;
}

// The inotify watches this process holds, as the kernel lists them.
std::size_t watchesHeld() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return count;
}

// A name made before its folder's watch is in place raises no event: the watch
// finds it as it lists the folder, in a synced folder and in one that comes later.
TEST(NameWatchTest, NamesThereBeforeTheWatchAreNoticedAsItBegins) {
  TempDir work;
  const fs::path synced = work / "Sync", incoming = work / "Incoming";
  fs::create_directories(synced / "sub");
  fs::create_directories(incoming);
  writeFile(synced / "sub" / "\xff", "");
  writeFile(incoming / "\xfe", "");
  std::mutex lock;
  std::set<std::string> noticed;
  mirvanesync::NameWatch watch([&](const std::string& folder) {
    std::lock_guard guard(lock);
    noticed.insert(folder);
  });
  watch.setFolders({synced.string()});
  ASSERT_TRUE(testsupport::waitFor([&] {
    std::lock_guard guard(lock);
    return noticed.count((synced / "sub").string()) == 1;
  }));
  fs::rename(incoming, synced / "incoming");
  EXPECT_TRUE(testsupport::waitFor([&] {
    std::lock_guard guard(lock);
    return noticed.count((synced / "incoming").string()) == 1;
  }));
  std::lock_guard guard(lock);
  EXPECT_EQ(noticed.size(), 2u);
}

TEST(NameWatchTest, WatchesNoMoreFoldersThanItsBoundAndGivesBackThoseThatLeaveTheTree) {
  TempDir work;
  const fs::path synced = work / "Sync", outside = work / "Elsewhere";
  for (const char* folder : {"a/deep", "b", "c", "d", "e"}) fs::create_directories(synced / folder);
  fs::create_directories(outside);
  std::mutex lock;
  std::vector<std::string> noticed;
  CapturedLog log;
  {
    mirvanesync::NameWatch watch(
        [&](const std::string& folder) {
          std::lock_guard guard(lock);
          noticed.push_back(folder);
        },
        4);
    watch.setFolders({synced.string()});
    // The line comes when a fifth folder is met.
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(log.text(), "More than 4 folders to watch") == 1; }))
        << log.text();
    EXPECT_EQ(watchesHeld(), 4u);

    // Two folders leave the tree (one with a folder below it); their watches go,
    // whichever they were.
    for (const char* name : {"a", "b", "c", "d", "e"})
      if (fs::exists(synced / name)) fs::rename(synced / name, outside / name);
    ASSERT_TRUE(testsupport::waitFor([] { return watchesHeld() == 1; })) << watchesHeld();
    // Freed, they serve a folder that comes.
    fs::create_directory(synced / "new");
    EXPECT_TRUE(testsupport::waitFor([] { return watchesHeld() == 2; })) << watchesHeld();
    // Names in a folder that left are no concern of ours (the notice of one would
    // come first); those in one that came are.
    for (const char* name : {"a", "b", "c", "d", "e"}) writeFile(outside / name / "\xff", "");
    writeFile(synced / "new" / "\xfe", "");
    ASSERT_TRUE(testsupport::waitFor([&] {
      std::lock_guard guard(lock);
      return !noticed.empty();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(noticed, std::vector<std::string>{(synced / "new").string()});
  }
  EXPECT_EQ(watchesHeld(), 0u);
}

}  // namespace

// Where no lease can tell, a file counts as whole once it has been left alone for the
// quiet time: by its change time, or by two looks that far apart that agree.
TEST(LeftAlone, ByItsChangeTimeOrByTwoLooksThatAgree) {
  using std::chrono::milliseconds;
  const auto steady = std::chrono::steady_clock::now();
  const auto clock = std::chrono::system_clock::now();
  // A look at `at` ms from now of a file of `size` bytes last changed `changedAgo` ms before it.
  auto look = [&](long at, off_t size, long changedAgo, long modifiedSec = 100) {
    mirvanesync::FileLook seen;
    seen.size = size;
    seen.modified = {modifiedSec, 0};
    const auto changed = clock + milliseconds(at) - milliseconds(changedAgo);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch()).count();
    seen.changed = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    seen.seen = steady + milliseconds(at);
    seen.seenClock = clock + milliseconds(at);
    return seen;
  };
  struct Case {
    const char* what;
    std::optional<mirvanesync::FileLook> earlier;
    mirvanesync::FileLook now;
    bool whole;
  };
  const Case cases[] = {
      {"changed long ago, first look", std::nullopt, look(0, 10, 60000), true},
      {"changed just now, first look", std::nullopt, look(0, 10, 100), false},
      {"changed a moment short of the quiet time", std::nullopt, look(0, 10, 1900), false},
      // A server's clock ahead of ours (the change an hour ahead): only the looks can tell.
      {"changed ahead of the clock, first look", std::nullopt, look(0, 10, -3600000), false},
      {"two agreeing looks the quiet time apart", look(0, 10, -3600000), look(2000, 10, -3598000), true},
      {"two agreeing looks too close together", look(0, 10, -3600000), look(1000, 10, -3599000), false},
      {"grown between the looks", look(0, 10, -3600000), look(2500, 20, -3597500), false},
      {"modified between the looks", look(0, 10, -3600000, 100), look(2500, 10, -3597500, 101), false},
      {"changed again between the looks", look(0, 10, -3600000), look(2500, 10, -3600000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mirvanesync::leftAlone(c.earlier ? &*c.earlier : nullptr, c.now), c.whole);
  }
}
