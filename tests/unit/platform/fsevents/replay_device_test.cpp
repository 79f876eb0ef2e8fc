// The replay device against its test server, in-process: what a clone sends and
// what each read delivers.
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

using testsupport::kDaemonSelection;
using testsupport::KernelRecordView;
using testsupport::kReadSize;
using testsupport::openAndClone;
using testsupport::readOnce;
using testsupport::ReplayDevice;
using testsupport::ScopedRoot;
using testsupport::Selection;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::waitUntilBlocked;

namespace {

// Points the event-device calls at a temporary root where a replay device plays the other end,
// then drives them as a client would. The order matters: the root is set, the device started, and
// then a client opens and clones. From there the test thread sends messages, breaks the handshake
// or shuts the clone down, and looks at what the reads and errno report. The device records the
// clone request, so a test can also tell whether a failure came before or after something was
// sent.
TEST(ReplayEventDevice, CloneSendsTheSelectionAndReadsDeliverEachMessage) {
  TempDir root;
  ScopedRoot scoped(root.path());
  ReplayDevice device(root.path());
  int clone = openAndClone();
  ASSERT_GE(clone, 0) << std::strerror(errno);
  ASSERT_TRUE(device.waitForClone());
  // Seventeen bytes: nine selection bytes, then two little-endian 32-bit numbers, 9 (how many
  // selection bytes there are) and 4096 (0x1000). The length is passed explicitly because the
  // literal holds zero bytes and would otherwise end after the sixth.
  EXPECT_EQ(device.cloneRequest(), std::string("\x01\x01\x01\x01\x01\x01\x00\x01\x00"
                                               "\x09\x00\x00\x00"
                                               "\x00\x10\x00\x00",
                                               17));

  testsupport::KernelBuffer first;
  first.record(FSE_CREATE_FILE, 12, {"/a/b"}).record(FSE_RENAME, 12, {"/a/b", "/a/c"});
  std::string full(kReadSize, 'x');  // a read's worth: delivered whole, not split
  // All three messages are queued before the first read, so each read must keep to one message;
  // joined bytes would make the first comparison fail.
  ASSERT_TRUE(device.send(first.bytes()));
  ASSERT_TRUE(device.send(full));
  ASSERT_TRUE(device.send("\x01"));
  EXPECT_EQ(readOnce(clone, std::chrono::seconds(10)), first.bytes());
  EXPECT_EQ(readOnce(clone, std::chrono::seconds(10)), full);
  EXPECT_EQ(readOnce(clone, std::chrono::seconds(10)), "\x01");
  device.close();
  EXPECT_EQ(readOnce(clone, std::chrono::seconds(10)), "");
  close(clone);
}

TEST(ReplayEventDevice, RefusedOrBrokenClonesFailWithTheirErrno) {
  // The options give, in order, the number to answer with, raw bytes to send in its place, and
  // whether to hang up. The raw answers are all zero bytes, so their length alone makes them
  // wrong.
  struct Case {
    const char* what;
    ReplayDevice::Options options;
    int expectedErrno;
  } cases[] = {
      {"refused: not permitted", {EPERM, std::nullopt, false}, EPERM},
      {"refused: no memory", {ENOMEM, std::nullopt, false}, ENOMEM},
      {"negative answer", {-5, std::nullopt, false}, EIO},
      {"short answer", {0, std::string("\x00\x00", 2), false}, EIO},
      {"long answer", {0, std::string(8, '\0'), false}, EIO},
      {"empty answer", {0, std::string(), false}, EIO},
      {"hang-up instead of an answer", {0, std::nullopt, true}, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ScopedRoot scoped(root.path());
    ReplayDevice device(root.path(), c.options);
    // Cleared so that a value left by the previous case, often the same EIO, cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(openAndClone(), -1);
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);
    EXPECT_TRUE(device.waitForClone());
    // The whole request still arrived, so the failure stems from the answer and not from the
    // sending.
    EXPECT_EQ(device.cloneRequest().size(), 17u);
  }
}

TEST(ReplayEventDevice, BadCloneRequestsAreRefusedBeforeAnythingIsSent) {
  TempDir root;
  ScopedRoot scoped(root.path());
  ReplayDevice device(root.path());
  int fd = platform::fsevents_open(O_RDONLY);
  ASSERT_GE(fd, 0);
  Selection selection = kDaemonSelection;
  int32_t clone = -1;
  // Valid but for the count: 8 entries, where a good clone sends 9.
  fsevent_clone_args eight{selection.data(), 8, 4096, &clone};
  EXPECT_EQ(platform::fsevents_ioctl(fd, FSEVENTS_CLONE, &eight), -1);
  EXPECT_EQ(errno, EINVAL);
  // The arguments are still the bad ones, so ENOTTY shows that the request number is judged before
  // them.
  EXPECT_EQ(platform::fsevents_ioctl(fd, FSEVENTS_CLONE + 1, &eight), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(platform::fsevents_ioctl(fd, FSEVENTS_CLONE, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(platform::fsevents_ioctl(-1, FSEVENTS_CLONE, &eight), -1);
  EXPECT_EQ(errno, EBADF);
  // Neither the output descriptor nor the server has seen anything of the four failed calls.
  EXPECT_EQ(clone, -1);
  EXPECT_EQ(device.cloneRequest(), "");
  close(fd);
}

TEST(ReplayEventDevice, ShutdownWakesABlockedRead) {
  TempDir root;
  ScopedRoot scoped(root.path());
  ReplayDevice device(root.path());
  int clone = openAndClone();
  ASSERT_GE(clone, 0);
  // Starts at -2, which a read cannot return, so an unfinished read is not mistaken for end of
  // stream (0) or an error (-1).
  std::atomic<ssize_t> result{-2};
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = gettid();
    char buffer[64];
    result = platform::fsevents_read(clone, buffer, sizeof buffer);
  });
  ASSERT_TRUE(waitFor([&] { return tid.load() != 0; }));
  EXPECT_TRUE(waitUntilBlocked(tid));
  // Shutdown ends the stream while the descriptor stays open, so the number cannot be reused under
  // the reader; it is closed after the join.
  shutdown(clone, SHUT_RDWR);
  reader.join();
  EXPECT_EQ(result.load(), 0);
  close(clone);
}

// ---- Real device (fanotify) ----------------------------------------------------

}  // namespace
