// The app sandbox's Landlock ruleset, put in force in a forked child: what it shuts
// (TCP, UDP, pathname Unix sockets outside its service folders, abstract Unix
// sockets, signals to processes outside, writes outside the containers), what it
// leaves open (sockets in its service folders, a socket pair from the host, one
// handed over after confinement), what the namespaces of its own shut in place of an
// older kernel's ABI, and what is left open, named rather than silently missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"
#include "platform/linux/sandbox/AppSandbox.h"
#include "platform/posix/FileDescriptor.h"

namespace {

namespace fs = std::filesystem;
namespace sandbox = platform::sandbox;
using platform::FileDescriptor;
using platform::Value;

// Asked with the version flag, the call creates no ruleset and returns the ABI number. Without
// Landlock it returns -1, which the test's "below 6" check also catches.
int kernelAbi() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// 0 when the call succeeded, else its errno.
int status(int result) { return result == 0 ? 0 : errno; }

// Opening for writing is the whole attempt, since Landlock decides at that point; no data needs to
// be written.
int writeStatus(const fs::path& path) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.valid() ? 0 : errno;
}

// The ten-second limit turns a hang into a failed check. A closed other end also counts as
// readable, so a reader wakes up to find the end of the data.
bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 10000) == 1;
}

// The descriptor travels as control data next to one ordinary byte, because a stream socket
// carries control data only along with at least one real byte.
bool sendDescriptor(int over, int fd) {
  char byte = 'd';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // The header's length leaves out the trailing padding that the buffer's size includes: on a
  // 64-bit system 20 bytes against 24 for one int.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(over, &message, 0) == 1;
}

int receiveDescriptor(int over) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The received descriptor is a new one in this process, and the flag marks it close-on-exec from
  // the moment it exists.
  if (recvmsg(over, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  // A byte can arrive without a descriptor, in which case there is no control header and -1 is
  // returned.
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// What a confined process tries, each against something its parent made before.
class AppSandbox : public ::testing::Test {
 protected:
  AppSandbox() {
    fs::create_directories(container);
    fs::create_directories(services);
    tcp = listening(AF_INET);
    abstract = listening(AF_UNIX, true);
    named = listening(AF_UNIX, false);
    // A datagram socket, as the system log's.
    datagrams = FileDescriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un logAddress = unixAddress(false, dir / "log.sock");
    EXPECT_EQ(bind(datagrams.get(), reinterpret_cast<sockaddr*>(&logAddress), sizeof logAddress), 0) << strerror(errno);
    service = listening(AF_UNIX, false, services / "service.sock");
    udp = FileDescriptor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    socklen_t size = sizeof address;
    getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &size);
    udpPort = ntohs(address.sin_port);
    size = sizeof address;
    getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&address), &size);
    tcpPort = ntohs(address.sin_port);
    // Another process of the same user, outside the sandbox.
    outsider = fork();
    if (outsider == 0) {
      for (;;) pause();
    }
  }
  ~AppSandbox() override {
    kill(outsider, SIGKILL);
    waitpid(outsider, nullptr, 0);
  }

  FileDescriptor listening(int family, bool abstractName = false, const fs::path& path = {}) {
    FileDescriptor fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    } else {
      sockaddr_un address = unixAddress(abstractName, path);
      EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    }
    EXPECT_EQ(listen(fd.get(), 8), 0);
    return fd;
  }

  sockaddr_un unixAddress(bool abstractName, const fs::path& named = {}) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = abstractName    ? abstractSocketName
                       : named.empty() ? (dir / "named.sock").string()
                                       : named.string();
    std::memcpy(address.sun_path + (abstractName ? 1 : 0), path.data(), path.size());
    return address;
  }

  // Confines a forked child with `policy` and has it try everything; the errno of
  // each attempt (0: allowed), and the confinement's outcome. With `threaded`, the
  // child runs a second thread when it confines itself.
  std::map<std::string, int> tryConfined(const sandbox::Policy& policy, sandbox::Confinement& confinement,
                                         bool threaded = false) {
    int results[2], link[2];
    EXPECT_EQ(pipe2(results, O_CLOEXEC), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
    pid_t child = fork();
    if (child == 0) {
      close(results[0]);
      close(link[0]);
      Value tried = Value::object();
      if (threaded) std::thread([] { pause(); }).detach();
      auto outcome = sandbox::confine(policy, confinement);
      tried["outcome"] = static_cast<int>(outcome);
      tried["abi"] = confinement.abi;
      tried["isolated"] = confinement.isolated;
      tried["unapplied"] = confinement.unapplied;
      tried["isolationError"] = confinement.isolationError;
      tried["error"] = confinement.error;
      auto attempt = [](int family, const sockaddr* address, socklen_t size, bool connectTo, int type = SOCK_STREAM) {
        FileDescriptor fd(socket(family, type | SOCK_CLOEXEC, 0));
        return status(connectTo ? connect(fd.get(), address, size) : bind(fd.get(), address, size));
      };
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto* raw = reinterpret_cast<sockaddr*>(&loopback);
      tried["tcp bind"] = attempt(AF_INET, raw, sizeof loopback, false);
      tried["udp bind"] = attempt(AF_INET, raw, sizeof loopback, false, SOCK_DGRAM);
      loopback.sin_port = htons(tcpPort);
      tried["tcp connect"] = attempt(AF_INET, raw, sizeof loopback, true);
      loopback.sin_port = htons(udpPort);
      tried["udp connect"] = attempt(AF_INET, raw, sizeof loopback, true, SOCK_DGRAM);
      FileDescriptor datagram(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      tried["udp send"] = sendto(datagram.get(), "d", 1, 0, raw, sizeof loopback) == 1 ? 0 : errno;
      sockaddr_un abstractAddress = unixAddress(true), namedAddress = unixAddress(false),
                  serviceAddress = unixAddress(false, services / "service.sock");
      tried["abstract socket"] =
          attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&abstractAddress), sizeof abstractAddress, true);
      tried["named socket"] = attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&namedAddress), sizeof namedAddress, true);
      tried["service socket"] =
          attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&serviceAddress), sizeof serviceAddress, true);
      sockaddr_un logAddress = unixAddress(false, dir / "log.sock");
      FileDescriptor logger(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      tried["named datagram"] =
          sendto(logger.get(), "l", 1, 0, reinterpret_cast<sockaddr*>(&logAddress), sizeof logAddress) == 1 ? 0 : errno;
      tried["signal outside"] = status(kill(outsider, SIGCONT));
      tried["signal itself"] = status(kill(getpid(), SIGCONT));
      // The host's end of a pair made before confinement, and one handed over after.
      bool handed = write(link[1], "r", 1) == 1 && waitReadable(link[1]);
      int received = handed ? receiveDescriptor(link[1]) : -1;
      tried["handed socket"] = received >= 0 && write(received, "h", 1) == 1 ? 0 : EBADF;
      tried["write in container"] = writeStatus(container / "inside");
      tried["write outside"] = writeStatus(dir / "outside");
      std::string text = tried.dump();
      (void)!write(results[1], text.data(), text.size());
      _exit(0);
    }
    close(results[1]);
    close(link[1]);
    FileDescriptor fromChild(results[0]), hostEnd(link[0]);
    int fresh[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
    FileDescriptor kept(fresh[0]), given(fresh[1]);
    char byte = 0;
    EXPECT_TRUE(waitReadable(hostEnd.get()) && read(hostEnd.get(), &byte, 1) == 1 && byte == 'r');
    EXPECT_TRUE(sendDescriptor(hostEnd.get(), given.get()));
    EXPECT_TRUE(waitReadable(kept.get()) && read(kept.get(), &byte, 1) == 1 && byte == 'h');
    std::string text;
    char buffer[4096];
    for (ssize_t got; waitReadable(fromChild.get()) && (got = read(fromChild.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    int exitStatus = 0;
    EXPECT_EQ(waitpid(child, &exitStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    Value tried = Value::parse(text, nullptr, false);
    EXPECT_TRUE(tried.is_object()) << text;
    if (!tried.is_object()) return {};
    confinement.abi = tried["abi"].get<int>();
    confinement.isolated = tried["isolated"].get<std::string>();
    confinement.unapplied = tried["unapplied"].get<std::string>();
    confinement.isolationError = tried["isolationError"].get<std::string>();
    confinement.error = tried["error"].get<std::string>();
    EXPECT_EQ(tried["outcome"], static_cast<int>(sandbox::Outcome::Confined)) << confinement.error;
    std::map<std::string, int> outcomes;
    for (const auto& [key, value] : tried.items())
      if (value.is_number_integer() && key != "outcome" && key != "abi") outcomes[key] = value.get<int>();
    // The pause()ing process outside is alive and untouched.
    EXPECT_EQ(waitpid(outsider, nullptr, WNOHANG), 0);
    return outcomes;
  }

  sandbox::Policy policy() const {
    sandbox::Policy policy;
    policy.writable = {container.string()};
    policy.readable = sandbox::systemReadableFolders();
    policy.services = {services.string()};
    return policy;
  }

  testsupport::TempDir dir;
  fs::path container = dir / "container";
  fs::path services = dir / "services";
  std::string abstractSocketName = fmt::format("mirvane-sandbox-test-{}", getpid());
  FileDescriptor tcp, abstract, named, datagrams, service, udp;
  uint16_t tcpPort = 0, udpPort = 0;
  pid_t outsider = -1;
};

// ThreadSanitizer runs a thread of its own in a forked child, and the kernel makes a
// user namespace for a single-threaded process only: in that build the cases that
// need the namespaces are left to the integration tests, whose extension is a
// program started afresh.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedChildRunsAlone = false;
#else
constexpr bool kForkedChildRunsAlone = true;
#endif

struct SandboxCase {
  const char* label;
  bool networkClient;
  int abiLimit;
  bool threaded;
  std::map<std::string, int> expected;
  const char* isolated;
  const char* unapplied;
};

TEST_F(AppSandbox, ShutsWhatTheEntitlementsAndTheKernelAllow) {
  if (kernelAbi() < 10) GTEST_SKIP() << "the kernel's Landlock is ABI " << kernelAbi() << "; UDP rules need 10";
  const std::map<std::string, int> open = {
      {"service socket", 0}, {"handed socket", 0}, {"signal itself", 0}, {"write in container", 0}};
  auto adding = [](std::map<std::string, int> outcomes, const std::map<std::string, int>& rest) {
    outcomes.insert(rest.begin(), rest.end());
    return outcomes;
  };
  auto with = [&](const std::map<std::string, int>& shut) { return adding(shut, open); };
  // What a network namespace of its own leaves: no interface is up, so nothing
  // outside is reached; a port bound there is one nobody outside can reach.
  const std::map<std::string, int> noNetwork = {{"tcp bind", 0},
                                                {"udp bind", 0},
                                                {"tcp connect", ENETUNREACH},
                                                {"udp connect", ENETUNREACH},
                                                {"udp send", ENETUNREACH},
                                                {"abstract socket", ECONNREFUSED}};
  auto without = [&](const std::map<std::string, int>& shut) { return with(adding(shut, noNetwork)); };
  // Where nothing stands in for the network rules an ABI lacks.
  const std::map<std::string, int> network = {{"tcp bind", 0},    {"tcp connect", 0}, {"udp bind", 0},
                                              {"udp connect", 0}, {"udp send", 0},    {"abstract socket", 0}};
  auto withNetwork = [&](const std::map<std::string, int>& shut) { return with(adding(shut, network)); };
  constexpr const char* kOlderThanNine =
      "TCP bind (ABI 4), TCP connect (ABI 4), abstract Unix sockets outside the sandbox (ABI 6), pathname Unix "
      "sockets outside its service folders (ABI 9), UDP bind (ABI 10), UDP connect and send (ABI 10)";
  const SandboxCase cases[] = {
      {"no network entitlement", false, 0, false,
       with({{"tcp bind", EACCES},
             {"tcp connect", EACCES},
             {"udp bind", EACCES},
             {"udp connect", EACCES},
             {"udp send", EACCES},
             {"abstract socket", EPERM},
             {"named socket", EACCES},
             {"signal outside", EPERM},
             {"write outside", EACCES}}),
       "", ""},
      // A client may bind UDP to a port of the kernel's choice (the probe binds port
      // 0), as sending without binding first does.
      {"network client entitlement", true, 0, false,
       with({{"tcp bind", EACCES},
             {"tcp connect", 0},
             {"udp bind", 0},
             {"udp connect", 0},
             {"udp send", 0},
             {"abstract socket", EPERM},
             {"named socket", EACCES},
             {"signal outside", EPERM},
             {"write outside", EACCES}}),
       "", ""},
      // ABI 9 has all but UDP: a network namespace shuts it, and every other network.
      {"kernel with ABI 9", false, 9, false,
       without({{"tcp bind", EACCES},
                {"tcp connect", EACCES},
                {"named socket", EACCES},
                {"signal outside", EPERM},
                {"write outside", EACCES}}),
       "UDP bind (ABI 10), UDP connect and send (ABI 10)", ""},
      // ABI 3 (Debian 12's kernel has 2) shuts files only: the namespaces shut the
      // sockets; signals stay open, and are named.
      {"kernel with ABI 3", false, 3, false,
       without({{"named socket", ENOENT}, {"signal outside", 0}, {"write outside", EROFS}}), kOlderThanNine,
       "ioctl on devices (ABI 5), signals to processes outside the sandbox (ABI 6)"},
      // With a network entitlement no network namespace is made: the file tree still
      // hides the sockets.
      {"kernel with ABI 3, network client entitlement", true, 3, false,
       withNetwork({{"named socket", ENOENT}, {"signal outside", 0}, {"write outside", EROFS}}),
       "pathname Unix sockets outside its service folders (ABI 9)",
       "TCP bind (ABI 4), ioctl on devices (ABI 5), abstract Unix sockets outside the sandbox (ABI 6), signals to "
       "processes outside the sandbox (ABI 6), UDP bind (ABI 10)"},
      // No namespace for a process that already runs threads: every rule ABI 3 lacks
      // is named as left open.
      {"kernel with ABI 3, a second thread", false, 3, true,
       withNetwork({{"named socket", 0}, {"signal outside", 0}, {"write outside", EACCES}}), "",
       "TCP bind (ABI 4), TCP connect (ABI 4), ioctl on devices (ABI 5), abstract Unix sockets outside the sandbox "
       "(ABI 6), signals to processes outside the sandbox (ABI 6), pathname Unix sockets outside its service "
       "folders (ABI 9), UDP bind (ABI 10), UDP connect and send (ABI 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!kForkedChildRunsAlone && c.isolated[0] != '\0') continue;
    auto p = policy();
    p.networkClient = c.networkClient;
    p.abiLimit = c.abiLimit;
    sandbox::Confinement confinement;
    auto outcomes = tryConfined(p, confinement, c.threaded);
    EXPECT_EQ(confinement.abi, c.abiLimit ? c.abiLimit : kernelAbi());
    EXPECT_EQ(confinement.isolated, c.isolated);
    EXPECT_EQ(confinement.unapplied, c.unapplied);
    if (c.threaded)
      EXPECT_NE(confinement.isolationError.find("threads; the kernel wants one"), std::string::npos)
          << confinement.isolationError;
    else
      EXPECT_EQ(confinement.isolationError, "");
    // A datagram sent to a pathname socket meets what a connection to one meets.
    auto expected = c.expected;
    expected["named datagram"] = expected.at("named socket");
    for (const auto& [what, outcome] : expected)
      EXPECT_EQ(outcomes[what], outcome) << what << ": " << strerror(outcomes[what]);
  }
}

}  // namespace
