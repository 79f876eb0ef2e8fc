// Remote-object messaging between a service thread and clients in this process,
// raw sockets that misbehave, and a second process that holds a name.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>

#include "platform/linux/remote/RemoteWire.h"
#include "remote_test_service.h"

namespace {

using namespace remotetest;
using platform::NSDistantObject;
namespace wire = platform::wire;

// Serves twice over: the name clients look up, and the file name of the socket that socketPath()
// builds.
constexpr const char* kName = "com.example.toy";

// The object most of these tests publish. Where a Service runs it, performSelector() is called on
// the service's thread while the test thread waits or looks on. A failure reaches the caller by
// being thrown here as an NSException, whose reason the tests compare word for word.
class ToyRoot : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    // Counted before the selector is looked at, so a call that raises or is not recognized counts
    // too. A count of 0 therefore shows that no request reached the object at all.
    ++calls;
    if (selector == "echo:") return arguments.at(0);
    if (selector == "fail:") throw NSException(arguments.at(0).get<std::string>());
    if (selector == "big:") return std::string(arguments.at(0).get<std::size_t>(), 'x');
    if (selector == "answerAfter:") {
      // Sleeps on the thread that serves the call, so to the caller the whole delay is a wait for
      // a late answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(arguments.at(0).get<int>()));
      return true;
    }
    if (selector == "callBack:with:") {
      // The proxy leads back over the connection this request came on. The original caller must
      // therefore answer "ping:" while it still waits for "callBack:with:", and the result of the
      // inner call becomes the answer to the outer one.
      auto proxy = NSConnection::connectionForCurrentRequest()->proxyFromValue(arguments.at(0));
      return proxy->call("ping:", {arguments.at(1)});
    }
    throw NSException("unrecognized selector " + selector);
  }
  // Atomic because the service's thread increments it while the test thread reads it.
  std::atomic<int> calls{0};
};

std::string socketPath(const PrivateRoot& root, const std::string& name = kName) {
  return (root.dir.path() / "var/run/mirvane" / name).string();
}

// A peer that speaks the wire format by hand.
class RawPeer {
 public:
  // The address starts zeroed and at most its size less one byte is copied, so the path stays
  // terminated. The checks here are EXPECT because an ASSERT returns from its function, which a
  // constructor does not allow.
  explicit RawPeer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    // Bounds each receive to ten seconds. If the service keeps the connection open when it should
    // have closed it, closedByService() returns false instead of hanging the test.
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawPeer() { close(fd_); }
  int fd() const { return fd_; }

  void sendBytes(const std::string& bytes) {
    // MSG_NOSIGNAL matters because the service may already have closed its end: the send then
    // fails with an error that is reported here, where a SIGPIPE would end the whole test process.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Puts a four-byte length, lowest byte first, ahead of the payload; the length does not count
  // itself. A payload of 300 bytes (0x012C) gets the header 2C 01 00 00.
  static std::string frame(const std::string& payload) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(payload.size() >> (8 * i));
    return out + payload;
  }
  static std::string msgpack(const Value& value) {
    auto bytes = Value::to_msgpack(value);
    return std::string(bytes.begin(), bytes.end());
  }
  // Only sends the greeting. The service's verdict is still to come, so a test has to take it with
  // readMessage() before it reads answers.
  void hello() { sendBytes(frame(msgpack({{"type", "hello"}, {"version", 1}}))); }

  // Reads one frame's payload; nullopt at end of stream.
  std::optional<Value> readMessage() {
    // A time-out or a receive error also ends up as nullopt, since readExactly() then returns what
    // little it has, and fewer than four bytes are no header.
    std::string header = readExactly(4);
    if (header.size() < 4) return std::nullopt;
    std::uint32_t length = wire::readFrameLength(reinterpret_cast<const std::uint8_t*>(header.data()));
    std::string payload = readExactly(length);
    return Value::from_msgpack(payload);
  }
  // True when the service has closed its end (after any pending bytes).
  bool closedByService() {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // A reset counts as closed as well: on Linux the peer sees one when a local socket is closed
      // with received bytes still unread, which is likely after malformed input.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;  // time-out
    }
  }

 private:
  // A stream may deliver a frame in pieces, so this loops until it has the full size, the stream
  // ends or a receive fails. Each receive is capped at what is still missing, so no byte of the
  // next frame is taken: 5000 bytes need at least two receives, of at most 4096 and then the rest.
  std::string readExactly(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd_ = -1;
};

// The root gives each test its own place for sockets. Services are handed a bare pointer to the
// toy and are locals of the test bodies, so they are gone before the fixture's members are
// destroyed.
class RemoteMessaging : public ::testing::Test {
 protected:
  PrivateRoot root;
  ToyRoot toy;
};

TEST_F(RemoteMessaging, CallsAnswerWithTheValueSent) {
  Service service(kName, &toy);
  ASSERT_TRUE(service.registered());
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  // Each value makes the trip twice, as an argument and as an answer, and must compare equal
  // afterwards. 1 << 63 is one more than the largest signed 64-bit integer, so it survives only if
  // unsigned numbers are kept as such.
  const Value cases[] = {
      nullptr,
      true,
      false,
      0,
      42,
      -7,
      std::uint64_t{1} << 63,
      1.5,
      "",
      "h\u00e9llo \u2713 /tmp/a b",
      Value::array({1, "two", nullptr}),
      Value{{"action", 4}, {"path", "/a"}, {"destPath", "/b"}},
      Value::array({Value{{"nested", Value::array({Value::object()})}}}),
  };
  for (const auto& value : cases) EXPECT_EQ(proxy->call("echo:", {value}), value) << value.dump();

  // The service is a thread of this same process, so the credentials the client sees for its peer
  // are the test's own, and so are those the service sees for the client.
  const auto& peer = proxy->connectionForProxy()->peerCredentials();
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(service.askedAbout().size(), 1u);
  EXPECT_EQ(service.askedAbout()[0]->peerCredentials().pid, getpid());
}

// A caller waiting for a slow answer, within its reply time-out, sleeps until the
// answer comes: the thread is not woken at every second of the wait.
TEST_F(RemoteMessaging, AWaitForALateAnswerSleepsThrough) {
  Service service(kName, &toy);
  ASSERT_TRUE(service.registered());
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  proxy->connectionForProxy()->setReplyTimeout(60);
  // Made before the counter is read, so whatever switches the first call costs are left out of the
  // count.
  EXPECT_EQ(proxy->call("echo:", {1}), 1);
  const auto before = testsupport::voluntarySwitchesOfThisThread();
  EXPECT_EQ(proxy->call("answerAfter:", {4000}), true);
  // A sleep that is not interrupted costs about one voluntary switch. Waking at every second of
  // the 4000 ms wait would cost about four, which is over the bound of three.
  EXPECT_LE(testsupport::voluntarySwitchesOfThisThread() - before, 3u);
}

// A timer's handler makes a call that waits longer than the pass's own limit is away:
// the call gets its answer, and the passes after it still end at their limit, without
// spinning on the deadline the call left behind (the thread's CPU time tells).
TEST_F(RemoteMessaging, ACallFromATimerLeavesThePassesTheirOwnLimit) {
  Service service(kName, &toy);
  ASSERT_TRUE(service.registered());
  // Runs on a thread of its own, so the CPU clock read below covers this work alone. The get() at
  // the end waits for it, which keeps the captured references valid, and passes on an exception
  // thrown inside.
  std::async(std::launch::async, [&] {
    auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
    proxy->connectionForProxy()->setReplyTimeout(60);
    bool answered = false;
    // Due in an hour, so it cannot fire during the test, yet the loop has a timer pending through
    // all its passes, also after the other one has fired.
    auto keeper = platform::NSTimer::scheduledTimerWithTimeInterval(
        3600, [](platform::NSTimer&) {}, nullptr, false);
    // Fires after about 50 ms and is answered some 500 ms later, so at about 550 ms. The call's
    // own deadline lies 60 seconds away, far beyond the 1500 ms limit of the pass it runs in, and
    // must not replace that limit.
    auto caller = platform::NSTimer::scheduledTimerWithTimeInterval(
        0.05, [&](platform::NSTimer&) { answered = proxy->call("answerAfter:", {500}) == true; }, nullptr, false);
    auto threadCpu = [] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto cpuBefore = threadCpu();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::milliseconds(1500);
    auto& loop = platform::NSRunLoop::currentRunLoop();
    // Passes that handled something return true and the loop goes on; the pass that reaches the
    // limit returns false and ends it. The cap of 1000 passes stops a loop that would keep
    // returning true.
    for (int pass = 0; pass < 1000 && loop.runModeBeforeDate(limit); ++pass) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answered);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // From the answer at about 550 ms to the limit at 1500 ms there is nothing to do for some 950
    // ms. Spinning through that time would use well over 500 ms of CPU, while sleeping uses next
    // to none. The checks on elapsed time rule out passes that end early or wait for the call's 60
    // seconds.
    EXPECT_LT(threadCpu() - cpuBefore, std::chrono::milliseconds(500));
    keeper->invalidate();
  }).get();
}

TEST_F(RemoteMessaging, RaisedFailuresCarryTheirReasonAndTheConnectionGoesOn) {
  Service service(kName, &toy);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  try {
    proxy->call("fail:", {"the disk is on fire"});
    ADD_FAILURE() << "no failure raised";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), "the disk is on fire");
  }
  try {
    proxy->call("frobnicate:", {1});
    ADD_FAILURE() << "no failure raised";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), "unrecognized selector frobnicate:");
  }
  // A call to an object id the service never handed out.
  auto stranger = proxy->connectionForProxy()->proxyFromValue(wire::objectReference(99));
  // The proxy is made outside the try block, since making it for an unknown id is not expected to
  // fail. Only the call brings the service's reply that it has no such object.
  try {
    stranger->call("echo:", {1});
    ADD_FAILURE() << "no failure raised";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), "No object with id 99 on this connection");
  }
  // Uses the same proxy as the failed calls, so an answer here means that none of them cost the
  // connection; the absence of death notices says the same from the service's side.
  EXPECT_EQ(proxy->call("echo:", {"still here"}), "still here");
  EXPECT_TRUE(service.deathNotices().empty());
}

TEST_F(RemoteMessaging, NothingServesTheNameRaises) {
  try {
    NSConnection::rootProxyForConnectionWithRegisteredName("com.example.nobody");
    ADD_FAILURE() << "lookup succeeded";
  } catch (const NSException& e) {
    // With a hint for the usual reason on a terminal: another MIRVANE_ROOT.
    EXPECT_TRUE(e.reason().starts_with("No service named com.example.nobody is running")) << e.reason();
    EXPECT_NE(e.reason().find("MIRVANE_ROOT"), std::string::npos) << e.reason();
  }
  // A name is used as a file name in the service folder, and this one would lead out of it.
  EXPECT_THROW(NSConnection::rootProxyForConnectionWithRegisteredName("../etc"), NSException);
}

TEST_F(RemoteMessaging, RefusedPeerFailsItsLookupAndLeavesNoTrace) {
  Service service(kName, &toy, [](const std::shared_ptr<NSConnection>&) { return false; });
  try {
    NSConnection::rootProxyForConnectionWithRegisteredName(kName);
    ADD_FAILURE() << "lookup succeeded";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), std::string("The service ") + kName + " refused this connection");
  }
  auto asked = service.askedAbout();
  ASSERT_EQ(asked.size(), 1u);
  // Polled, because the client learns of the refusal from the other thread and the service's end
  // may still be valid for a moment.
  EXPECT_TRUE(testsupport::waitFor([&] { return !asked[0]->isValid(); }));
  EXPECT_EQ(toy.calls, 0);

  // Without an acceptor the next peer is let in, which shows that the refusal left the service
  // itself working. The empty list of notices at the end shows that a refused peer is not reported
  // as one that died.
  service.setAcceptor(nullptr);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(proxy->call("echo:", {1}), 1);
  EXPECT_TRUE(service.deathNotices().empty());
}

TEST_F(RemoteMessaging, PeerLeavingPostsOneDeathNoticeOnTheServingThread) {
  Service service(kName, &toy);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(proxy->call("echo:", {1}), 1);
  // The service's end of the client's connection. Holding on to it also keeps its address from
  // being reused, so comparing it with the notice's object further down identifies this very
  // connection.
  auto child = service.askedAbout().at(0);
  EXPECT_TRUE(child->isValid());

  proxy.reset();  // the last reference: the client's socket closes
  ASSERT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 1; }));
  auto notice = service.deathNotices()[0];
  EXPECT_EQ(notice.object, child.get());
  EXPECT_FALSE(notice.validWhenPosted);
  EXPECT_EQ(notice.thread, service.threadId());
  EXPECT_FALSE(child->isValid());

  // Invalidated from another thread: invalid at once, the notice comes from the
  // serving thread, and the client's next call finds its connection lost.
  auto second = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(second->call("echo:", {2}), 2);
  // Connections are listed in the order they arrived, and the first one stays listed after its
  // death, so the second client is at index 1.
  auto secondChild = service.askedAbout().at(1);
  secondChild->invalidate();
  EXPECT_FALSE(secondChild->isValid());
  ASSERT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 2; }));
  EXPECT_EQ(service.deathNotices()[1].object, secondChild.get());
  EXPECT_EQ(service.deathNotices()[1].thread, service.threadId());
  try {
    second->call("echo:", {3});
    ADD_FAILURE() << "call on a dead connection succeeded";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), std::string("The connection to ") + kName + " was lost");
  }
}

// Lives on the client's side and notes the thread it is called on, which lets the test tell that
// the waiting caller itself served the call.
class Pinger : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector != "ping:") throw NSException("unrecognized selector " + selector);
    thread = std::this_thread::get_id();
    return "pong " + arguments.at(0).get<std::string>();
  }
  std::thread::id thread;
};

TEST_F(RemoteMessaging, ObjectHandedByReferenceIsCalledBackWhileTheCallerWaits) {
  Service service(kName, &toy);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  auto pinger = std::make_shared<Pinger>();
  auto connection = proxy->connectionForProxy();
  Value reference = connection->reference(pinger);
  EXPECT_EQ(connection->reference(pinger), reference);  // one id per object
  // The test thread sends "callBack:with:" and waits; the service answers it by calling "ping:" on
  // the reference; the test thread serves that call during its wait, and "pong hi" travels to the
  // service and back as the outer answer.
  EXPECT_EQ(proxy->call("callBack:with:", {reference, "hi"}), "pong hi");
  EXPECT_EQ(pinger->thread, std::this_thread::get_id());
  EXPECT_EQ(proxy->call("callBack:with:", {reference, "again"}), "pong again");
  connection->invalidate();  // it exports an object, so the run loop would keep it open
}

TEST_F(RemoteMessaging, EachInputSourceEndsOnePass) {
  // The service runs on this thread, so the test can step it one pass at a time.
  auto service = NSConnection::connection();
  // No Service is used here, so no other thread runs a loop for this connection: nothing is
  // accepted or served until the test itself runs a pass.
  ASSERT_TRUE(service->registerName(kName));
  service->setRootObject(&toy);
  std::vector<const void*> notices;
  // Registered with no particular object, so it hears of any connection's end. The handler refers
  // to a local vector, which is why the observer has to be removed before the test returns.
  platform::NSNotificationCenter::defaultCenter().addObserver(
      this, platform::NSConnectionDidDieNotification, nullptr,
      [&](const platform::NSNotification& n) { notices.push_back(n.object); });
  auto& loop = NSRunLoop::currentRunLoop();

  {
    // Connecting succeeds although nobody has accepted yet: the kernel queues the connection on
    // the listening socket, and the first pass below takes it from there.
    RawPeer peer(socketPath(root));
    // Greeting and two requests in one write: they arrive together, yet each is
    // one pass.
    std::string bytes = RawPeer::frame(RawPeer::msgpack({{"type", "hello"}, {"version", 1}}));
    for (int id : {1, 2})
      bytes += RawPeer::frame(RawPeer::msgpack(
          {{"type", "request"}, {"id", id}, {"target", 0}, {"selector", "echo:"}, {"arguments", {id}}}));
    peer.sendBytes(bytes);

    EXPECT_TRUE(loop.runModeBeforeDate(platform::distantFuture()));  // accept
    EXPECT_TRUE(loop.runModeBeforeDate(platform::distantFuture()));  // hello
    EXPECT_EQ(toy.calls, 0);
    // Both requests were sent in one write, so the second may already have been read along with
    // the first, and then the socket alone would not wake the loop. It must still count as input,
    // or the next pass would wait until the distant future.
    EXPECT_TRUE(loop.runModeBeforeDate(platform::distantFuture()));
    EXPECT_EQ(toy.calls, 1);
    EXPECT_TRUE(loop.runModeBeforeDate(platform::distantFuture()));
    EXPECT_EQ(toy.calls, 2);
    EXPECT_EQ(peer.readMessage(), Value({{"type", "accepted"}}));
    EXPECT_EQ(peer.readMessage(), Value({{"type", "answer"}, {"id", 1}, {"value", 1}}));
    EXPECT_EQ(peer.readMessage(), Value({{"type", "answer"}, {"id", 2}, {"value", 2}}));
    // False means that the time ran out with nothing handled: the four passes above used up all
    // the input.
    EXPECT_FALSE(loop.runModeBeforeDate(std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
  }
  EXPECT_TRUE(loop.runModeBeforeDate(platform::distantFuture()));  // the hang-up
  EXPECT_EQ(notices.size(), 1u);

  service->invalidate();
  EXPECT_FALSE(service->isValid());
  EXPECT_FALSE(std::filesystem::exists(socketPath(root)));
  platform::NSNotificationCenter::defaultCenter().removeObserver(this);
}

// The helper that holds a name in a process of its own; run by the test below.
TEST(RemoteHelper, DISABLED_HoldName) {
  // Without this variable the helper skips itself, so running all disabled tests by hand does not
  // leave it serving for good.
  const char* name = getenv("MIRVANE_TEST_HOLD_NAME");
  if (name == nullptr) GTEST_SKIP();
  auto connection = NSConnection::connection();
  ToyRoot toy;
  connection->setRootObject(&toy);
  if (!connection->registerName(name)) {
    std::cout << "refused" << std::endl;
    return;
  }
  // The flush in std::endl is needed: the parent waits to see this word while the process goes on
  // running, and text left in a buffer would not reach it.
  std::cout << "holding" << std::endl;
  while (NSRunLoop::currentRunLoop().runModeBeforeDate(platform::distantFuture())) {
  }
}

TEST_F(RemoteMessaging, NameHeldByALiveProcessIsRefusedAndAStaleOneIsReplaced) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::ChildProcess::Options options;
  // Sharing the root makes both processes compete for the same socket path. The child is this test
  // program again, and it needs both flags below because the helper's name marks it as disabled.
  options.environment = {{"MIRVANE_ROOT", root.dir.path().string()}, {"MIRVANE_TEST_HOLD_NAME", kName}};
  testsupport::ChildProcess holder(
      self, {"--gtest_also_run_disabled_tests", "--gtest_filter=RemoteHelper.DISABLED_HoldName"}, options);
  ASSERT_TRUE(testsupport::waitFor([&] { return holder.standardOutput().find("holding") != std::string::npos; }))
      << holder.standardOutput() << holder.standardError();

  auto contender = NSConnection::connection();
  EXPECT_FALSE(contender->registerName(kName));
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(proxy->call("echo:", {"from the holder"}), "from the holder");
  // The process id proves that the answer came from the other process and not from the contender
  // in this one.
  EXPECT_EQ(proxy->connectionForProxy()->peerCredentials().pid, holder.pid());
  proxy.reset();

  // SIGKILL cannot be caught, so the holder gets no chance to remove its socket. Waiting for its
  // end then makes sure that what is found afterwards is stale: a socket file that exists but that
  // nobody listens on.
  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait().has_value());
  struct stat st {};
  ASSERT_EQ(lstat(socketPath(root).c_str(), &st), 0) << "the crash should leave the socket behind";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_THROW(NSConnection::rootProxyForConnectionWithRegisteredName(kName), NSException);

  // Takes the name over although the old socket file is still in place; the fresh client's answer
  // then comes from this process.
  Service service(kName, &toy);
  ASSERT_TRUE(service.registered());
  auto fresh = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(fresh->call("echo:", {"from the new holder"}), "from the new holder");
  // Within one process a second claim fails too while the first is held.
  EXPECT_FALSE(NSConnection::connection()->registerName(kName));

  struct stat folder {};
  ASSERT_EQ(stat((root.dir.path() / "var/run/mirvane").c_str(), &folder), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so 0755 must match exactly.
  // Ownership by user 0 means that the test is expected to run as root.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, 0u);
}

TEST_F(RemoteMessaging, NamesOfOtherUsersLiveInTheirOwnFolder) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto tmp = root.dir.path() / "tmp";
  std::filesystem::create_directory(tmp);
  // Set explicitly because the mode of a newly created folder is cut by the umask. The other user
  // must be able to make a folder in here.
  chmod(tmp.c_str(), 01777);
  testsupport::ChildProcess::Options options;
  options.environment = {{"MIRVANE_ROOT", root.dir.path().string()}, {"MIRVANE_TEST_HOLD_NAME", kName}};
  options.runAsUser = 65534;
  options.runAsGroup = 65534;
  const std::vector<std::string> helper{"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=RemoteHelper.DISABLED_HoldName"};
  auto folder = tmp / "mirvane-65534";
  {
    testsupport::ChildProcess holder(self, helper, options);
    ASSERT_TRUE(testsupport::waitFor([&] { return holder.standardOutput().find("holding") != std::string::npos; }))
        << holder.standardOutput() << holder.standardError();
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(std::filesystem::exists(folder / kName));
    // Root looks only in its own folder: another user's name is not root's service.
    EXPECT_THROW(NSConnection::rootProxyForConnectionWithRegisteredName(kName), NSException);
  }
  // A folder in that place that belongs to someone else is never used, and does not
  // block the name either: the user's names then live in a folder of its own beside it.
  std::filesystem::remove_all(folder);
  // Made by the test's own user, root. Its name and its mode of 0700 are just what the helper
  // would want, so the owner is all that is wrong with it.
  std::filesystem::create_directory(folder);
  chmod(folder.c_str(), 0700);
  testsupport::ChildProcess beside(self, helper, options);
  ASSERT_TRUE(testsupport::waitFor([&] { return beside.standardOutput().find("holding") != std::string::npos; }))
      << beside.standardOutput() << beside.standardError();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::vector<std::filesystem::path> used;
  // The dash at the end of the prefix leaves out the folder "mirvane-65534" itself, so only
  // folders made beside it are collected.
  for (const auto& entry : std::filesystem::directory_iterator(tmp))
    if (entry.path().filename().string().rfind("mirvane-65534-", 0) == 0) used.push_back(entry.path());
  ASSERT_EQ(used.size(), 1u);
  struct stat st {};
  ASSERT_EQ(lstat(used[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(std::filesystem::exists(used[0] / kName));
  // The name is still held once: a second holder of the same user finds it there.
  testsupport::ChildProcess second(self, helper, options);
  // This helper ends on its own because its registration is refused. That happens only if it
  // settles on the same folder as the first holder; with a folder of its own it would hold the
  // name a second time and keep running.
  ASSERT_TRUE(second.wait().has_value());
  EXPECT_NE(second.standardOutput().find("refused"), std::string::npos) << second.standardOutput();
}

TEST_F(RemoteMessaging, SymlinkedServiceFolderIsRefused) {
  testsupport::TempDir elsewhere;
  std::filesystem::create_directories(root.dir.path() / "var/run");
  // The link leads to a real, empty folder in which a socket could well be made, so the link
  // itself is the only reason to refuse. That folder must still be empty afterwards.
  std::filesystem::create_directory_symlink(elsewhere.path(), root.dir.path() / "var/run/mirvane");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(NSConnection::connection()->registerName(kName));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("is not a folder"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// One row of the table below. The bytes go out as they are, so they include their frame header;
// greetFirst says whether the handshake is completed before them; logged is a piece of text that
// must turn up in the service's log.
struct BadInput {
  const char* label;
  bool greetFirst;
  std::string bytes;
  const char* logged;
};

// In MessagePack 0x91 starts a list of one element, so a depth of 3 gives 91 91 91 01, which is
// [[[1]]]. Each level costs a single byte, so extreme nesting fits in a small frame.
std::string deepList(int depth) {
  std::string payload(static_cast<std::size_t>(depth), '\x91');
  return payload + '\x01';
}

TEST_F(RemoteMessaging, MalformedInputEndsOnlyThatConnection) {
  Service service(kName, &toy);
  auto steady = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  // Starts from a request that is correct in full and replaces only the given fields, so each case
  // is wrong in one respect. An empty object leaves it correct, which suits the case where only
  // its place before the greeting is wrong.
  auto request = [](Value fields) {
    Value message = {{"type", "request"}, {"id", 1}, {"target", 0}, {"selector", "echo:"}, {"arguments", {1}}};
    message.update(fields);
    return RawPeer::frame(RawPeer::msgpack(message));
  };
  // Written out because update() can add or replace a field but cannot take one away.
  Value noSelector = {{"type", "request"}, {"id", 1}, {"target", 0}, {"arguments", Value::array()}};
  // The explicit length of 4 keeps the zero bytes of a header, which would otherwise end the
  // string. The last row's header 64 00 00 00 promises 100 bytes and only ten follow; in the
  // second row 0x93 announces three elements and two are there.
  const BadInput cases[] = {
      {"garbage", true, RawPeer::frame("\xc1\xc1\xc1\xc1"), "bad MessagePack"},
      {"truncated payload", true, RawPeer::frame("\x93\x01\x02"), "bad MessagePack"},
      {"oversized length", true, std::string("\xff\xff\xff\xff", 4) + "x", "more than the limit"},
      {"empty payload", true, RawPeer::frame(""), "bad MessagePack"},
      {"not a map", true, RawPeer::frame(RawPeer::msgpack(Value::array({1, 2}))), "not a map"},
      {"missing selector", true, RawPeer::frame(RawPeer::msgpack(noSelector)), "lacks"},
      {"selector of the wrong type", true, request({{"selector", 7}}), "lacks"},
      {"negative id", true, request({{"id", -1}}), "lacks"},
      {"arguments not a list", true, request({{"arguments", "x"}}), "argument list"},
      {"selector not UTF-8", true, request({{"selector", "\xff\xfe"}}), "not valid UTF-8"},
      {"argument not UTF-8", true, request({{"arguments", {"ok", "\xc0\xaf"}}}), "not valid UTF-8"},
      {"nested too deeply", true, RawPeer::frame(deepList(100000)), "nested too deeply"},
      {"unknown type", true, RawPeer::frame(RawPeer::msgpack({{"type", "gossip"}})), "unknown message type"},
      {"answer to no call", true, RawPeer::frame(RawPeer::msgpack({{"type", "answer"}, {"id", 5}, {"value", 1}})),
       "an answer to no call"},
      {"request before hello", false, request(Value::object()), "out of order"},
      {"hello of another version", false, RawPeer::frame(RawPeer::msgpack({{"type", "hello"}, {"version", 9}})),
       "unsupported protocol version"},
      {"end in mid-frame", true, std::string("\x64\x00\x00\x00", 4) + "0123456789", "middle of a frame"},
  };
  // Grows over the whole table, as the service's list of notices does. The two cases that send no
  // valid greeting add nothing to it.
  std::size_t expectedNotices = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    {
      RawPeer peer(socketPath(root));
      if (c.greetFirst) {
        peer.hello();
        EXPECT_EQ(peer.readMessage(), Value({{"type", "accepted"}}));
        ++expectedNotices;  // an accepted peer that goes away is reported
      }
      peer.sendBytes(c.bytes);
      // Ends only the sending direction. Without it the service would go on waiting for the other
      // 90 bytes of the frame; the receiving direction stays open so that closedByService() can
      // still see the service hang up.
      if (std::string(c.label) == "end in mid-frame") shutdown(peer.fd(), SHUT_WR);
      EXPECT_TRUE(peer.closedByService());
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == expectedNotices; }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Closing the connection with peer pid"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(steady->call("echo:", {c.label}), c.label);
  }
  // Each case adds one echo from the steady client, so any malformed request that reached the
  // object would push the count above the number of cases.
  EXPECT_EQ(toy.calls, static_cast<int>(std::size(cases)));  // only the steady client's calls
}

TEST_F(RemoteMessaging, PeerThatDoesNotReadItsAnswersIsCutOff) {
  Service service(kName, &toy);
  auto steady = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  ::testing::internal::CaptureStderr();
  {
    RawPeer greedy(socketPath(root));
    greedy.hello();
    ASSERT_EQ(greedy.readMessage(), Value({{"type", "accepted"}}));
    // Each answer is 32 MiB; after a few the queue passes its bound.
    std::string requests;
    // Eight answers of 32 MiB make 256 MiB in all, and the peer reads nothing after its
    // acceptance.
    for (int id = 1; id <= 8; ++id)
      requests += RawPeer::frame(RawPeer::msgpack(
          {{"type", "request"}, {"id", id}, {"target", 0}, {"selector", "big:"}, {"arguments", {32 * 1024 * 1024}}}));
    greedy.sendBytes(requests);
    // Waited for while the peer's socket is still open, so the notice can only come from the
    // service ending the connection, not from the peer leaving.
    ASSERT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 1; }, std::chrono::seconds(60)));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("wait unread"), std::string::npos) << log;
  EXPECT_EQ(steady->call("echo:", {"served"}), "served");
}

}  // namespace

namespace {

// Defers its answers: held until another call (or another thread) gives them.
class DeferringRoot : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector == "echo:") return arguments.at(0);
    if (selector == "later") {
      // Keeping the handle keeps the call open. The value returned after deferring is not sent;
      // the caller gets what is later given to the handle.
      held_.push_back(NSConnection::deferAnswerForCurrentRequest());
      return "not this";
    }
    if (selector == "releaseFromAnotherThread:") {
      // Takes the oldest held answer, so a "later" call must have come first; front() on an empty
      // list is undefined.
      auto answer = held_.front();
      held_.erase(held_.begin());
      // The thread only hands the work over to the serving thread, which is still busy in this
      // very method. The answer is thus still pending after the join, and the call returns true.
      // The handle and the value are captured by copy because the work runs after this frame is
      // gone.
      std::thread([answer, value = arguments.at(0)] {
        answer->performOnServingThread([answer, value] { answer->answer(value); });
      }).join();
      return answer->isPending();
    }
    if (selector == "failAfterDeferring") {
      held_.push_back(NSConnection::deferAnswerForCurrentRequest());
      throw NSException("failed after deferring");
    }
    if (selector == "forget") {
      // The handle is dropped at once, which leaves nobody able to answer; the caller then gets a
      // failure instead of waiting on.
      NSConnection::deferAnswerForCurrentRequest();
      return nullptr;
    }
    throw NSException("unrecognized selector " + selector);
  }

 private:
  std::vector<std::shared_ptr<platform::NSDeferredAnswer>> held_;  // service thread only
};

// Looks without taking any bytes, so a later readMessage() still finds the whole frame. A hang-up
// counts as readable too.
bool readableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

TEST_F(RemoteMessaging, ADeferredAnswerLetsOtherPeersBeServedAndKeepsItsPeersOrder) {
  DeferringRoot deferring;
  Service service(kName, &deferring);
  RawPeer waiting(socketPath(root));
  // Sent by hand because a proxy's call waits for its answer, while this peer has to have its
  // second request queued behind the unanswered first.
  std::string bytes = RawPeer::frame(RawPeer::msgpack({{"type", "hello"}, {"version", 1}}));
  bytes += RawPeer::frame(RawPeer::msgpack(
      {{"type", "request"}, {"id", 1}, {"target", 0}, {"selector", "later"}, {"arguments", Value::array()}}));
  bytes += RawPeer::frame(RawPeer::msgpack(
      {{"type", "request"}, {"id", 2}, {"target", 0}, {"selector", "echo:"}, {"arguments", {"after"}}}));
  waiting.sendBytes(bytes);
  EXPECT_EQ(waiting.readMessage(), Value({{"type", "accepted"}}));

  // Another peer is served while the first waits, and the first's next call waits
  // behind its deferred one.
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  EXPECT_EQ(proxy->call("echo:", {"other"}), "other");
  // The echo with id 2 could be answered at once, so 200 ms of silence shows that it is held back
  // to keep this peer's answers in order.
  EXPECT_FALSE(readableWithin(waiting.fd(), std::chrono::milliseconds(200)));

  // Given from another thread, on the serving thread; then the next call is served.
  EXPECT_EQ(proxy->call("releaseFromAnotherThread:", {"first"}), true);
  EXPECT_EQ(waiting.readMessage(), Value({{"type", "answer"}, {"id", 1}, {"value", "first"}}));
  EXPECT_EQ(waiting.readMessage(), Value({{"type", "answer"}, {"id", 2}, {"value", "after"}}));

  // A failure raised after deferring is the answer; an answer never given is a
  // failure; either way the connection goes on.
  for (const auto& [selector, reason] : {std::pair{"failAfterDeferring", "failed after deferring"},
                                         std::pair{"forget", "The call ended without an answer"}}) {
    try {
      proxy->call(selector);
      ADD_FAILURE() << selector << " answered";
    } catch (const NSException& e) {
      EXPECT_EQ(e.reason(), reason);
    }
  }
  EXPECT_EQ(proxy->call("echo:", {"still"}), "still");
  EXPECT_TRUE(service.deathNotices().empty());

  // Outside a served request there is nothing to defer.
  EXPECT_THROW(NSConnection::deferAnswerForCurrentRequest(), NSException);
}

// A caller that waits in plain blocking calls, the loop left alone, gets what the
// loop's calls get, and the two kinds of call take turns on one connection.
TEST_F(RemoteMessaging, BlockingCallsInPlaceAnswerAsTheLoopsCallsDo) {
  // On the heap so that the test can end the service before the proxy, for the last check.
  auto service = std::make_unique<Service>(kName, &toy);
  auto proxy = NSConnection::rootProxyForConnectionWithRegisteredName(kName);
  const Value cases[] = {
      nullptr,
      42,
      "h\u00e9llo",
      Value::array({Value{{"action", 4}, {"path", "/a"}, {"destPath", "/b"}}}),
      std::string(300000, 'p'),  // more than one receive
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.dump().substr(0, 40));
    std::span<const std::uint8_t> inPlace = proxy->callInPlace("echo:", {value});
    Value decoded;
    std::string error;
    ASSERT_TRUE(wire::decodeValue(inPlace.data(), inPlace.size(), decoded, error)) << error;
    EXPECT_EQ(decoded, value);
    // The span owns nothing, so the bytes are copied before the next call on the connection. The
    // loop's call must then yield the same encoded bytes, not merely an equal value.
    std::vector<std::uint8_t> copy(inPlace.begin(), inPlace.end());
    EXPECT_EQ(proxy->callForEncodedAnswer("echo:", {value}), copy);  // the loop's turn
  }
  try {
    proxy->callInPlace("fail:", {"the disk is on fire"});
    ADD_FAILURE() << "no failure raised";
  } catch (const NSException& e) {
    EXPECT_EQ(e.reason(), "the disk is on fire");
  }
  EXPECT_EQ(proxy->call("echo:", {"still here"}), "still here");

  service.reset();
  // With the service gone the blocking call has to raise as well, rather than wait for an answer
  // that cannot come.
  EXPECT_THROW(proxy->callInPlace("echo:", {1}), NSException);
}
