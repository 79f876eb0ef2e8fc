// The daemon's remote service with real clients: acceptance, the remote operations,
// disconnection handling and the grace timer, and bad wire input.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "KernelRecords.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Position of `text` in the log, or npos.
size_t at(const std::string& log, const std::string& text) { return log.find(text); }

}  // namespace

TEST(DaemonService, StartLineOnceAndASecondDaemonRunsWithoutAService) {
  MirvaneRoot root;
  Daemon first(root);
  ASSERT_TRUE(first.waitUntilServing()) << first.log();

  // The second daemon finds the name held. It has no clone of its own to read (the
  // replay device serves one client), which does not matter here.
  ChildProcess::Options options;
  options.environment = root.environment();
  ChildProcess second(MIRVANED_PATH, {}, options);
  ASSERT_TRUE(waitFor([&] { return countOf(second.standardError(), "Terminating runloop\n") == 1; }))
      << second.standardError();
  EXPECT_EQ(countOf(second.standardError(), "Starting daemon with name"), 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(second.running());  // it does not stop by itself

  // The first one still serves, and has logged its start line once.
  Session session(root);
  EXPECT_EQ(session.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_EQ(countOf(first.log(), "Starting daemon with name: com.quorvel.mirvane.daemon\n"), 1u);
}

TEST(DaemonService, RegisterFilterPullAndUnregisterThroughASession) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session session(root);
  EXPECT_EQ(session.call(R"(["registerClient:", "c1::/w/a"])"), "true");
  EXPECT_EQ(session.call(R"(["registerClient:", "x::y::z"])"), "false");
  EXPECT_EQ(session.call(R"(["updatePredicateWithPath:forEventQueue:recursive:", "/w/b", "c1", "False"])"), "null");
  EXPECT_EQ(session.call(R"(["removePredicatePath:forEventQueue:", "/w/a", "c1"])"), "null");

  KernelBuffer buffer;
  buffer.record(FSE_CREATE_FILE, 1, {"/w/a/gone"});    // folder removed
  buffer.record(FSE_CREATE_DIR, 1, {"/W/B"});          // the exact folder itself
  buffer.record(FSE_CREATE_FILE, 1, {"/w/b/inside"});  // exact: not its contents
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 3 && records.empty(); ++i) {
    auto answer = nlohmann::json::parse(session.call(R"(["getEventsList:", "c1"])"));
    if (answer.is_array()) records = answer;
  }
  EXPECT_EQ(records, nlohmann::json::parse(R"([{"action": 1, "path": "/W/B", "destPath": ""}])"));

  // Nothing queued: the pull waits its 3 s and answers nothing.
  auto before = Clock::now();
  EXPECT_EQ(session.call(R"(["getEventsList:", "c1"])"), "null");
  EXPECT_GE(Clock::now() - before, 2900ms);
  EXPECT_EQ(session.call(R"(["getEventsList:", "not-registered"])"), "null");

  EXPECT_EQ(session.call(R"(["unregisterClient:", "c1"])"), "null");
  auto status = daemon.process().wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(DaemonService, RecordsOfRealFileChanges) {
  MirvaneRoot root;
  TempDir watched;
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session session(root);
  ASSERT_EQ(session.call(nlohmann::json::array({"registerClient:", "real::" + watched.path().string()}).dump()),
            "true");
  writeFile(watched / "new.txt", "hello");
  fs::rename(watched / "new.txt", watched / "renamed.txt");
  fs::create_directory(watched / "sub");
  fs::remove(watched / "renamed.txt");

  nlohmann::json records = nlohmann::json::array();
  auto want = [&](int action, const fs::path& path, const std::string& dest = "") {
    for (const auto& r : records)
      if (r["action"] == action && r["path"] == path.string() && r["destPath"] == dest) return true;
    return false;
  };
  auto complete = [&] {
    return want(1, watched / "new.txt") && want(4, watched / "new.txt", (watched / "renamed.txt").string()) &&
           want(1, watched / "sub") && want(2, watched / "renamed.txt");
  };
  for (int i = 0; i < 10 && !complete(); ++i) {
    auto answer = nlohmann::json::parse(session.call(R"(["getEventsList:", "real"])"));
    if (answer.is_array()) records.insert(records.end(), answer.begin(), answer.end());
  }
  EXPECT_TRUE(complete()) << records.dump(1);
  for (const auto& r : records)
    EXPECT_EQ(r["path"].get<std::string>().rfind(watched.path().string(), 0), 0u) << "outside the folder: " << r;
}

TEST(DaemonService, AKilledClientIsUnregisteredAfterTheGraceTimeAndTheDaemonStops) {
  MirvaneRoot root;
  writeFile(root / "tmp/mirvane-daemon.launch", "");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session client(root);
  ASSERT_EQ(client.call(R"(["registerClient:", "doomed"])"), "true");
  client.process().signal(SIGKILL);

  ASSERT_TRUE(daemon.waitForLog("Launching disconnection timer for IPC Name: doomed\n")) << daemon.log();
  auto marked = Clock::now();
  ASSERT_TRUE(daemon.waitForLog("Unregistering client doomed\n", 1, 15s)) << daemon.log();
  auto grace = Clock::now() - marked;
  EXPECT_GE(grace, 4800ms);
  EXPECT_LE(grace, 7000ms);

  std::string log = daemon.log();
  size_t noticed = at(log, "Disconnection noticed!\n");
  size_t forName = at(log, "Disconnection noticed for doomed\n");
  size_t timer = at(log, "Launching disconnection timer for IPC Name: doomed\n");
  size_t unregistering = at(log, "Unregistering client doomed\n");
  ASSERT_NE(noticed, std::string::npos);
  EXPECT_LT(noticed, forName);
  EXPECT_LT(forName, timer);
  EXPECT_LT(timer, unregistering);

  auto status = daemon.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << daemon.log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(countOf(daemon.log(), "Terminating runloop\n"), 1u);
  EXPECT_EQ(countOf(daemon.log(), "Terminating daemon\n"), 1u);
  EXPECT_FALSE(fs::exists(root / "tmp/mirvane-daemon.launch"));
  EXPECT_FALSE(fs::exists(root / "var/run/mirvane-daemon.launch"));
}

TEST(DaemonService, AMarkedClientThatPullsInTimeStaysRegistered) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "disconnection-grace-seconds = 1\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  // The client's new connection is made first, so that its pull follows the notice at once.
  Session again(root);
  ASSERT_EQ(again.call(R"(["daemonIsAlive"])"), "true");
  {
    Session first(root);
    ASSERT_EQ(first.call(R"(["registerClient:", "keeper"])"), "true");
    first.process().signal(SIGKILL);
  }
  ASSERT_TRUE(daemon.waitForLog("Disconnection noticed for keeper\n")) << daemon.log();
  // The client comes back over its new connection and pulls before the timer fires.
  KernelBuffer buffer;
  buffer.record(FSE_CREATE_FILE, 1, {"/k"});
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  EXPECT_NE(again.call(R"(["getEventsList:", "keeper"])"), "");
  // Nothing is to happen: the wait shows that the timer, firing meanwhile, let it be.
  std::this_thread::sleep_for(2s);  // the grace time, and as much again
  EXPECT_EQ(countOf(daemon.log(), "Unregistering client keeper"), 0u) << daemon.log();
  EXPECT_TRUE(daemon.process().running());
}

TEST(DaemonService, EveryDeadClientIsDroppedNotOnlyTheFirst) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", kShortGraceSettings);
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session a(root);
  ASSERT_EQ(a.call(R"(["registerClient:", "a"])"), "true");
  Session b(root);
  ASSERT_EQ(b.call(R"(["registerClient:", "b"])"), "true");
  a.process().signal(SIGKILL);
  ASSERT_TRUE(daemon.waitForLog("Disconnection noticed for a\n")) << daemon.log();
  b.process().signal(SIGKILL);
  ASSERT_TRUE(daemon.waitForLog("Unregistering client a\n", 1, 15s)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Unregistering client b\n", 1, 15s)) << daemon.log();
  auto status = daemon.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << daemon.log();
  EXPECT_EQ(*status, 0);
}

TEST(DaemonService, OneNoticeMarksEveryClientWithoutALiveConnection) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", kShortGraceSettings);
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  // Registrations over one connection: the first takes it, the later ones get none,
  // and so count as dead.
  Session owner(root);
  ASSERT_EQ(owner.call(R"(["registerClient:", "x1"])"), "true");
  ASSERT_EQ(owner.call(R"(["registerClient:", "x2"])"), "true");
  ASSERT_EQ(owner.call(R"(["registerClient:", "x3"])"), "true");
  // The grace is timed from before the connection that brings the notice ends, so
  // that a late look at the log can only lengthen it, never shorten it.
  Clock::time_point marked;
  {
    Session passing(root);
    EXPECT_EQ(passing.call(R"(["daemonIsAlive"])"), "true");
    marked = Clock::now();
    passing.finish();
  }
  // One notice, and both clients without a connection are marked in its walk.
  ASSERT_TRUE(daemon.waitForLog("Launching disconnection timer for IPC Name: x3\n")) << daemon.log();
  std::string log = daemon.log();
  EXPECT_EQ(countOf(log, "Disconnection noticed!\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "Disconnection noticed for x2\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "Disconnection noticed for x1"), 0u) << log;
  ASSERT_TRUE(daemon.waitForLog("Unregistering client x2\n", 1, 15s)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Unregistering client x3\n", 1, 15s)) << daemon.log();
  // The settings' grace time, not the default 5 s.
  const auto grace = Clock::now() - marked;
  EXPECT_GE(grace, 400ms);
  EXPECT_LT(grace, 4000ms);
  EXPECT_EQ(owner.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_EQ(countOf(daemon.log(), "Unregistering client x1"), 0u);
}

TEST(DaemonService, ARefusedPeerChangesNothing) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

  // An accepted peer that has not registered yet...
  Session accepted(root);
  EXPECT_EQ(accepted.call(R"(["daemonIsAlive"])"), "true");
  size_t linesBefore = lines(daemon.log()).size();

  // ...then a peer running as another user, refused: the log says so in one line,
  // with the setting that would admit it, and changes nothing else.
  Session refused(root, 65534);
  refused.send(R"(["registerClient:", "intruder"])");
  auto status = refused.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_NE(refused.process().standardError().find("refused"), std::string::npos) << refused.process().standardError();
  auto after = lines(daemon.log());
  ASSERT_EQ(after.size(), linesBefore + 1) << daemon.log();
  EXPECT_NE(after.back().find("Refused a peer of uid 65534"), std::string::npos) << after.back();

  // The registration takes the connection accepted last, the live one: another
  // peer's death does not mark it.
  EXPECT_EQ(accepted.call(R"(["registerClient:", "legit"])"), "true");
  {
    Session passing(root);
    EXPECT_EQ(passing.call(R"(["daemonIsAlive"])"), "true");
    passing.finish();
  }
  ASSERT_TRUE(daemon.waitForLog("Disconnection noticed!\n")) << daemon.log();
  // The service thread does one thing at a time: once it answers this call, the
  // notice's walk over the clients is over.
  EXPECT_EQ(accepted.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_EQ(countOf(daemon.log(), "Disconnection noticed for legit"), 0u) << daemon.log();
}

TEST(DaemonService, SettingsFileAcceptsTheNamedUserAndRootAlways) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "# the sync application's user\nallow-uid = 65534\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session nobody(root, 65534);
  EXPECT_EQ(nobody.call(R"(["daemonIsAlive"])"), "true");
  // Root is not named in the file, and is accepted all the same: it can do all of it anyway.
  Session rootSession(root);
  EXPECT_EQ(rootSession.call(R"(["daemonIsAlive"])"), "true");
  // A user the file does not name is refused.
  Session other(root, 65533);
  other.send(R"(["daemonIsAlive"])");
  auto status = other.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
}

TEST(DaemonService, AnUnreadableSettingsFileLeavesOnlyRoot) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = sixty\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  EXPECT_NE(daemon.log().find("Cannot parse settings file"), std::string::npos) << daemon.log();
  Session rootSession(root);
  EXPECT_EQ(rootSession.call(R"(["daemonIsAlive"])"), "true");
  Session nobody(root, 65534);
  nobody.send(R"(["daemonIsAlive"])");
  auto status = nobody.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
}

TEST(DaemonService, LivenessIsAnsweredWhileAPullWaits) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session puller(root), asker(root);
  ASSERT_EQ(puller.call(R"(["registerClient:", "p"])"), "true");

  auto pulled = Clock::now();
  puller.send(R"(["getEventsList:", "p"])");
  std::this_thread::sleep_for(500ms);  // the pull waits for records
  auto before = Clock::now();
  EXPECT_EQ(asker.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_LT(Clock::now() - before, 1000ms);  // not behind the pull's 3 s
  EXPECT_EQ(puller.answer(1), "null");
  EXPECT_GE(Clock::now() - pulled, 2900ms);
}

TEST(DaemonService, BadInputLeavesTheDaemonServing) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

  // Raw frames on the service socket: garbage, a huge length, a truncated frame.
  const std::string socketPath = (root / "var/run/mirvane/com.quorvel.mirvane.daemon").string();
  for (const std::string& bytes : {std::string("\x05\x00\x00\x00garbage", 11), std::string("\xff\xff\xff\x7f", 4),
                                   std::string("\x10\x00\x00\x00\x81", 5), std::string("\x01\x00\x00\x00\xc1", 5)}) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    char sink[256];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }

  // Wrong selectors and arguments: a clear failure each, and the state unchanged.
  Session session(root);
  struct Case {
    const char* call;
    const char* reasonContains;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["frobnicate:", "x"])", "frobnicate:"},
           {R"(["registerClient:"])", "registerClient:"},
           {R"(["registerClient:", 5])", "registerClient:"},
           {R"(["registerClient:", "a", "b"])", "registerClient:"},
           {R"(["updatePredicateWithPath:forEventQueue:recursive:", "/x", "c", true])", "updatePredicateWithPath"},
           {R"(["recursiveChown:uid:gid:", "/nonexistent", -1, 0])", "recursiveChown"},
           {R"(["recursiveChown:uid:gid:", "/nonexistent", 4294967296, 0])", "recursiveChown"},
           {R"(["getEventsList:", null])", "getEventsList:"},
       }) {
    std::string answer = session.call(c.call);
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed.contains("error")) << c.call << " -> " << answer;
    EXPECT_NE(parsed["error"].get<std::string>().find(c.reasonContains), std::string::npos) << answer;
  }
  EXPECT_EQ(session.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_EQ(session.call(R"(["registerClient:", "after"])"), "true");
  EXPECT_EQ(countOf(daemon.log(), "Client registered"), 1u) << daemon.log();
  EXPECT_TRUE(daemon.process().running());
}

TEST(DaemonService, ApplicationUpdateAndOwnerChangeThroughTheService) {
  MirvaneRoot root;
  TempDir apps;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  fs::create_directories(apps / "Old.app/Contents");
  writeFile(apps / "Old.app/Contents/old", "old");
  ASSERT_EQ(lchown((apps / "Old.app").c_str(), 4242, 4343), 0);
  fs::create_directories(apps / "New.app/Contents");
  writeFile(apps / "New.app/Contents/new", "new");
  writeFile(apps / "client-marker", "");

  Session session(root);
  EXPECT_EQ(session.call(nlohmann::json::array({"updateClient:newBundle:oldBundle:", (apps / "client-marker").string(),
                                                (apps / "New.app").string(), (apps / "Old.app").string()})
                             .dump()),
            "true");
  EXPECT_EQ(readFile(apps / "Old.app/Contents/new"), "new");
  EXPECT_FALSE(fs::exists(apps / "Old.app/Contents/old"));
  EXPECT_FALSE(fs::exists(apps / "New.app"));
  EXPECT_FALSE(fs::exists(apps / "client-marker"));
  struct stat info {};
  ASSERT_EQ(lstat((apps / "Old.app/Contents/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4242u);
  EXPECT_EQ(info.st_gid, 4343u);

  // The ids travel as JSON numbers.
  EXPECT_EQ(session.call(
                nlohmann::json::array({"recursiveChown:uid:gid:", (apps / "Old.app").string(), 4294967294u, 7}).dump()),
            "null");
  ASSERT_EQ(lstat((apps / "Old.app/Contents").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4294967294u);
  EXPECT_EQ(info.st_gid, 7u);
}

TEST(DaemonService, WatchPrintsEveryRecordOfItsFoldersAndUnregisters) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  ChildProcess::Options options;
  options.environment = root.environment();
  ChildProcess watch(MIRVANECTL_PATH, {"watch", "--allow-missing", "--name", "w", "--count", "4", "/w/a", "/w/b"},
                     options);
  ASSERT_TRUE(daemon.waitForLog("Client registered: w\n")) << daemon.log();
  std::this_thread::sleep_for(300ms);  // the second folder is added right after the registration

  KernelBuffer buffer;
  buffer.record(FSE_CREATE_FILE, 1, {"/w/a/one"});
  buffer.record(FSE_CREATE_FILE, 1, {"/elsewhere"});
  buffer.record(FSE_RENAME, 1, {"/x/y", "/W/B/\"quoted\" é"});
  buffer.event(FSE_RENAME).arg(FSE_ARG_STRING, "/w/b/only-source").done();
  buffer.event(FSE_DELETE).arg(FSE_ARG_STRING, "/w/a/two").done();
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));

  auto status = watch.wait(20s);
  ASSERT_TRUE(status.has_value()) << watch.standardError();
  EXPECT_EQ(*status, 0) << watch.standardError();
  std::vector<nlohmann::json> printed;
  for (const std::string& line : lines(watch.standardOutput())) printed.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(printed, (std::vector<nlohmann::json>{
                         nlohmann::json::parse(R"({"action": 1, "path": "/w/a/one", "destPath": ""})"),
                         nlohmann::json::parse(R"({"action": 4, "path": "/x/y", "destPath": "/W/B/\"quoted\" é"})"),
                         nlohmann::json::parse(R"({"action": 4, "path": "/w/b/only-source"})"),
                         nlohmann::json::parse(R"({"action": 2, "path": "/w/a/two", "destPath": ""})"),
                     }));
  EXPECT_TRUE(daemon.waitForLog("Unregistering client w\n")) << daemon.log();
  EXPECT_TRUE(daemon.process().wait(10s).has_value());
}

// `watch --exact` used to register without a folder and so, for a moment, took in
// every record. With records flowing all the time, from everywhere, from below the
// folder and from the folder itself, it prints only the folder's own.
TEST(DaemonService, WatchExactNeverPrintsARecordOutsideItsFolders) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  // A client that stays, so that the daemon outlives every watch.
  Session keeper(root);
  ASSERT_EQ(keeper.call(R"(["registerClient:", "keeper::/nowhere"])"), "true");
  ChildProcess::Options options;
  options.environment = root.environment();

  for (int run = 0; run < 15; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string name = "exact" + std::to_string(run);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      for (int i = 0; flooding; ++i) {
        KernelBuffer buffer;
        buffer.record(FSE_CREATE_FILE, 1, {"/elsewhere/" + std::to_string(i)});
        buffer.record(FSE_CREATE_FILE, 1, {"/w/x/inside-" + std::to_string(i)});
        buffer.record(FSE_RENAME, 1, {"/w/x/from", "/elsewhere/to"});
        if (i % 20 == 19) buffer.record(FSE_CONTENT_MODIFIED, 1, {"/W/X"});
        if (!daemon.device()->send(buffer.bytes(), 1s)) break;
        std::this_thread::sleep_for(1ms);
      }
    });
    ChildProcess watch(MIRVANECTL_PATH, {"watch", "--allow-missing", "--exact", "--name", name, "--count", "3", "/w/x"},
                       options);
    auto status = watch.wait(30s);
    flooding = false;
    flood.join();
    ASSERT_TRUE(status.has_value()) << watch.standardError();
    EXPECT_EQ(*status, 0) << watch.standardError();
    std::vector<std::string> printed = lines(watch.standardOutput());
    EXPECT_EQ(printed.size(), 3u);
    for (const std::string& line : printed)
      EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(R"({"action": 3, "path": "/W/X", "destPath": ""})"));
  }
  EXPECT_TRUE(daemon.process().running());
}

namespace {

// Runs mirvanectl with a pseudo-terminal as its standard output and returns what the
// terminal received, until the program ended.
struct TerminalRun {
  int status = -1;
  std::string screen;
};

TerminalRun onTerminal(const MirvaneRoot& root, const std::vector<std::string>& arguments,
                       const std::function<void()>& whileRunning) {
  int terminal = -1, program = -1;
  EXPECT_EQ(openpty(&terminal, &program, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> argStrings{MIRVANECTL_PATH};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(program, STDOUT_FILENO);
    setenv("MIRVANE_ROOT", root.path().c_str(), 1);
    execv(MIRVANECTL_PATH, argv.data());
    _exit(127);
  }
  close(program);
  whileRunning();
  TerminalRun run;
  char buffer[4096];
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO: the program and its terminal are gone
      run.screen.append(buffer, static_cast<size_t>(n));
    }
  }
  close(terminal);
  int raw = 0;
  if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  return run;
}

}  // namespace

// On a terminal, watch prints lines a person reads at a glance: the time, what
// happened in words, the path, and a move's destination, with a file name's control
// characters shown as escapes rather than sent to the terminal. --json keeps the
// JSON lines there too; into a pipe they are JSON as before (the test above).
TEST(DaemonService, WatchOnATerminalPrintsLinesForAPerson) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session keeper(root);
  ASSERT_EQ(keeper.call(R"(["registerClient:", "keeper::/nowhere"])"), "true");
  auto send = [&](const std::string& name) {
    ASSERT_TRUE(daemon.waitForLog("Client registered: " + name + "\n")) << daemon.log();
    std::this_thread::sleep_for(300ms);
    KernelBuffer buffer;
    buffer.record(FSE_CREATE_FILE, 1, {"/w/a/one"});
    buffer.record(FSE_RENAME, 1, {"/x/y", "/w/a/\xc3\xa9t\xc3\xa9"});
    buffer.record(FSE_DELETE, 1,
                  {"/w/a/evil\x1b[2J\n\xe2\x80\xae"
                   "gpj.exe"});
    ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  };

  TerminalRun human =
      onTerminal(root, {"watch", "--allow-missing", "--name", "tty", "--count", "3", "/w/a"}, [&] { send("tty"); });
  EXPECT_EQ(human.status, 0) << human.screen;
  std::vector<std::string> shown;
  for (const std::string& line : lines(human.screen)) shown.push_back(line.substr(0, line.find('\r')));
  ASSERT_EQ(shown.size(), 3u) << human.screen;
  const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  for (const std::string& line : shown) EXPECT_TRUE(std::regex_search(line, time)) << line;
  EXPECT_EQ(shown[0].substr(9), "created  /w/a/one");
  EXPECT_EQ(shown[1].substr(9), "moved    /x/y -> /w/a/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(shown[2].substr(9), "deleted  /w/a/evil\\x1b[2J\\n\\u202egpj.exe");
  EXPECT_EQ(human.screen.find('\x1b'), std::string::npos);

  TerminalRun json = onTerminal(root, {"watch", "--allow-missing", "--json", "--name", "tty2", "--count", "1", "/w/a"},
                                [&] { send("tty2"); });
  EXPECT_EQ(json.status, 0) << json.screen;
  EXPECT_EQ(json.screen, "{\"action\":1,\"path\":\"/w/a/one\",\"destPath\":\"\"}\r\n");
}
