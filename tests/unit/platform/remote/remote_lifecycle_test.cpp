// Lifecycle of remote connections when the code they call turns on them: a
// connection invalidated inside the call it is serving, a connection destroyed
// while a call on it waits, a service that goes away in the middle of an answer,
// a caller stopped past its deadline while the answer came.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/linux/remote/RemoteWire.h"
#include "remote_test_service.h"

namespace {

using namespace remotetest;
namespace wire = platform::wire;

constexpr const char* kName = "com.example.lifecycle";

class Root : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector == "echo:") return arguments.at(0);
    if (selector == "invalidateMe") {
      // The connection this very call arrived on ends before the call returns.
      NSConnection::connectionForCurrentRequest()->invalidate();
      return "unsent";
    }
    if (selector == "callBack:") {
      auto proxy = NSConnection::connectionForCurrentRequest()->proxyFromValue(arguments.at(0));
      return proxy->call("drop");
    }
    throw NSException("unrecognized selector " + selector);
  }
};

class RemoteLifecycle : public ::testing::Test {
 protected:
  PrivateRoot root;
  Root object;
};

std::string lostReason() { return std::string("The connection to ") + kName + " was lost"; }

TEST_F(RemoteLifecycle, ConnectionInvalidatedInsideTheCallItServes) {
  Service service(kName, &object);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  try {
    proxy->call("invalidateMe");
    ADD_FAILURE() << "the call was answered over a connection that was invalidated";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), lostReason());
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 1; }));
  EXPECT_EQ(service.deathNotices()[0].thread, service.threadId());
  EXPECT_FALSE(service.deathNotices()[0].validWhenPosted);

  // The service itself goes on serving.
  auto other = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(other->call("echo:", {7}), 7);
}

// Called back by the service while this side waits for "callBack:"; ends the very
// connection the outer call waits on and lets go of its last reference.
class Dropper : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>&) override {
    if (selector != "drop") throw NSException("unrecognized selector " + selector);
    auto connection = proxy->connectionForProxy();
    connection->invalidate();
    connection.reset();
    proxy.reset();  // the NSConnection is destroyed here, under the waiting call
    return "dropped";
  }
  std::shared_ptr<platform::NSDistantObject> proxy;
};

TEST_F(RemoteLifecycle, ConnectionDestroyedWhileACallOnItWaits) {
  Service service(kName, &object);
  auto dropper = std::make_shared<Dropper>();
  dropper->proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  auto& caller = *dropper->proxy;  // the call below outlives the proxy object's owner
  Value reference = dropper->proxy->connectionForProxy()->reference(dropper);
  try {
    caller.call("callBack:", {reference});
    ADD_FAILURE() << "a call on a destroyed connection was answered";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), lostReason());
  }
  EXPECT_EQ(dropper->proxy, nullptr);
  ASSERT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 1; }));
}

// A service that speaks the wire format by hand: greets one peer, takes its first
// request and sends half of an answer before it goes away.
class HalfAnsweringService {
 public:
  explicit HalfAnsweringService(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / kName).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(listen(listener_, 1), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~HalfAnsweringService() {
    thread_.join();
    close(listener_);
  }

 private:
  void run() {
    int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    readFrame(peer);  // hello
    std::vector<std::uint8_t> frame;
    wire::encodeVerdict(frame, true);
    send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
    readFrame(peer);  // the request
    frame.clear();
    wire::encodeAnswer(frame, 1, std::string(1000, 'x'));
    send(peer, frame.data(), frame.size() / 2, MSG_NOSIGNAL);
    close(peer);
  }
  static void readFrame(int fd) {
    std::uint8_t header[4];
    if (recv(fd, header, 4, MSG_WAITALL) != 4) return;
    std::vector<std::uint8_t> payload(wire::readFrameLength(header));
    if (!payload.empty()) recv(fd, payload.data(), payload.size(), MSG_WAITALL);
  }
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(RemoteLifecycle, ServiceGoingAwayInTheMiddleOfAnAnswerEndsTheWaitingCall) {
  HalfAnsweringService service(root.dir.path() / "var/run/mirvane");
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  ::testing::internal::CaptureStderr();
  try {
    proxy->call("echo:", {"anything"});
    ADD_FAILURE() << "a half-sent answer was taken for an answer";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), lostReason());
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the peer closed the connection in the middle of a frame"), std::string::npos) << log;
  EXPECT_FALSE(proxy->connectionForProxy()->isValid());
}

// The state letter of a process (R, S, T, ...), from /proc.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// In a process of its own: stops its caller (whose process id comes with the call),
// answers while the caller is stopped, and lets it go on only well past the
// caller's deadline.
class StopsItsCaller : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector != "stopMe:") throw NSException("unrecognized selector " + selector);
    const pid_t caller = arguments.at(0).get<pid_t>();
    kill(caller, SIGSTOP);
    testsupport::waitFor([&] { return stateOf(caller) == 'T'; });
    std::thread([caller] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      kill(caller, SIGCONT);
    }).detach();
    return "answered while you were stopped";
  }
};

TEST_F(RemoteLifecycle, ACallerStoppedPastItsDeadlineTakesTheAnswerThatCameMeanwhile) {
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    const pid_t test = getppid();
    StopsItsCaller stopper;
    Service service(kName, &stopper);
    // Until the test is done with it; a parent that goes away ends it too.
    for (int second = 0; second < 120 && getppid() == test; ++second)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    _exit(0);
  }
  // The caller that is stopped is a process of its own, alone in its process group:
  // were it in a group with others (the test runner's other tests, say), any of them
  // ending while it is stopped could leave the group orphaned, and the kernel would
  // hang it up.
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    setpgid(0, 0);
    int outcome = 3;
    // The call is made on a thread of its own, as an application's feed makes it.
    std::thread([&] {
      std::shared_ptr<platform::NSDistantObject> proxy;
      if (!testsupport::waitFor([&] {
            try {
              proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
              return true;
            } catch (const NSException&) {
              return false;
            }
          })) {
        outcome = 4;
        return;
      }
      proxy->connectionForProxy()->setReplyTimeout(1);
      try {
        outcome = proxy->call("stopMe:", {static_cast<int>(getpid())}) == "answered while you were stopped" ? 0 : 1;
      } catch (const NSException& e) {
        std::fprintf(stderr, "%s\n", e.reason().c_str());
        outcome = 2;
      }
    }).join();
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the caller ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another answer, 2: the call failed (its reason is above), 3-4: no call made";
}

}  // namespace
