// The real mirvaned process: device, clone, launch markers, failure exit and stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "DaemonFixture.h"
#include "KernelRecords.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DaemonProcess, CloneRequestCarriesTheSelectionAndSizes) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  const std::string expected(
      "\x01\x01\x01\x01\x01\x01\x00\x01\x00"  // types 0..8
      "\x09\x00\x00\x00"                      // num_events 9
      "\x00\x10\x00\x00",                     // event_queue_depth 4096
      17);
  EXPECT_EQ(daemon.device()->cloneRequest(), expected);
  // The main thread logs nothing at start.
  EXPECT_EQ(lines(daemon.log()).size(), 1u) << daemon.log();
}

TEST(DaemonProcess, LaunchMarkerIsWrittenEmptyAtStart) {
  MirvaneRoot root;
  testsupport::writeFile(root / "var/run/mirvane-daemon.launch", "stale contents");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  struct stat info {};
  ASSERT_EQ(lstat((root / "var/run/mirvane-daemon.launch").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
}

TEST(DaemonProcess, RefusedCloneEndsWithStatusOneAndTheSystemError) {
  MirvaneRoot root;
  ReplayDevice::Options refuse;
  refuse.answer = EPERM;
  testsupport::writeFile(root / "tmp/mirvane-daemon.launch", "");
  Daemon daemon(root, Daemon::Device::replay, refuse);
  auto status = daemon.process().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = daemon.log();
  EXPECT_NE(log.find(std::string(strerror(EPERM)) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Terminating daemon"), std::string::npos) << log;
  // The failure exit leaves the markers as they were.
  EXPECT_TRUE(fs::exists(root / "tmp/mirvane-daemon.launch"));
}

// Without root: why the real device needs root, then the system's error, status 1.
TEST(DaemonProcess, WithoutRootTheRealDeviceCannotBeOpened) {
  MirvaneRoot root;  // no replay device: the real one answers
  ChildProcess::Options asNobody;
  asNobody.environment = root.environment();
  asNobody.runAsUser = 65534;
  asNobody.runAsGroup = 65534;
  auto result = run(MIRVANED_PATH, {}, asNobody, 20s);
  EXPECT_EQ(result.status, 1) << result.err;
  bool permissionText =
      result.err.find(strerror(EPERM)) != std::string::npos || result.err.find(strerror(EACCES)) != std::string::npos;
  EXPECT_TRUE(permissionText) << result.err;
  EXPECT_NE(result.err.find("needs root rights: it watches whole file systems through fanotify"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(std::string(strerror(EPERM)) + "\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Terminating daemon"), std::string::npos) << result.err;
}

TEST(DaemonProcess, StopsWithinASecondWithoutAnyFileSystemActivity) {
  MirvaneRoot root;
  // Another user's link in /tmp under the marker's name: the link goes, its target stays.
  TempDir elsewhere;
  testsupport::writeFile(elsewhere / "precious", "keep");
  fs::create_symlink(elsewhere.path(), root / "tmp/mirvane-daemon.launch");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session session(root);
  EXPECT_EQ(session.call(R"(["registerClient:", "only"])"), "true");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(session.call(R"(["unregisterClient:", "only"])"), "null");
  // The replay device sends nothing more: the stop must not wait for the next read.
  auto status = daemon.process().wait(10s);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(status.has_value()) << daemon.log();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(countOf(daemon.log(), "Terminating daemon\n"), 1u) << daemon.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tmp/mirvane-daemon.launch")));
  EXPECT_FALSE(fs::exists(root / "var/run/mirvane-daemon.launch"));
  EXPECT_EQ(readFile(elsewhere / "precious"), "keep");
}

TEST(DaemonProcess, RecordsFromTheDeviceReachTheClientInOrder) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session session(root);
  ASSERT_EQ(session.call(R"(["registerClient:", "c1::/Users/u/Sync"])"), "true");

  KernelBuffer buffer;
  buffer.record(FSE_CREATE_FILE, 7, {"/users/u/sync/a.txt"});
  buffer.record(FSE_CREATE_FILE, 7, {"/Users/u/Other/c"});
  buffer.record(FSE_RENAME, 7, {"/Users/u/Other/d", "/Users/u/Sync/d"});
  buffer.event(FSE_FINDER_INFO_CHANGED).arg(FSE_ARG_STRING, "/Users/u/Sync/dropped").done();
  buffer.record(FSE_CREATE_FILE, 7, {"/Users/u/Sync/dropped-too"});
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  KernelBuffer second;
  second.record(FSE_DELETE, 7, {"/Users/u/Sync/e"});
  ASSERT_TRUE(daemon.device()->send(second.bytes()));

  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 5 && records.size() < 3; ++i) {
    auto answer = nlohmann::json::parse(session.call(R"(["getEventsList:", "c1"])"));
    if (answer.is_array()) records.insert(records.end(), answer.begin(), answer.end());
  }
  EXPECT_EQ(records, nlohmann::json::parse(R"([
      {"action": 1, "path": "/users/u/sync/a.txt", "destPath": ""},
      {"action": 4, "path": "/Users/u/Other/d", "destPath": "/Users/u/Sync/d"},
      {"action": 2, "path": "/Users/u/Sync/e", "destPath": ""}])"));
}

TEST(DaemonProcess, ADeviceThatKeepsFailingIsRetriedWithoutSpinning) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  daemon.device()->close();  // every read now returns 0
  auto cpuSeconds = [&] {
    std::string stat = readFile("/proc/" + std::to_string(daemon.process().pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
  };
  std::this_thread::sleep_for(200ms);
  double before = cpuSeconds();
  std::this_thread::sleep_for(2s);
  // A loop that retried at once would burn a whole core here.
  EXPECT_LT(cpuSeconds() - before, 0.5);
  EXPECT_TRUE(daemon.process().running());
  // Nothing was reported for the failing reads, and the daemon still serves and stops.
  EXPECT_EQ(lines(daemon.log()).size(), 1u) << daemon.log();
  Session session(root);
  EXPECT_EQ(session.call(R"(["unregisterClient:", "nobody-registered"])"), "null");
  auto status = daemon.process().wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// `mirvaned 2>&1 | head -1`: the reader of the log goes away after one line. The
// daemon's later log writes fail with EPIPE and are ignored; it serves, and stops, as
// always.
TEST(DaemonProcess, AClosedLogPipeDoesNotEndTheDaemon) {
  MirvaneRoot root;
  ReplayDevice device(root.path());
  int log[2];
  ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As a shell starts it: SIGPIPE at its default action (the test ignores it, and an
    // ignored signal stays ignored across exec).
    signal(SIGPIPE, SIG_DFL);
    dup2(log[1], STDOUT_FILENO);
    dup2(log[1], STDERR_FILENO);
    setenv("MIRVANE_ROOT", root.path().c_str(), 1);
    execl(MIRVANED_PATH, MIRVANED_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(log[1]);
  std::string first;
  char c;
  while (read(log[0], &c, 1) == 1 && c != '\n') first += c;
  close(log[0]);  // head -1 has its line and exits
  EXPECT_NE(first.find("Starting daemon with name: com.quorvel.mirvane.daemon"), std::string::npos) << first;
  ASSERT_TRUE(device.waitForClone());

  // Every call logs a line or more, each one into the closed pipe.
  Session session(root);
  EXPECT_EQ(session.call(R"(["registerClient:", "c1"])"), "true");
  EXPECT_EQ(session.call(R"(["registerClient:", "x::y::z"])"), "false");
  EXPECT_EQ(session.call(R"(["frobnicate:"])").find("error"), 2u);
  EXPECT_EQ(session.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_EQ(session.call(R"(["unregisterClient:", "c1"])"), "null");

  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s)) << "the daemon did not stop";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
