// The real event device on fanotify, in-process (as root), against real
// file-system changes made by a child process.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "EventDevice.h"
#include "KernelRecords.h"
#include "ReplayDevice.h"
#include "TestSupport.h"
#include "platform/fsevents/fsevents.h"
#include "platform/linux/fanotify/FanotifyDevice.h"
#include "platform/linux/fanotify/Translator.h"

using testsupport::Clone;
using testsupport::describe;
using testsupport::inChild;
using testsupport::kDaemonSelection;
using testsupport::KernelRecordView;
using testsupport::kReadSize;
using testsupport::must;
using testsupport::openAndClone;
using testsupport::readOnce;
using testsupport::ReplayDevice;
using testsupport::ScopedRoot;
using testsupport::Selection;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::waitUntilBlocked;
using testsupport::writeFileOrExit;

namespace {

// Runs the event device against actual disk changes and checks the records read back through a
// Clone. Most tests open a clone first, then have a child process change files under base_, then
// read until the wanted records are in; the clone comes first because only changes made after it
// are its to report. The changes go through a child because the device leaves out those of its own
// process. The fixture's temporary folder keeps each test's paths apart, and the count of active
// devices, shared by the whole process, has to be back at zero before the next test starts.
class RealEventDevice : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which
    // then finds no device to wait for.
    if (geteuid() != 0) GTEST_SKIP() << "the real device needs root";
  }
  void TearDown() override {
    // Every device lets go of its fanotify group once its reader's end is closed.
    EXPECT_TRUE(waitFor([] { return platform::fanotify::activeDevices() == 0; }));
  }
  // EXPECT is used because ASSERT needs a function returning void, so after a failed open the test
  // goes on with a Clone around a negative descriptor.
  std::unique_ptr<Clone> cloneDevice(Selection selection = kDaemonSelection) {
    int fd = openAndClone(selection);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return std::make_unique<Clone>(fd, base_ + "/");
  }

  // The order of these three members matters: scoped_ and base_ are both initialised from folder_.
  TempDir folder_;  // empty: no replay device under it
  ScopedRoot scoped_{folder_.path()};
  // Made canonical because the expected paths are compared as exact strings; a symlink in the
  // temporary directory's path would otherwise make them differ from the resolved ones.
  std::string base_ = std::filesystem::canonical(folder_.path()).string();
};

TEST_F(RealEventDevice, FilesAndFoldersMapToKernelRecords) {
  auto clone = cloneDevice();
  std::string d = base_ + "/d", e = base_ + "/e";
  inChild([&] {
    must(mkdir(d.c_str(), 0755) == 0);
    writeFileOrExit(d + "/f", "hello");
    must(chmod((d + "/f").c_str(), 0600) == 0);
    must(rename((d + "/f").c_str(), (d + "/g").c_str()) == 0);
    must(rename(d.c_str(), e.c_str()) == 0);
    writeFileOrExit(e + "/k", "");
    must(unlink((e + "/g").c_str()) == 0);
    must(rmdir(base_.c_str()) != 0);  // not empty: no change
  });
  // Each record is expected under the path that was valid at the time of its change. The file made
  // as d/f is renamed to d/g, then d becomes e, so its deletion is looked for as e/g.
  std::vector<KernelRecordView> expected{
      {FSE_CREATE_DIR, 0, {d}},          {FSE_CREATE_FILE, 0, {d + "/f"}},      {FSE_CONTENT_MODIFIED, 0, {d + "/f"}},
      {FSE_STAT_CHANGED, 0, {d + "/f"}}, {FSE_RENAME, 0, {d + "/f", d + "/g"}}, {FSE_RENAME, 0, {d, e}},
      {FSE_CREATE_FILE, 0, {e + "/k"}},  {FSE_DELETE, 0, {e + "/g"}},
  };
  // The condition looks at what has been gathered so far and asks only that each wanted record is
  // somewhere in it; neither order nor extra records matter here.
  EXPECT_TRUE(clone->readUntil([&](const auto& records) {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const KernelRecordView& wanted) { return Clone::contains(records, wanted); });
  })) << describe(clone->records());
  for (const auto& record : clone->records()) EXPECT_NE(record.pid, getpid());
}

TEST_F(RealEventDevice, ChangesInsideAFolderRemovedRightAfterGetRealPaths) {
  // "pre" is made by this process, whose own changes the device leaves out: the
  // device first hears of it when the child works inside it.
  std::string pre = base_ + "/pre", gone = base_ + "/gone";
  ASSERT_EQ(mkdir(pre.c_str(), 0755), 0);
  auto clone = cloneDevice();
  inChild([&] {
    writeFileOrExit(pre + "/x", "1");
    must(unlink((pre + "/x").c_str()) == 0);
    must(rmdir(pre.c_str()) == 0);
    must(mkdir(gone.c_str(), 0755) == 0);
    must(mkdir((gone + "/sub").c_str(), 0755) == 0);
    writeFileOrExit(gone + "/sub/deep", "2");
    must(unlink((gone + "/sub/deep").c_str()) == 0);
    must(rmdir((gone + "/sub").c_str()) == 0);
    must(rmdir(gone.c_str()) == 0);
  });
  // This list checks that the paths are right, not their sequence. Nothing named here is left on
  // disk once the child is done, so a path looked up too late could not be found there.
  std::vector<KernelRecordView> expected{
      {FSE_CREATE_FILE, 0, {pre + "/x"}},
      {FSE_DELETE, 0, {pre + "/x"}},
      {FSE_DELETE, 0, {pre}},
      {FSE_CREATE_DIR, 0, {gone}},
      {FSE_CREATE_DIR, 0, {gone + "/sub"}},
      {FSE_CREATE_FILE, 0, {gone + "/sub/deep"}},
      {FSE_CONTENT_MODIFIED, 0, {gone + "/sub/deep"}},
      {FSE_DELETE, 0, {gone + "/sub/deep"}},
      {FSE_DELETE, 0, {gone + "/sub"}},
      {FSE_DELETE, 0, {gone}},
  };
  EXPECT_TRUE(clone->readUntil([&](const auto& records) {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const KernelRecordView& wanted) { return Clone::contains(records, wanted); });
  })) << describe(clone->records());
}

// A folder the device has never seen, filled and removed at once: what waits for its
// first resolution keeps its order with what depends on it.
TEST_F(RealEventDevice, AFolderNewToTheDeviceFilledAndRemovedGivesItsCreationsBeforeItsDeletions) {
  std::string p = base_ + "/P", d = p + "/D", x = d + "/x";
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);  // by this process: the device first hears of P below
  auto clone = cloneDevice();
  inChild([&] {
    must(mkdir(d.c_str(), 0755) == 0);
    writeFileOrExit(x, "");
    must(unlink(x.c_str()) == 0);
    must(rmdir(d.c_str()) == 0);
    must(rmdir(p.c_str()) == 0);
  });
  const std::vector<KernelRecordView> inOrder{{FSE_CREATE_DIR, 0, {d}},
                                              {FSE_CREATE_FILE, 0, {x}},
                                              {FSE_DELETE, 0, {x}},
                                              {FSE_DELETE, 0, {d}},
                                              {FSE_DELETE, 0, {p}}};
  // The removal of P is the child's last change, so once it is seen the earlier records should be
  // in too. An ASSERT, since the search below makes no sense without it.
  ASSERT_TRUE(clone->readUntilSeen({FSE_DELETE, 0, {p}})) << describe(clone->records());
  const auto& records = clone->records();
  // Finds the first record with the wanted type and paths, leaving the pid out of the comparison.
  // The iterators stay valid because nothing more is read from the clone afterwards.
  auto at = [&](const KernelRecordView& wanted) {
    return std::find_if(records.begin(), records.end(), [&](const KernelRecordView& record) {
      return record.type == wanted.type && record.paths == wanted.paths;
    });
  };
  // Comparing each record with the one before it is enough to prove the whole order, and lets
  // unrelated records stand in between. The check against end() comes first, so a missing record
  // is reported as missing rather than as out of order.
  for (std::size_t i = 0; i < inOrder.size(); ++i) {
    ASSERT_NE(at(inOrder[i]), records.end()) << describe(records);
    if (i > 0) EXPECT_LT(at(inOrder[i - 1]), at(inOrder[i])) << describe(records);
  }
}

TEST_F(RealEventDevice, AnExchangeIsOneRecordWithBothPaths) {
  std::string x = base_ + "/x", y = base_ + "/y";
  auto clone = cloneDevice();
  inChild([&] {
    writeFileOrExit(x, "file");
    must(mkdir(y.c_str(), 0755) == 0);
    // RENAME_EXCHANGE needs both names to exist, which is why the file and the folder are made
    // first. Giving them different kinds lets the next write prove the swap, as x/inside can only
    // be created if x is now the folder.
    must(renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0);
    writeFileOrExit(x + "/inside", "");  // x is the folder now
  });
  // This file is made after the exchange, so by the time its record is in, a wrong plain rename
  // should have shown up as well. That gives the negative check below its weight.
  EXPECT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {x + "/inside"}})) << describe(clone->records());
  EXPECT_TRUE(Clone::contains(clone->records(), {FSE_EXCHANGE, 0, {x, y}})) << describe(clone->records());
  EXPECT_FALSE(Clone::contains(clone->records(), {FSE_RENAME, 0, {x, y}})) << describe(clone->records());
}

// The directory cache kept small, so that directories are evicted and resolved
// again between their changes: every record still names the path the disk had.
TEST_F(RealEventDevice, FolderPathsStayExactUnderRenamesMovesExchangesAndRemovalsWhateverTheCacheHolds) {
  // With a limit of 1, work in one folder pushes out another; 3 keeps some of them but not all
  // those used below; the last round runs at the normal limit.
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}, platform::fanotify::kDirectoryCacheLimit}) {
    SCOPED_TRACE("cache limit " + std::to_string(limit));
    // Set before the clone is opened and put back straight after, before the child changes
    // anything, so a later failure cannot leave the small limit behind for other tests.
    platform::fanotify::setDirectoryCacheLimit(limit);
    // A top folder for each limit, such as c1 and c3, keeps the records of one round from
    // satisfying the expectations of another.
    std::string top = base_ + "/c" + std::to_string(limit);
    auto clone = cloneDevice();
    platform::fanotify::setDirectoryCacheLimit(platform::fanotify::kDirectoryCacheLimit);
    auto at = [&](const std::string& relative) { return top + "/" + relative; };
    inChild([&] {
      must(mkdir(top.c_str(), 0755) == 0);
      for (const char* d : {"a", "b", "c", "d", "e", "f", "f/sub"}) must(mkdir(at(d).c_str(), 0755) == 0);
      for (const char* d : {"a", "b", "c", "d", "e", "f/sub"}) writeFileOrExit(at(d) + "/1", "");
      must(rename(at("a").c_str(), at("a2").c_str()) == 0);  // renamed in place
      writeFileOrExit(at("a2/2"), "");
      must(rename(at("b").c_str(), at("c/b").c_str()) == 0);  // moved into another
      writeFileOrExit(at("c/b/2"), "");
      writeFileOrExit(at("c/2"), "");
      must(renameat2(AT_FDCWD, at("d").c_str(), AT_FDCWD, at("e").c_str(), RENAME_EXCHANGE) == 0);
      writeFileOrExit(at("d/2"), "");                       // the old e
      writeFileOrExit(at("e/2"), "");                       // the old d
      must(rename(at("f").c_str(), at("g").c_str()) == 0);  // a cached folder below moves along
      writeFileOrExit(at("g/sub/2"), "");
      // Both folders have to be emptied from the inside out, since rmdir refuses a folder that
      // still has entries: first the files, then c/b, then c.
      must(unlink(at("c/1").c_str()) == 0);
      must(unlink(at("c/2").c_str()) == 0);
      must(unlink(at("c/b/1").c_str()) == 0);
      must(unlink(at("c/b/2").c_str()) == 0);
      must(rmdir(at("c/b").c_str()) == 0);
      must(rmdir(at("c").c_str()) == 0);
      must(mkdir(at("c").c_str(), 0755) == 0);  // a new folder by the removed one's name
      writeFileOrExit(at("c/3"), "");
      writeFileOrExit(at("a2/3"), "");
    });
    std::vector<KernelRecordView> expected{
        {FSE_CREATE_FILE, 0, {at("a/1")}},
        {FSE_CREATE_FILE, 0, {at("f/sub/1")}},
        {FSE_RENAME, 0, {at("a"), at("a2")}},
        {FSE_CREATE_FILE, 0, {at("a2/2")}},
        {FSE_RENAME, 0, {at("b"), at("c/b")}},
        {FSE_CREATE_FILE, 0, {at("c/b/2")}},
        {FSE_CREATE_FILE, 0, {at("c/2")}},
        {FSE_EXCHANGE, 0, {at("d"), at("e")}},
        {FSE_CREATE_FILE, 0, {at("d/2")}},
        {FSE_CREATE_FILE, 0, {at("e/2")}},
        {FSE_RENAME, 0, {at("f"), at("g")}},
        {FSE_CREATE_FILE, 0, {at("g/sub/2")}},
        {FSE_DELETE, 0, {at("c/b/2")}},
        {FSE_DELETE, 0, {at("c/b")}},
        {FSE_DELETE, 0, {at("c")}},
        {FSE_CREATE_DIR, 0, {at("c")}},
        {FSE_CREATE_FILE, 0, {at("c/3")}},
        {FSE_CREATE_FILE, 0, {at("a2/3")}},
    };
    EXPECT_TRUE(clone->readUntil([&](const auto& records) {
      return std::all_of(expected.begin(), expected.end(),
                         [&](const KernelRecordView& wanted) { return Clone::contains(records, wanted); });
    })) << describe(clone->records());
    // Nothing was reported under a path the disk never had at the time.
    const std::vector<std::string> never{at("b/2"), at("a/2"), at("f/sub/2"), at("a/3"), at("c/b/3")};
    // A stale path would show up here. The file 2 is written after a became a2, so a/2 could only
    // come from the old name, and c/b/3 only from confusing the new c with a removed folder. Both
    // paths of a rename or exchange are checked.
    for (const auto& record : clone->records())
      for (const auto& path : record.paths)
        EXPECT_EQ(std::find(never.begin(), never.end(), path), never.end()) << describe(clone->records());
  }
}

TEST_F(RealEventDevice, ContentChangesWithoutACloseAreReported) {
  std::string t = base_ + "/t", kept = base_ + "/kept";
  auto clone = cloneDevice();
  // Counts content changes for exactly this one path, so that the steps below can tell a first
  // report from a second.
  auto modifiedCount = [](const std::vector<KernelRecordView>& records, const std::string& path) {
    return std::count_if(records.begin(), records.end(), [&](const KernelRecordView& r) {
      return r.type == uint32_t(FSE_CONTENT_MODIFIED) && r.paths == std::vector<std::string>{path};
    });
  };
  inChild([&] { writeFileOrExit(t, "12345"); });
  // Waiting for exactly one report sets the baseline; the second one awaited below can then only
  // come from the truncate.
  ASSERT_TRUE(clone->readUntil([&](const auto& records) { return modifiedCount(records, t) == 1; }))
      << describe(clone->records());
  inChild([&] { must(truncate(t.c_str(), 2) == 0); });  // by path: no writer, no close
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return modifiedCount(records, t) == 2; }))
      << describe(clone->records());

  // A writer that keeps its file open: reported while it writes, and again at its close.
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The writer must drop its own copy of the write end, or its read would never see the end of
    // the pipe when the parent closes the other copy.
    close(release[1]);
    int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) _exit(10);
    char byte;
    if (read(release[0], &byte, 1) < 0) _exit(11);
    _exit(close(fd) == 0 ? 0 : 12);
  }
  close(release[0]);
  // The writer is still blocked on the pipe with its file open, so this report cannot come from a
  // close. EXPECT rather than ASSERT lets a failing test go on to release and reap the writer.
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return modifiedCount(records, kept) == 1; }))
      << describe(clone->records());
  // Closing the last write end makes the writer's read return 0, after which it closes its file
  // and exits.
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return modifiedCount(records, kept) == 2; }))
      << describe(clone->records());
}

TEST_F(RealEventDevice, IgnoredTypesAreNotDelivered) {
  Selection noCreates = kDaemonSelection;
  noCreates[FSE_CREATE_FILE] = noCreates[FSE_CREATE_DIR] = FSE_IGNORE;
  auto clone = cloneDevice(noCreates);
  std::string d = base_ + "/d";
  inChild([&] {
    must(mkdir(d.c_str(), 0755) == 0);
    writeFileOrExit(d + "/f", "x");
    must(unlink((d + "/f").c_str()) == 0);
    must(rmdir(d.c_str()) == 0);
  });
  // Removing d is the last change, so records of the earlier creations would have arrived by now
  // if they were delivered at all. Waiting for it makes the absence check below meaningful.
  EXPECT_TRUE(clone->readUntilSeen({FSE_DELETE, 0, {d}})) << describe(clone->records());
  EXPECT_TRUE(Clone::contains(clone->records(), {FSE_DELETE, 0, {d + "/f"}}));
  for (const auto& record : clone->records()) {
    EXPECT_NE(record.type, uint32_t(FSE_CREATE_FILE));
    EXPECT_NE(record.type, uint32_t(FSE_CREATE_DIR));
  }
}

TEST_F(RealEventDevice, ManyChangesArriveAsWholeRecordsWithinOneReadEach) {
  auto clone = cloneDevice();
  // Each path is over 180 bytes, so 1500 of them come to more than 270,000 bytes of names, while
  // each single name stays below the 255 bytes Linux allows.
  constexpr int kFiles = 1500;
  std::string prefix = base_ + "/" + std::string(180, 'n') + "-";
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(prefix + std::to_string(i));
  // The reader lags behind: the device has to pack and split its messages.
  inChild([&] {
    for (const auto& name : names) writeFileOrExit(name, "");
  });
  EXPECT_TRUE(clone->readUntil([&](const auto& records) {
    return std::count_if(records.begin(), records.end(),
                         [](const KernelRecordView& r) { return r.type == uint32_t(FSE_CREATE_FILE); }) >= kFiles;
  })) << clone->records().size();
  // A message larger than the read buffer could not reach the reader whole in one read.
  EXPECT_LE(clone->largestMessage(), kReadSize);
  RecordProperty("largestMessage", std::to_string(clone->largestMessage()));
}

TEST_F(RealEventDevice, ShutdownWakesABlockedReadAndEndsTheDevice) {
  auto clone = cloneDevice();
  // Starts at -2, which a read never returns, so the 0 checked at the end must have been stored by
  // the reader thread.
  std::atomic<ssize_t> last{-2};
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = gettid();
    std::string buffer(kReadSize, '\0');
    ssize_t got;
    // Other programs' changes may arrive first; the read that matters is the one shutdown wakes.
    do got = platform::fsevents_read(clone->fd(), buffer.data(), buffer.size());
    while (got > 0);
    last = got;
  });
  ASSERT_TRUE(waitFor([&] { return tid.load() != 0; }));
  // The reader has to be asleep in its read before the shutdown; otherwise the test would only
  // show that a read begun after it returns 0.
  EXPECT_TRUE(waitUntilBlocked(tid));
  ASSERT_EQ(shutdown(clone->fd(), SHUT_RDWR), 0);
  reader.join();
  EXPECT_EQ(last.load(), 0);
  // The clone still holds its descriptor here, so it is the shutdown, not a close, that ends the
  // device.
  EXPECT_TRUE(waitFor([] { return platform::fanotify::activeDevices() == 0; }));
}

TEST_F(RealEventDevice, ClosingTheCloneEndsTheDevice) {
  auto first = cloneDevice();
  auto second = cloneDevice();
  // Each open has a device of its own, already counted when the open returns. The exact 2 relies
  // on earlier tests having waited for zero in TearDown.
  EXPECT_EQ(platform::fanotify::activeDevices(), 2);
  first->closeNow();
  second->closeNow();
  EXPECT_TRUE(waitFor([] { return platform::fanotify::activeDevices() == 0; }));
}

TEST_F(RealEventDevice, OpeningWithoutRootFailsLikeTheRealDevice) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // Root is given up in a child because setuid called by root cannot be undone, and the later
  // tests in this process still need it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    int error = 0;
    // Groups go before the user id, since after setuid the process may no longer change them. The
    // report is -1 if dropping root failed, 0 if the open succeeded, and otherwise the open's
    // errno, so neither of the first two can pass for a refusal.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      error = -1;
    } else if (int fd = platform::fsevents_open(O_RDONLY); fd >= 0) {
      error = 0;
    } else {
      error = errno;
    }
    if (write(report[1], &error, sizeof error) != sizeof error) _exit(2);
    _exit(0);
  }
  // Without this close, a child that died before writing would leave the read below waiting
  // forever; with it the read returns 0 and the assertion fails.
  close(report[1]);
  int error = -2;
  ASSERT_EQ(read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(error == EPERM || error == EACCES) << error << " " << std::strerror(error);
}

}  // namespace
