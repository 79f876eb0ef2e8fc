// A second extension for the tests: the same entry, sandbox and host link as the
// file-manager extension, with a principal object that reports what its process
// may do (write, read, look up a service, reach the network, Unix sockets of either
// kind, other processes, its environment, and what a program it starts reaches), and
// that can hang or end on request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSPathUtilities.h"

namespace {

using platform::NSException;
using platform::Value;

// The reply shape of most selectors. A refusal by the sandbox comes back as data in this pair,
// while an NSException mostly means that the call itself was malformed.
Value outcome(bool ok, const std::string& detail = {}) { return Value{{"ok", ok}, {"detail", detail}}; }

// The outcome of a system call that returns 0 on success, with the reason of a failure.
Value outcomeOf(int status) { return status == 0 ? outcome(true) : outcome(false, strerror(errno)); }

enum class Try { Bind, Connect, Send };

// Binds, connects or (a datagram) sends to a TCP or UDP socket on the loopback address.
Value loopback(int type, Try what, int port) {
  // SOCK_CLOEXEC keeps the socket out of programs that runProgram starts.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(false, strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0, which the two bind selectors pass, lets the kernel pick a free port, so a bind does
  // not fail merely because another program holds the port.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // Connecting a datagram socket sends nothing: it only fixes the peer, so its success says that
  // the call was permitted, not that anyone listens. sendto returns a byte count, so a full 5 is
  // turned into 0 and anything else into -1, as outcomeOf expects.
  int status = what == Try::Bind      ? bind(fd, raw, sizeof address)
               : what == Try::Connect ? connect(fd, raw, sizeof address)
                                      : (sendto(fd, "probe", 5, 0, raw, sizeof address) == 5 ? 0 : -1);
  // Taken before close, which may overwrite errno.
  Value result = outcomeOf(status);
  close(fd);
  return result;
}

// Runs a program with the probe's own environment, its output and errors caught,
// for at most 20 seconds: what the libraries in it reach from inside the sandbox.
Value runProgram(const std::string& program, const std::vector<std::string>& arguments) {
  int output[2];
  // Both ends close on exec; the child keeps just the copies that the spawn actions put at 1 and
  // 2, as a duplicated descriptor does not inherit the flag.
  if (pipe2(output, O_CLOEXEC) != 0) return outcome(false, strerror(errno));
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(error) below. It
  // does no PATH search, so program has to be a path.
  int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the probe itself held a write end, the read loop would never see the end of the output.
  close(output[1]);
  if (error != 0) {
    close(output[0]);
    return outcome(false, strerror(error));
  }
  std::string text;
  // One deadline covers both the reading and the wait for the exit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{output[0], POLLIN, 0};
    // The time left is worked out anew each round, so a program that keeps trickling output gains
    // no time. The test for zero or less also keeps a negative time-out from poll, which would
    // take it as no limit.
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    // Past 64 KiB the output is still read but dropped, so that the child does not block on a full
    // pipe. The last append can overshoot: 65535 bytes plus 4096 make 69631 at most.
    if (text.size() < 65536) text.append(buffer, static_cast<std::size_t>(got));
  }
  close(output[0]);
  // Its output ends a moment before its exit can be collected.
  int status = 0;
  bool ended = false;
  // A program may close its output and run on, so the exit is polled for separately, every 10 ms;
  // WNOHANG gives 0 while the child still runs.
  while (!(ended = waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows can collect the
    // child and leave no zombie.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    text += "\n(killed after 20 s)";
  }
  // A program ended by a signal is not ok, the killed one included; its output so far is returned
  // all the same.
  return Value{{"ok", WIFEXITED(status) && WEXITSTATUS(status) == 0}, {"detail", text}};
}

// Keeps no state of its own: each selector is answered from its arguments and what the process is
// allowed to do at that moment.
class SandboxProbe : public platform::RemoteObject {
 public:
  void init() {}

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    // The size is tested before the element is touched, so a missing argument raises the same
    // exception as one of the wrong type.
    auto text = [&](std::size_t index) {
      if (arguments.size() <= index || !arguments[index].is_string())
        throw NSException(selector + ": a string, please");
      return arguments[index].get<std::string>();
    };
    if (selector == "home") return platform::NSHomeDirectory();
    if (selector == "writeFile:contents:") {
      std::string path = text(0), contents = text(1);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return outcome(false, strerror(errno));
      // A short write counts as a failure too.
      bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
      close(fd);
      return outcome(ok);
    }
    if (selector == "readFile:") {
      std::string path = text(0);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return outcome(false, strerror(errno));
      char buffer[4096];
      // A single read: a longer file comes back as its first 4096 bytes. A directory can be opened
      // this way, but the read then fails, so the answer is not ok.
      ssize_t n = read(fd, buffer, sizeof buffer);
      close(fd);
      return outcome(n >= 0, n >= 0 ? std::string(buffer, static_cast<std::size_t>(n)) : strerror(errno));
    }
    if (selector == "call:selector:") {
      std::string name = text(0), remoteSelector = text(1);
      try {
        // An exception from the lookup or from the remote call becomes an answer with its reason.
        // The arguments are read before the try, so a malformed call still raises.
        auto proxy = platform::NSConnection::rootProxyForConnectionWithRegisteredName(name);
        Value answer = proxy->call(remoteSelector);
        proxy->connectionForProxy()->invalidate();
        return outcome(true, answer.dump());
      } catch (const NSException& e) {
        return outcome(false, e.reason());
      }
    }
    auto integer = [&](std::size_t index) {
      if (arguments.size() <= index || !arguments[index].is_number_integer())
        throw NSException(selector + ": an integer, please");
      return arguments[index].get<int>();
    };
    if (selector == "connectToLoopbackPort:") return loopback(SOCK_STREAM, Try::Connect, integer(0));
    if (selector == "bindToLoopback") return loopback(SOCK_STREAM, Try::Bind, 0);
    if (selector == "sendDatagramToLoopbackPort:") return loopback(SOCK_DGRAM, Try::Send, integer(0));
    if (selector == "connectDatagramToLoopbackPort:") return loopback(SOCK_DGRAM, Try::Connect, integer(0));
    if (selector == "bindDatagramToLoopback") return loopback(SOCK_DGRAM, Try::Bind, 0);
    if (selector == "connectToSocket:") {
      std::string path = text(0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The extra byte is for the closing NUL, which the zeroed address supplies. With Linux's
      // 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
      if (path.size() + 1 > sizeof address.sun_path) throw NSException("the path is too long");
      std::memcpy(address.sun_path, path.data(), path.size());
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return outcome(false, strerror(errno));
      Value result = outcomeOf(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
      close(fd);
      return result;
    }
    if (selector == "environment:") {
      const char* value = getenv(text(0).c_str());
      // An unset variable gives a null value and an empty one an empty string, so the caller can
      // tell them apart.
      return value == nullptr ? Value() : Value(value);
    }
    if (selector == "run:arguments:") {
      if (arguments.size() != 2 || !arguments[1].is_array()) throw NSException("run:arguments: takes a list");
      std::vector<std::string> words;
      for (const auto& word : arguments[1])
        if (word.is_string()) words.push_back(word.get<std::string>());
      return runProgram(text(0), words);
    }
    if (selector == "connectToAbstractSocket:") {
      std::string name = text(0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (name.size() + 1 > sizeof address.sun_path) throw NSException("the name is too long");
      std::memcpy(address.sun_path + 1, name.data(), name.size());  // a leading NUL: abstract
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return outcome(false, strerror(errno));
      // Every byte within the length belongs to an abstract name, trailing NULs too, so the length
      // must stop at the last character; the full structure size would name another socket. For
      // "ab" on Linux it is 2 + 1 + 2 = 5.
      auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      Value result = outcomeOf(connect(fd, reinterpret_cast<sockaddr*>(&address), size));
      close(fd);
      return result;
    }
    // The selector takes the signal first and kill takes the process first, hence the swapped
    // indexes. Signal 0 delivers nothing and only checks whether signalling is possible.
    if (selector == "signal:process:") return outcomeOf(kill(integer(1), integer(0)));
    if (selector == "sleepFor:") {
      if (arguments.size() != 1 || !arguments[0].is_number()) throw NSException("sleepFor: takes seconds");
      // Blocks the calling thread, and the answer waits until the sleep is over; fractions count,
      // so 0.25 is 250 ms.
      std::this_thread::sleep_for(std::chrono::duration<double>(arguments[0].get<double>()));
      return Value();
    }
    if (selector == "exit:") {
      if (arguments.size() != 1 || !arguments[0].is_number_integer()) throw NSException("exit: takes a status");
      // Ends the process at once, without destructors or exit handlers, so this call is never
      // answered.
      _exit(arguments[0].get<int>());
    }
    throw NSException(fmt::format("{} is not a selector of the probe", selector));
  }
};

// Constructed during static initialization, which makes the class known by this name before any
// call is made.
const platform::NSClassRegistration<SandboxProbe> registration("SandboxProbe");

}  // namespace
