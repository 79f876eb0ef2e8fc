// mirvanectl status against a real daemon: what it says of a daemon that is not
// there, of one that turns this user away, and of one that serves it: the clients
// (the caller's own, or all for root) and, with the real event device, the file
// systems it watches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uid_t kAdmitted = 65534;
constexpr uid_t kStranger = 65533;

struct Status {
  int exitStatus;
  json report;
  std::string text;  // the same status, for a person
};

Status status(const MirvaneRoot& root, std::optional<uid_t> user = std::nullopt) {
  ChildProcess::Options options;
  options.environment = root.environment();
  if (user) {
    options.runAsUser = *user;
    options.runAsGroup = *user;
  }
  RunResult asJson = run(MIRVANECTL_PATH, {"status", "--json"}, options, 20s);
  RunResult forPerson = run(MIRVANECTL_PATH, {"status"}, options, 20s);
  EXPECT_EQ(asJson.status, forPerson.status);
  return {asJson.status, json::parse(asJson.out, nullptr, false), forPerson.out};
}

std::vector<std::string> clientNames(const json& report) {
  std::vector<std::string> names;
  for (const auto& client : report.value("clients", json::array())) names.push_back(client["name"]);
  return names;
}

}  // namespace

TEST(MirvanectlStatus, SaysWhetherTheDaemonRunsAndWhomItAdmits) {
  MirvaneRoot root;
  Status absent = status(root);
  EXPECT_EQ(absent.exitStatus, 2);
  EXPECT_EQ(absent.report["daemon"], "not running") << absent.report;
  EXPECT_NE(absent.text.find("Daemon: not running (No service named com.quorvel.mirvane.daemon"), std::string::npos)
      << absent.text;

  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  TempDir base;
  const fs::path mine = base / "mine", theirs = base / "theirs";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  ASSERT_EQ(chown(mine.c_str(), kAdmitted, kAdmitted), 0);
  Session admitted(root, kAdmitted), rootClient(root);
  ASSERT_EQ(admitted.call(json::array({"registerClient:", "mine::" + mine.string()}).dump()), "true");
  ASSERT_EQ(rootClient.call(json::array({"registerClient:", "root's::" + theirs.string()}).dump()), "true");
  ASSERT_EQ(
      rootClient.call(
          json::array({"updatePredicateWithPath:forEventQueue:recursive:", mine.string(), "root's", "False"}).dump()),
      "null");

  // Root sees every client with its folders; the replay device says nothing of
  // file systems, and that is said.
  Status all = status(root);
  EXPECT_EQ(all.exitStatus, 0) << all.text;
  EXPECT_EQ(all.report["admitted"], true);
  EXPECT_EQ(all.report["pid"], daemon.process().pid());
  // ...each named as root reaches it: its own plainly, another user's as ~UID/NAME.
  EXPECT_EQ(clientNames(all.report), (std::vector<std::string>{"root's", "~65534/mine"})) << all.report;
  EXPECT_EQ(all.report["clients"][0]["folders"], (json{{theirs.string(), true}, {mine.string(), false}}));
  EXPECT_TRUE(all.report["fileSystems"].is_null());
  EXPECT_NE(all.text.find("    " + theirs.string() + " and below\n"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find("    " + mine.string() + ", itself only\n"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find("File systems: the event device does not say"), std::string::npos) << all.text;

  // An admitted user sees its own clients only.
  Status own = status(root, kAdmitted);
  EXPECT_EQ(own.exitStatus, 0) << own.text;
  EXPECT_EQ(clientNames(own.report), std::vector<std::string>{"mine"}) << own.report;
  EXPECT_EQ(own.text.find("root's"), std::string::npos) << own.text;

  // A user the daemon turns away learns that it runs, and the line that would admit it.
  Status stranger = status(root, kStranger);
  EXPECT_EQ(stranger.exitStatus, 2);
  EXPECT_EQ(stranger.report["daemon"], "running");
  EXPECT_EQ(stranger.report["admitted"], false);
  EXPECT_FALSE(stranger.report.contains("clients"));
  EXPECT_NE(stranger.text.find("not admitted"), std::string::npos) << stranger.text;
  EXPECT_NE(stranger.text.find("\"allow-uid = 65533\""), std::string::npos) << stranger.text;
}

TEST(MirvanectlStatus, NamesTheFileSystemsTheRealDeviceWatches) {
  if (geteuid() != 0) GTEST_SKIP() << "the real event device needs root";
  MirvaneRoot root;
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  // The device lists the file systems once its clone is made, shortly after the service starts.
  Status report;
  ASSERT_TRUE(waitFor([&] {
    report = status(root);
    return report.report["fileSystems"].is_array();
  })) << report.text;
  EXPECT_EQ(report.exitStatus, 0);
  // The file system of the test's own folder is among those watched.
  std::string own;
  for (const auto& fileSystem : report.report["fileSystems"]) {
    EXPECT_TRUE(fileSystem["watched"].get<bool>() || !fileSystem.value("reason", "").empty()) << fileSystem;
    const std::string point = fileSystem["point"];
    if (fileSystem["watched"].get<bool>() && root.path().string().starts_with(point) && point.size() > own.size())
      own = point;
  }
  EXPECT_NE(own, "") << report.report;
  EXPECT_NE(report.text.find("File systems watched:\n"), std::string::npos) << report.text;
}

// A file system the kernel will not mark whole (ramfs keeps no file handles) is
// covered folder by folder where clients watch, and so counts as watched. It is
// mounted in a private mount namespace of the daemon's own; the status is asked from
// outside it.
TEST(MirvanectlStatus, AFileSystemTheKernelWillNotMarkWholeCountsAsWatchedFolderByFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the real event device and the mount need root";
  MirvaneRoot root;
  TempDir mounted;
  ChildProcess::Options options;
  options.environment = root.environment();
  ChildProcess daemon("/usr/bin/unshare",
                      {"-m", "--propagation", "private", "/bin/sh", "-c", "mount -t ramfs ramfs \"$0\" && exec \"$1\"",
                       mounted.path().string(), MIRVANED_PATH},
                      options);
  ASSERT_TRUE(waitFor([&] { return countOf(daemon.standardError(), "Starting daemon with name:") == 1; }, 20s))
      << daemon.standardError();
  Status report;
  ASSERT_TRUE(waitFor([&] {
    report = status(root);
    return report.report["fileSystems"].is_array();
  })) << report.text;
  json found;
  for (const auto& fileSystem : report.report["fileSystems"])
    if (fileSystem["point"] == mounted.path().string()) found = fileSystem;
  ASSERT_TRUE(found.is_object()) << report.report;
  EXPECT_EQ(found["type"], "ramfs");
  EXPECT_EQ(found["watched"], true) << found;
  EXPECT_FALSE(found.contains("reason")) << found;
}
