// Peers that the daemon has not accepted cost it next to nothing: frames larger
// than a greeting end at their header, peers that never finish their greeting are
// dropped, one user cannot take every connection, and what a log line quotes from
// a peer is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "DaemonFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServiceName = "com.quorvel.mirvane.daemon";

int connectTo(const std::filesystem::path& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Resident memory of a process, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether the other end closed `fd` within `timeout` (after whatever it sent).
bool closedByDaemon(int fd, std::chrono::seconds timeout) {
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
  return out;
}

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log(); }
  std::filesystem::path socketPath() const { return root / ("var/run/mirvane/" + std::string(kServiceName)); }

  MirvaneRoot root;
  Daemon daemon{root};
};

TEST_F(HostilePeers, AFrameLargerThanAGreetingEndsAtItsHeader) {
  const long before = residentKiB(daemon.process().pid());
  int fd = connectTo(socketPath());
  ASSERT_GE(fd, 0);
  // 16 MiB of empty dictionaries announced, and the first MiB of them sent.
  std::string start = header(16u << 20) + std::string(1u << 20, '\x80');
  send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closedByDaemon(fd, 10s));
  close(fd);
  EXPECT_TRUE(daemon.waitForLog("a frame announces 16777216 bytes, more than the limit of 256")) << daemon.log();
  EXPECT_LT(residentKiB(daemon.process().pid()) - before, 8 * 1024) << "KiB grown";

  Session root_client(root);
  EXPECT_EQ(root_client.call(R"(["daemonIsAlive"])"), "true");
}

TEST_F(HostilePeers, PeersThatNeverFinishTheirGreetingAreDropped) {
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) {
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    // Half of a greeting-sized frame, then nothing.
    std::string half = header(200) + std::string(100, '\x80');
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  peers.push_back(connectTo(socketPath()));  // and one that says nothing at all

  // A client that greets in time is served meanwhile.
  Session client(root);
  EXPECT_EQ(client.call(R"(["daemonIsAlive"])"), "true");

  for (int fd : peers) {
    EXPECT_TRUE(closedByDaemon(fd, 15s));
    close(fd);
  }
  EXPECT_TRUE(daemon.waitForLog("no greeting within 5 seconds", 5)) << daemon.log();
  EXPECT_EQ(client.call(R"(["daemonIsAlive"])"), "true");
}

TEST_F(HostilePeers, OneUserCannotTakeEveryConnectionAndRootIsStillServed) {
  // Another user opens far more connections than one user may hold, and keeps them.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t flooder = fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) held.push_back(connectTo(socketPath()));
    char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);

  EXPECT_TRUE(
      daemon.waitForLog("Turning peers of uid 65534 away from com.quorvel.mirvane.daemon: it holds 64 "
                        "connections, the most one user may"))
      << daemon.log();
  Session root_client(root);
  EXPECT_EQ(root_client.call(R"(["daemonIsAlive"])"), "true");

  kill(flooder, SIGKILL);
  waitpid(flooder, nullptr, 0);
  // Logged once for the whole flood, not once per refused peer.
  std::string log = daemon.log();
  size_t first = log.find("Turning peers of uid 65534 away");
  EXPECT_EQ(log.find("Turning peers of uid 65534 away", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot accept a peer"), std::string::npos) << log;
}

TEST_F(HostilePeers, ARefusedCallQuotesABoundedPartOfItsSelector) {
  Session client(root);
  std::string selector(1 << 20, 's');
  std::string answer = client.call("[\"" + selector + "\"]");
  EXPECT_NE(answer.find("unrecognized selector"), std::string::npos) << answer.substr(0, 200);
  ASSERT_TRUE(daemon.waitForLog("Refused call")) << daemon.log().substr(0, 2000);
  for (const auto& line : lines(daemon.log())) EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
  EXPECT_TRUE(daemon.waitForLog("bytes]")) << daemon.log().substr(0, 2000);
}

}  // namespace
