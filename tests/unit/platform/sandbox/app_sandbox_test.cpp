// The app sandbox's Landlock ruleset, put in force in a forked child: what it shuts
// (TCP, abstract Unix sockets, signals to processes outside, writes outside the
// containers), what it leaves open (pathname Unix sockets, a socket pair from the
// host, one handed over after confinement), and what an older kernel's ABI cannot
// shut, named rather than silently missing.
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
    tcp = listening(AF_INET);
    abstract = listening(AF_UNIX, true);
    named = listening(AF_UNIX, false);
    // The TCP socket was bound to port 0, which lets the kernel pick a free port, so the number
    // has to be asked for afterwards.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&address), &size);
    tcpPort = ntohs(address.sin_port);
    // Another process of the same user, outside the sandbox.
    outsider = fork();
    // The forked child must never leave this loop, or it would go on to run the test a second
    // time.
    if (outsider == 0) {
      for (;;) pause();
    }
  }
  ~AppSandbox() override {
    // The kill is followed by a wait so that no zombie is left behind.
    kill(outsider, SIGKILL);
    waitpid(outsider, nullptr, 0);
  }

  FileDescriptor listening(int family, bool abstractName = false) {
    FileDescriptor fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    } else {
      sockaddr_un address = unixAddress(abstractName);
      EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    }
    EXPECT_EQ(listen(fd.get(), 8), 0);
    return fd;
  }

  // An abstract name begins with a zero byte, so its text is copied from the second position.
  // Binding and connecting both pass the full size of the structure, because every byte within
  // that length, trailing zeros included, is part of an abstract name.
  sockaddr_un unixAddress(bool abstractName) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = abstractName ? abstractSocketName : (dir / "named.sock").string();
    std::memcpy(address.sun_path + (abstractName ? 1 : 0), path.data(), path.size());
    return address;
  }

  // Confines a forked child with `policy` and has it try everything; the errno of
  // each attempt (0: allowed), and the confinement's outcome.
  std::map<std::string, int> tryConfined(const sandbox::Policy& policy, sandbox::Confinement& confinement) {
    // The pipe carries the results from child to parent. The socket pair exists before the fork,
    // so the child holds its end of it from before the confinement.
    int results[2], link[2];
    EXPECT_EQ(pipe2(results, O_CLOEXEC), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
    pid_t child = fork();
    if (child == 0) {
      close(results[0]);
      close(link[0]);
      Value tried = Value::object();
      // Landlock restrictions cannot be lifted again, so they are applied in the child and the
      // test process stays free. The child fills its own copy of the confinement, which is why its
      // fields travel back with the results.
      auto outcome = sandbox::confine(policy, confinement);
      tried["outcome"] = static_cast<int>(outcome);
      tried["abi"] = confinement.abi;
      tried["unapplied"] = confinement.unapplied;
      tried["error"] = confinement.error;
      // Each attempt uses a new socket, so an earlier bind or connect cannot colour the next
      // result.
      auto attempt = [](int family, const sockaddr* address, socklen_t size, bool connectTo) {
        FileDescriptor fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return status(connectTo ? connect(fd.get(), address, size) : bind(fd.get(), address, size));
      };
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port is still zero here, so the bind cannot fail because an address is taken; the
      // listener's port is set only for the connect that follows.
      tried["tcp bind"] = attempt(AF_INET, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, false);
      loopback.sin_port = htons(tcpPort);
      tried["tcp connect"] = attempt(AF_INET, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, true);
      sockaddr_un abstractAddress = unixAddress(true), namedAddress = unixAddress(false);
      tried["abstract socket"] =
          attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&abstractAddress), sizeof abstractAddress, true);
      tried["named socket"] = attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&namedAddress), sizeof namedAddress, true);
      // SIGCONT does no harm to a running process, so the result tells whether signalling is
      // permitted without disturbing the target.
      tried["signal outside"] = status(kill(outsider, SIGCONT));
      tried["signal itself"] = status(kill(getpid(), SIGCONT));
      // The host's end of a pair made before confinement, and one handed over after.
      bool handed = write(link[1], "r", 1) == 1 && waitReadable(link[1]);
      // The byte "r" tells the parent that the confinement is in force, and only then is the
      // socket sent. Writing "h" through it shows that it works and has not merely arrived; a
      // failure at any step is recorded as EBADF.
      int received = handed ? receiveDescriptor(link[1]) : -1;
      tried["handed socket"] = received >= 0 && write(received, "h", 1) == 1 ? 0 : EBADF;
      tried["write in container"] = writeStatus(container / "inside");
      tried["write outside"] = writeStatus(dir / "outside");
      std::string text = tried.dump();
      (void)!write(results[1], text.data(), text.size());
      // Ending at once keeps the child from returning into the test, where the fixture's
      // destructor would kill the outside process.
      _exit(0);
    }
    // If the parent kept its own copy of the writing end, the reading loop below would not see the
    // end of the data when the child exits.
    close(results[1]);
    close(link[1]);
    FileDescriptor fromChild(results[0]), hostEnd(link[0]);
    // This pair is made after the fork, so the child cannot have inherited it and can get its end
    // only by the handover.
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
    // With exceptions turned off, text that was cut short gives a value that is no object, and the
    // check below reports it together with the text.
    Value tried = Value::parse(text, nullptr, false);
    EXPECT_TRUE(tried.is_object()) << text;
    if (!tried.is_object()) return {};
    confinement.abi = tried["abi"].get<int>();
    confinement.unapplied = tried["unapplied"].get<std::string>();
    confinement.error = tried["error"].get<std::string>();
    EXPECT_EQ(tried["outcome"], static_cast<int>(sandbox::Outcome::Confined)) << confinement.error;
    std::map<std::string, int> outcomes;
    // Only the attempts are kept: the texts drop out by type, and the outcome and ABI, which are
    // also integers, by name.
    for (const auto& [key, value] : tried.items())
      if (value.is_number_integer() && key != "outcome" && key != "abi") outcomes[key] = value.get<int>();
    // The pause()ing process outside is alive and untouched.
    EXPECT_EQ(waitpid(outsider, nullptr, WNOHANG), 0);
    return outcomes;
  }

  // The test's own folder is not listed, only the container within it, so "inside" can be written
  // and "outside" cannot.
  sandbox::Policy policy() const {
    sandbox::Policy policy;
    policy.writable = {container.string()};
    policy.readable = sandbox::systemReadableFolders();
    return policy;
  }

  // The folder is declared before the container because members are initialised in order and the
  // container's path is built from it.
  testsupport::TempDir dir;
  fs::path container = dir / "container";
  // Abstract names are shared across a network namespace, so the process id keeps test programs
  // running side by side from clashing.
  std::string abstractSocketName = fmt::format("mirvane-sandbox-test-{}", getpid());
  FileDescriptor tcp, abstract, named;
  uint16_t tcpPort = 0;
  pid_t outsider = -1;
};

// An abiLimit of 0 means no limit; expected maps each attempt to its errno, with 0 for allowed.
struct SandboxCase {
  const char* label;
  bool tcpConnect;
  int abiLimit;
  std::map<std::string, int> expected;
  const char* unapplied;
};

TEST_F(AppSandbox, ShutsWhatTheEntitlementsAndTheKernelAllow) {
  if (kernelAbi() < 6) GTEST_SKIP() << "the kernel's Landlock is ABI " << kernelAbi() << "; the scopes need 6";
  const std::map<std::string, int> open = {
      {"named socket", 0}, {"handed socket", 0}, {"signal itself", 0}, {"write in container", 0}};
  // Adds the attempts that succeed in every case, so that each row spells out only the results
  // that can vary.
  auto with = [&](std::map<std::string, int> shut) {
    shut.insert(open.begin(), open.end());
    return shut;
  };
  // The error tells which kind of rule refused: file and TCP rules answer EACCES, while the scopes
  // for abstract sockets and signals answer EPERM.
  const SandboxCase cases[] = {
      {"no network entitlement", false, 0,
       with({{"tcp bind", EACCES},
             {"tcp connect", EACCES},
             {"abstract socket", EPERM},
             {"signal outside", EPERM},
             {"write outside", EACCES}}),
       ""},
      {"network client entitlement", true, 0,
       with({{"tcp bind", EACCES},
             {"tcp connect", 0},
             {"abstract socket", EPERM},
             {"signal outside", EPERM},
             {"write outside", EACCES}}),
       ""},
      // A kernel of ABI 3 still confines the files, and names what it leaves open.
      {"kernel with ABI 3", false, 3,
       with({{"tcp bind", 0},
             {"tcp connect", 0},
             {"abstract socket", 0},
             {"signal outside", 0},
             {"write outside", EACCES}}),
       "TCP bind (ABI 4), TCP connect (ABI 4), ioctl on devices (ABI 5), abstract Unix sockets outside the "
       "sandbox (ABI 6), signals to processes outside the sandbox (ABI 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = policy();
    p.tcpConnect = c.tcpConnect;
    p.abiLimit = c.abiLimit;
    sandbox::Confinement confinement;
    auto outcomes = tryConfined(p, confinement);
    // With a limit of 3 the reported ABI must be 3 even on a newer kernel; with 0 it must be the
    // kernel's own.
    EXPECT_EQ(confinement.abi, c.abiLimit ? c.abiLimit : kernelAbi());
    EXPECT_EQ(confinement.unapplied, c.unapplied);
    for (const auto& [what, expected] : c.expected)
      EXPECT_EQ(outcomes[what], expected) << what << ": " << strerror(outcomes[what]);
  }
}

}  // namespace
