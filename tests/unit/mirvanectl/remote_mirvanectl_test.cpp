// mirvanectl against a toy daemon served from this process under a private
// MIRVANE_ROOT: the exact lines it prints, the calls it makes, its exit statuses.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>

#include "remote_test_service.h"
#include "tools/mirvanectl/DaemonClient.h"

namespace {

using namespace remotetest;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "com.quorvel.mirvane.daemon";

class ToyDaemon : public RemoteObject {
 public:
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    {
      std::lock_guard lock(mutex_);
      std::string line = selector;
      for (const auto& argument : arguments) line += " " + argument.dump();
      calls_.push_back(line);
    }
    if (selector == "daemonIsAlive") return true;
    if (selector == "echo:") return arguments.at(0);
    if (selector == "fail:") throw NSException(arguments.at(0).get<std::string>());
    if (selector == "registerClient:") {
      std::string descriptor = arguments.at(0).get<std::string>();
      if (descriptor.find("refuse") != std::string::npos) return false;
      std::string name = descriptor.substr(0, descriptor.find("::"));
      registered_.insert(name);
      forgotten_.erase(name);
      served_.erase(name);
      if (name.rfind("amnesia", 0) == 0) forgotten_.insert(name);  // forgotten at once, every time
      std::lock_guard lock(mutex_);
      registrations_.push_back(std::chrono::steady_clock::now());
      return true;
    }
    if (selector == "updatePredicateWithPath:forEventQueue:recursive:" || selector == "unregisterClient:")
      return nullptr;
    if (selector == "getEventsList:") {
      const std::string name = arguments.at(0).get<std::string>();
      // A name the daemon no longer knows answers nothing at once.
      if (forgotten_.count(name) != 0) return nullptr;
      // Two records on a name's first pull; afterwards a wait and nothing. Names
      // "forgotten..." are forgotten right after, as by a grace timer.
      if (served_.insert(name).second) {
        if (name.rfind("forgotten", 0) == 0) forgotten_.insert(name);
        return Value::array({Value{{"action", 1}, {"path", "/w/a \"q\""}, {"destPath", ""}},
                             Value{{"action", 4}, {"path", "/w/b"}, {"destPath", "/w/\u00e9"}}});
      }
      std::this_thread::sleep_for(registered_.count(name) != 0 ? 1200ms : 20ms);
      return nullptr;
    }
    throw NSException("unrecognized selector " + selector);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::chrono::steady_clock::time_point> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> registrations_;
  std::set<std::string> served_, registered_, forgotten_;  // service thread only
};

constexpr const char* kRecordLines =
    "{\"action\":1,\"path\":\"/w/a \\\"q\\\"\",\"destPath\":\"\"}\n"
    "{\"action\":4,\"path\":\"/w/b\",\"destPath\":\"/w/\u00e9\"}\n";

class Mirvanectl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(MIRVANECTL_PATH)) << "build the mirvanectl target first";
  }
  ChildProcess::Options options(std::string input = {}) {
    ChildProcess::Options o;
    o.environment = {{"MIRVANE_ROOT", root.dir.path().string()}};
    o.standardInput = std::move(input);
    return o;
  }
  PrivateRoot root;
  ToyDaemon daemon;
};

TEST_F(Mirvanectl, SessionPrintsOneLinePerCall) {
  Service service(kDaemon, &daemon);
  std::string input =
      "[\"daemonIsAlive\"]\n"
      "[\"echo:\", \"x\\\"y\\n\", 3, -1.5, false, null]\n"
      "[\"fail:\", \"no such queue\"]\n"
      "not json\n"
      "[1, 2]\n"
      "[\"echo:\", [1]]\n"
      "[\"getEventsList:\", \"c1\"]\n"
      "[\"getEventsList:\", \"c1\"]\n"
      "[\"unregisterClient:\", \"c1\"]\n";
  auto result = testsupport::run(MIRVANECTL_PATH, {"session"}, options(input));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "true\n"
            "\"x\\\"y\\n\"\n"
            "{\"error\":\"no such queue\"}\n"
            "{\"error\":\"the line is not valid JSON\"}\n"
            "{\"error\":\"the line must be a JSON array that starts with a selector string\"}\n"
            "{\"error\":\"arguments must be strings, numbers, booleans or null\"}\n"
            "[{\"action\":1,\"path\":\"/w/a \\\"q\\\"\",\"destPath\":\"\"},"
            "{\"action\":4,\"path\":\"/w/b\",\"destPath\":\"/w/\u00e9\"}]\n"
            "null\n"
            "null\n");
  // Lines that are not calls never reach the daemon; the session does not unregister by itself.
  EXPECT_EQ(daemon.calls(), (std::vector<std::string>{"daemonIsAlive", "echo: \"x\\\"y\\n\" 3 -1.5 false null",
                                                      "fail: \"no such queue\"", "getEventsList: \"c1\"",
                                                      "getEventsList: \"c1\"", "unregisterClient: \"c1\""}));
  EXPECT_TRUE(testsupport::waitFor([&] { return service.deathNotices().size() == 1; }));
}

TEST_F(Mirvanectl, WatchRegistersPrintsAndUnregisters) {
  Service service(kDaemon, &daemon);
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"watch", "--allow-missing", "--name", "w1", "--count", "2", "/w/one", "/w/two"},
       kRecordLines,
       {"registerClient: \"w1::/w/one\"", "updatePredicateWithPath:forEventQueue:recursive: \"/w/two\" \"w1\" \"True\"",
        "getEventsList: \"w1\"", "unregisterClient: \"w1\""}},
      // --exact registers with its first folder (never without one, which would take in
      // every record for a moment), narrows it, and prints only the records of its
      // folders themselves: of the two records the toy answers, only /w/b's.
      {{"watch", "--allow-missing", "--name", "w2", "--exact", "--count", "1", "/W/B", "/w/two"},
       std::string(kRecordLines).substr(std::string(kRecordLines).find('\n') + 1),
       {"registerClient: \"w2::/W/B\"", "updatePredicateWithPath:forEventQueue:recursive: \"/W/B\" \"w2\" \"False\"",
        "updatePredicateWithPath:forEventQueue:recursive: \"/w/two\" \"w2\" \"False\"", "getEventsList: \"w2\"",
        "unregisterClient: \"w2\""}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto result = testsupport::run(MIRVANECTL_PATH, c.arguments, options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.output);
    auto calls = daemon.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(seen), calls.end()), c.calls);
    seen = calls.size();
  }
}

TEST_F(Mirvanectl, WatchRegistersAgainWhenTheDaemonForgetsIt) {
  Service service(kDaemon, &daemon);
  // Forgotten after each first pull: registered again after a pause each time, and
  // every record of each registration printed.
  auto result = testsupport::run(MIRVANECTL_PATH,
                                 {"watch", "--allow-missing", "--name", "forgotten1", "--count", "6", "/w"}, options());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kRecordLines) + kRecordLines + kRecordLines);
  EXPECT_EQ(testsupport::countOf(result.err, "the daemon does not know forgotten1 any more"), 2u) << result.err;
  auto registrations = daemon.registrations();
  ASSERT_EQ(registrations.size(), 3u);
  for (size_t i = 1; i < registrations.size(); ++i)
    EXPECT_GE(registrations[i] - registrations[i - 1], mirvanectl::kFirstRegistrationPause);
  auto calls = daemon.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "getEventsList: \"forgotten1\""), 5);

  // Forgotten at once every time: the pauses double, never a spin.
  ChildProcess watch(MIRVANECTL_PATH, {"watch", "--allow-missing", "--name", "amnesia", "/w"}, options());
  EXPECT_TRUE(testsupport::waitFor([&] { return daemon.registrations().size() >= 3 + 3; }));
  watch.signal(SIGTERM);
  auto status = watch.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << watch.standardError();
  registrations = daemon.registrations();
  registrations.erase(registrations.begin(), registrations.begin() + 3);
  ASSERT_GE(registrations.size(), 3u);
  EXPECT_LE(registrations.size(), 4u);  // at 0, 0.2 and 0.6 s, and one more at 1.4 s at most
  for (size_t i = 1; i < registrations.size(); ++i)
    EXPECT_GE(registrations[i] - registrations[i - 1], mirvanectl::kFirstRegistrationPause * (1 << (i - 1)));
}

TEST_F(Mirvanectl, WatchStopsCleanlyOnSignal) {
  Service service(kDaemon, &daemon);
  for (int signalNumber : {SIGTERM, SIGINT}) {
    std::string name = "sig" + std::to_string(signalNumber);
    ChildProcess watch(MIRVANECTL_PATH, {"watch", "--allow-missing", "--name", name, "/w"}, options());
    ASSERT_TRUE(testsupport::waitFor([&] { return watch.standardOutput() == kRecordLines; }))
        << watch.standardOutput() << watch.standardError();
    watch.signal(signalNumber);
    auto status = watch.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << watch.standardError();
    EXPECT_EQ(daemon.calls().back(), "unregisterClient: \"" + name + "\"");
  }
}

TEST_F(Mirvanectl, UnreachableOrRefusedDaemonExitsWithStatusTwo) {
  for (const auto& form :
       {std::vector<std::string>{"session"}, std::vector<std::string>{"watch", "--allow-missing", "/w"}}) {
    auto alone = testsupport::run(MIRVANECTL_PATH, form, options("[\"daemonIsAlive\"]\n"));
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_NE(alone.err.find("No service named com.quorvel.mirvane.daemon is running"), std::string::npos) << alone.err;
  }

  // The peer check sees the client's own uid, and a lookup by another user still
  // finds root's service after missing its own folder.
  std::vector<uid_t> uids;
  std::mutex uidsMutex;
  Service service(kDaemon, &daemon, [&](const std::shared_ptr<NSConnection>& peer) {
    std::lock_guard lock(uidsMutex);
    uids.push_back(peer->peerCredentials().uid);
    return peer->peerCredentials().uid == 0;
  });
  auto nobody = options("[\"daemonIsAlive\"]\n");
  nobody.runAsUser = 65534;
  nobody.runAsGroup = 65534;
  for (const auto& form :
       {std::vector<std::string>{"session"}, std::vector<std::string>{"watch", "--allow-missing", "/w"}}) {
    auto refused = testsupport::run(MIRVANECTL_PATH, form, nobody);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("The service com.quorvel.mirvane.daemon refused this connection"), std::string::npos)
        << refused.err;
    // ...and what would admit it.
    EXPECT_NE(refused.err.find("\"allow-uid = 65534\""), std::string::npos) << refused.err;
  }
  auto accepted = testsupport::run(MIRVANECTL_PATH, {"session"}, options("[\"daemonIsAlive\"]\n"));
  EXPECT_EQ(accepted.status, 0);
  EXPECT_EQ(accepted.out, "true\n");
  std::lock_guard lock(uidsMutex);
  EXPECT_EQ(uids, (std::vector<uid_t>{65534, 65534, 0}));
  EXPECT_EQ(daemon.calls(), std::vector<std::string>{"daemonIsAlive"});
}

// Another user's lookup tries that user's own folder before root's.
TEST_F(Mirvanectl, LookupTriesTheCallersOwnFolderFirst) {
  auto tmp = root.dir.path() / "tmp";
  std::filesystem::create_directory(tmp);
  chmod(tmp.c_str(), 01777);
  Service service(kDaemon, &daemon);
  auto nobody = options("[\"daemonIsAlive\"]\n");
  nobody.runAsUser = 65534;
  nobody.runAsGroup = 65534;
  EXPECT_EQ(testsupport::run(MIRVANECTL_PATH, {"session"}, nobody).out, "true\n");

  // A service of the same name that this user runs, with a root object that
  // knows only echo:, now answers this user, and only this user.
  auto holderOptions = nobody;
  holderOptions.standardInput.clear();
  holderOptions.environment["MIRVANE_TEST_HOLD_NAME"] = kDaemon;
  ChildProcess holder(std::filesystem::read_symlink("/proc/self/exe").string(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=RemoteMirvanectlHelper.DISABLED_HoldName"},
                      holderOptions);
  ASSERT_TRUE(testsupport::waitFor([&] { return holder.standardOutput().find("holding") != std::string::npos; }))
      << holder.standardOutput() << holder.standardError();
  EXPECT_EQ(testsupport::run(MIRVANECTL_PATH, {"session"}, nobody).out,
            "{\"error\":\"unrecognized selector daemonIsAlive\"}\n");
  EXPECT_EQ(testsupport::run(MIRVANECTL_PATH, {"session"}, options("[\"daemonIsAlive\"]\n")).out, "true\n");
}

// A user's per-user service name, with another user (65533) trying first to block it,
// by making the user's folder in the shared tmp before the user does, and to take it,
// with a listening socket of the name in that folder and in a look-alike beside it.
TEST_F(Mirvanectl, AnotherUserCanNeitherBlockNorTakeAUsersName) {
  auto tmp = root.dir.path() / "tmp";
  std::filesystem::create_directory(tmp);
  chmod(tmp.c_str(), 01777);
  ChildProcess::Options attackerOptions;
  attackerOptions.runAsUser = 65533;
  attackerOptions.runAsGroup = 65533;
  const std::string squat = R"py(
import os, socket, sys, time
held = []
for folder in sys.argv[1:]:
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(folder, "com.quorvel.mirvane.daemon"))
    s.listen(16)
    held.append(s)
print("squatting", flush=True)
time.sleep(120)
)py";
  ChildProcess attacker("/usr/bin/python3",
                        {"-c", squat, (tmp / "mirvane-65534").string(), (tmp / "mirvane-65534-aaaaaa").string()},
                        attackerOptions);
  ASSERT_TRUE(testsupport::waitFor([&] { return attacker.standardOutput().find("squatting") != std::string::npos; }))
      << attacker.standardError();

  auto victim = options();
  victim.runAsUser = 65534;
  victim.runAsGroup = 65534;
  victim.environment["MIRVANE_TEST_HOLD_NAME"] = kDaemon;
  ChildProcess holder(std::filesystem::read_symlink("/proc/self/exe").string(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=RemoteMirvanectlHelper.DISABLED_HoldName"},
                      victim);
  ASSERT_TRUE(testsupport::waitFor([&] { return holder.standardOutput().find("holding") != std::string::npos; }))
      << holder.standardOutput() << holder.standardError();

  // The user's own lookup reaches the user's own service, not the attacker's sockets.
  victim.environment.erase("MIRVANE_TEST_HOLD_NAME");
  victim.standardInput = "[\"echo:\", \"mine\"]\n";
  auto answer = testsupport::run(MIRVANECTL_PATH, {"session"}, victim);
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(answer.out, "\"mine\"\n") << answer.err;
}

// Serves a name with a root object that knows only echo:, in a process of its own.
TEST(RemoteMirvanectlHelper, DISABLED_HoldName) {
  const char* name = getenv("MIRVANE_TEST_HOLD_NAME");
  if (name == nullptr) GTEST_SKIP();
  struct Echo : RemoteObject {
    Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
      if (selector == "echo:") return arguments.at(0);
      throw NSException("unrecognized selector " + selector);
    }
  } echo;
  auto connection = NSConnection::connection();
  connection->setRootObject(&echo);
  if (!connection->registerName(name)) {
    std::cout << "refused" << std::endl;
    return;
  }
  std::cout << "holding" << std::endl;
  while (NSRunLoop::currentRunLoop().runModeBeforeDate(platform::distantFuture())) {
  }
}

TEST_F(Mirvanectl, HelpDescribesBothForms) {
  for (const char* form : {"session", "watch"}) {
    auto help = testsupport::run(MIRVANECTL_PATH, {form, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Usage:")), std::string::npos) << help.out;
  }
  auto watchHelp = testsupport::run(MIRVANECTL_PATH, {"watch", "--help"});
  for (const char* option : {"--name", "--exact", "--count", "FOLDER"})
    EXPECT_NE(watchHelp.out.find(option), std::string::npos) << option;
}

}  // namespace
