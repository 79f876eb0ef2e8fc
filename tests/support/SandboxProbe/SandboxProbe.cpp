// A second extension for the tests: the same entry, sandbox and host link as the
// file-manager extension, with a principal object that reports what its process
// may do (write, read, look up a service, reach the network, abstract sockets and
// other processes), and that can hang or end on request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSPathUtilities.h"

namespace {

using platform::NSException;
using platform::Value;

// An attempt that the system refuses is answered with ok false, while a malformed call raises
// NSException, so a test can tell a denial from its own mistake.
Value outcome(bool ok, const std::string& detail = {}) { return Value{{"ok", ok}, {"detail", detail}}; }

// The outcome of a system call that returns 0 on success, with the reason of a failure.
Value outcomeOf(int status) { return status == 0 ? outcome(true) : outcome(false, strerror(errno)); }

// Connects (or, without a port, binds) a TCP socket on the loopback address.
Value loopback(bool connectTo, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(false, strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // The outcome is built before the close, which could change the errno it reads.
  Value result = outcomeOf(connectTo ? connect(fd, raw, sizeof address) : bind(fd, raw, sizeof address));
  close(fd);
  return result;
}

// Compares the selector with a fixed list from top to bottom and acts with the rights of its own
// process, so the answers show what that process is allowed.
class SandboxProbe : public platform::RemoteObject {
 public:
  void init() {}

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    // Checks presence and type together before the value is taken; surplus arguments are ignored.
    auto text = [&](std::size_t index) {
      if (arguments.size() <= index || !arguments[index].is_string())
        throw NSException(selector + ": a string, please");
      return arguments[index].get<std::string>();
    };
    if (selector == "home") return platform::NSHomeDirectory();
    if (selector == "writeFile:contents:") {
      // Both arguments are checked before the open, so a bad call neither creates nor empties a
      // file.
      std::string path = text(0), contents = text(1);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return outcome(false, strerror(errno));
      bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
      close(fd);
      // A short or failed write gives ok false with an empty detail; only a failed open carries a
      // reason.
      return outcome(ok);
    }
    if (selector == "readFile:") {
      std::string path = text(0);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return outcome(false, strerror(errno));
      char buffer[4096];
      // A single read: a file of 5000 bytes yields at most its first 4096, and an empty one gives
      // ok true with an empty detail.
      ssize_t n = read(fd, buffer, sizeof buffer);
      close(fd);
      return outcome(n >= 0, n >= 0 ? std::string(buffer, static_cast<std::size_t>(n)) : strerror(errno));
    }
    if (selector == "call:selector:") {
      std::string name = text(0), remoteSelector = text(1);
      try {
        auto proxy = platform::NSConnection::rootProxyForConnectionWithRegisteredName(name);
        Value answer = proxy->call(remoteSelector);
        proxy->connectionForProxy()->invalidate();
        return outcome(true, answer.dump());
      } catch (const NSException& e) {
        // An NSException from the lookup and one from the remote call are answered alike; only the
        // reason tells them apart.
        return outcome(false, e.reason());
      }
    }
    auto integer = [&](std::size_t index) {
      if (arguments.size() <= index || !arguments[index].is_number_integer())
        throw NSException(selector + ": an integer, please");
      return arguments[index].get<int>();
    };
    if (selector == "connectToLoopbackPort:") return loopback(true, integer(0));
    // Port 0 lets the kernel pick a free port, so one already in use cannot look like a denial.
    if (selector == "bindToLoopback") return loopback(false, 0);
    if (selector == "connectToAbstractSocket:") {
      std::string name = text(0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The extra byte is the leading NUL: with a sun_path of 108 bytes, names of up to 107 fit.
      if (name.size() + 1 > sizeof address.sun_path) throw NSException("the name is too long");
      std::memcpy(address.sun_path + 1, name.data(), name.size());  // a leading NUL: abstract
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return outcome(false, strerror(errno));
      // Every byte within the given length belongs to an abstract name, so the size must stop at
      // its end: for "svc" it is 2 + 1 + 3 = 6. The full structure size would name another socket,
      // with trailing zero bytes.
      auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      Value result = outcomeOf(connect(fd, reinterpret_cast<sockaddr*>(&address), size));
      close(fd);
      return result;
    }
    // The signal comes first in the arguments but second for kill. Signal 0 delivers nothing and
    // only checks that the process exists and may be signalled.
    if (selector == "signal:process:") return outcomeOf(kill(integer(1), integer(0)));
    if (selector == "sleepFor:") {
      if (arguments.size() != 1 || !arguments[0].is_number()) throw NSException("sleepFor: takes seconds");
      // Fractions count: 0.5 blocks the calling thread for half a second, and the answer goes out
      // only afterwards.
      std::this_thread::sleep_for(std::chrono::duration<double>(arguments[0].get<double>()));
      return Value();
    }
    if (selector == "exit:") {
      if (arguments.size() != 1 || !arguments[0].is_number_integer()) throw NSException("exit: takes a status");
      // Ends the process at once, without destructors or exit handlers, so the caller gets no
      // answer.
      _exit(arguments[0].get<int>());
    }
    throw NSException(fmt::format("{} is not a selector of the probe", selector));
  }
};

const platform::NSClassRegistration<SandboxProbe> registration("SandboxProbe");

}  // namespace
