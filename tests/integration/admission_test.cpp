// A user's first day: the daemon admits the members of a group its settings name,
// read from the group database at every connection, so that a user added to it is
// admitted at once (no new login, no restart of the daemon); and the sync
// application says each new reason it cannot reach the daemon, the last with the
// command that admits its user. A throw-away user in a throw-away group plays the
// new user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kSyncProgram = fs::path(MIRVANE_APP_BUNDLE) / "Contents/MacOS/mirvane-sync";

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user and a group needs root rights";
    ASSERT_TRUE(user.made()) << "groupadd or useradd failed";
    writeFile(root / "etc/mirvane/mirvaned.conf", "# the package's group\nallow-group = " + user.group + "\n");
  }

  ChildProcess::Options asUser() const {
    ChildProcess::Options options;
    options.environment = root.environment();
    options.runAsUser = user.uid;
    options.runAsGroup = user.gid;
    return options;
  }
  json status() const {
    RunResult result = run(MIRVANECTL_PATH, {"status", "--json"}, asUser(), 20s);
    return json::parse(result.out, nullptr, false);
  }
  // What the daemon and the sync application tell the user to run.
  std::string joinCommand() const { return "sudo adduser " + user.name + " " + user.group; }
  bool join() const { return runLockingTool("/usr/sbin/adduser", {user.name, user.group}).status == 0; }

  MirvaneRoot root;
  ThrowAwayUser user;
};

}  // namespace

TEST_F(Admission, AUserAddedToTheGroupIsAdmittedAtItsNextConnection) {
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

  json refused = status();
  EXPECT_EQ(refused["admitted"], false) << refused;
  EXPECT_NE(refused.value("admit", "").find("run \"" + joinCommand() + "\""), std::string::npos) << refused;
  ASSERT_TRUE(daemon.waitForLog("or membership of a group it admits: " + user.group + ")")) << daemon.log();

  ASSERT_TRUE(join());
  json admitted = status();
  EXPECT_EQ(admitted["admitted"], true) << admitted;
  EXPECT_EQ(admitted["pid"], daemon.process().pid()) << "the same daemon, not a new one";
}

TEST_F(Admission, TheSyncApplicationSaysEachNewReasonAndTheCommandThatAdmits) {
  TempDir home;
  for (const char* sub : {"Sync", "run"}) fs::create_directories(home / sub);
  for (const fs::path& made : {home.path(), home / "Sync", home / "run"})
    ASSERT_EQ(chown(made.c_str(), user.uid, user.gid), 0);
  ChildProcess::Options options = asUser();
  options.environment["HOME"] = home.path().string();
  options.environment["XDG_RUNTIME_DIR"] = (home / "run").string();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) options.environment[name] = "";
  // The user's own session bus, and a monitor of what is sent on it to the desktop's
  // notifications.
  const std::string bus = "unix:path=" + (home / "run/bus").string();
  ChildProcess sessionBus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + bus}, options);
  ASSERT_TRUE(waitFor([&] { return fs::exists(home / "run/bus"); }, 20s)) << sessionBus.standardError();
  ChildProcess monitor("/usr/bin/dbus-monitor",
                       {"--address", bus, "type='method_call',interface='org.freedesktop.Notifications'"}, options);
  ASSERT_TRUE(waitFor([&] { return countOf(monitor.standardOutput(), "NameAcquired") >= 1; }, 20s))
      << monitor.standardOutput() << monitor.standardError();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
  ChildProcess sync(kSyncProgram.string(),
                    {"--folder", (home / "Sync").string(), "--mirror", (home / "Mirror").string()}, options);
  auto said = [&](const std::string& text) { return countOf(sync.standardError(), text); };

  // No daemon yet: said once, however often it is tried meanwhile.
  ASSERT_TRUE(waitFor([&] { return said("No service named com.quorvel.mirvane.daemon is running") == 1; }, 20s))
      << sync.standardError();
  // The daemon comes, and turns the user away: that is said too, with what to run.
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  ASSERT_TRUE(waitFor([&] { return said("refused this connection") == 1; }, 20s)) << sync.standardError();
  ASSERT_TRUE(waitFor([&] { return said("To be admitted: ") == 1; }, 20s)) << sync.standardError();
  EXPECT_EQ(said("run \"" + joinCommand() + "\""), 1u) << sync.standardError();

  // Said once on the desktop too, with the command.
  const std::string refusal = "string \"Mirvane's daemon does not admit you yet\"",
                    back = "string \"Mirvane reaches its event daemon again\"";
  ASSERT_TRUE(waitFor([&] { return countOf(monitor.standardOutput(), refusal) == 1; }, 20s))
      << monitor.standardOutput() << sync.standardError();
  EXPECT_NE(monitor.standardOutput().find(joinCommand()), std::string::npos) << monitor.standardOutput();

  // The user joins the group: the next try is admitted, with no restart of anything.
  ASSERT_TRUE(join());
  ASSERT_TRUE(waitFor([&] { return said("Registered with the event daemon") == 1; }, 20s)) << sync.standardError();
  EXPECT_EQ(said("No service named"), 1u) << sync.standardError();
  EXPECT_EQ(said("refused this connection"), 1u) << sync.standardError();
  // Admitted: one more notification says the daemon is reached, and the refusal is not said again.
  EXPECT_TRUE(waitFor([&] { return countOf(monitor.standardOutput(), back) == 1; }, 20s)) << monitor.standardOutput();
  EXPECT_EQ(countOf(monitor.standardOutput(), refusal), 1u) << monitor.standardOutput();
  sync.signal(SIGTERM);
  EXPECT_EQ(sync.wait(20s), 0) << sync.standardError();
}
