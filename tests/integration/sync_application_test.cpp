// The reference sync application with the real daemon (real event device), the
// extension from the application bundle under a host, and real folders: the mirror
// follows every edit, the host sees each badge go SYNCING then SYNCED, menu actions
// are carried out, nothing is lost across a stop or a burst, and bad input gives
// clear messages and ERROR badges.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "DaemonFixture.h"
#include "platform/FinderSync/FinderSyncExtensionHost.h"
#include "platform/Foundation/NSConnection.h"

namespace fs = std::filesystem;
using platform::FinderSyncExtensionHost;
using platform::Value;
using testsupport::ChildProcess;
using testsupport::countOf;
using testsupport::Daemon;
using testsupport::describeTree;
using testsupport::MirvaneRoot;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

const fs::path kBundle = MIRVANE_APP_BUNDLE;
const fs::path kSyncProgram = kBundle / "Contents/MacOS/mirvane-sync";
const fs::path kExtension = kBundle / "Contents/PlugIns/Mirvane Finder Integration.appex";
constexpr auto kItems = platform::FIMenuKind::FIMenuKindContextualMenuForItems;

class SyncApplication : public ::testing::Test {
 protected:
  SyncApplication() {
    fs::create_directories(folder);
    fs::create_directories(home.path() / "home");
    setenv("MIRVANE_ROOT", root.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("HOME", (home.path() / "home").c_str(), 1);
  }
  ~SyncApplication() override {
    host.reset();
    sync.reset();
    umount2(mirror.c_str(), MNT_DETACH);  // left mounted by a test that failed half-way
    unsetenv("MIRVANE_ROOT");
    unsetenv("XDG_DATA_HOME");
  }

  void startDaemon() {
    daemon = std::make_unique<Daemon>(root, Daemon::Device::fanotify);
    ASSERT_TRUE(daemon->waitUntilServing()) << daemon->log();
  }

  void startSync(std::vector<std::string> arguments = {}) {
    if (arguments.empty()) arguments = {"--folder", folder.string(), "--mirror", mirror.string()};
    ChildProcess::Options options;
    options.environment = root.environment();
    options.environment["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    sync = std::make_unique<ChildProcess>(kSyncProgram.string(), arguments, options);
    ASSERT_TRUE(waitFor([&] { return countOf(sync->standardError(), "mirvane-sync: serving") == 1; }))
        << sync->standardError();
  }
  bool waitUntilRegistered(size_t count = 1) {
    return waitFor([&] { return countOf(sync->standardError(), "Registered with the event daemon") >= count; },
                   std::chrono::seconds(20));
  }
  int stopSync() {
    sync->signal(SIGTERM);
    auto status = sync->wait(std::chrono::seconds(20));
    return status.value_or(-1);
  }

  void startHost() {
    FinderSyncExtensionHost::Options options;
    options.bundlePath = kExtension.string();
    options.logPath = (home.path() / "extension.log").string();
    host = std::make_unique<FinderSyncExtensionHost>(options);
    host->setObserver([this](const FinderSyncExtensionHost::Event& event) {
      if (event.kind != FinderSyncExtensionHost::Event::Kind::BadgeSet || !event.value.is_string()) return;
      std::lock_guard lock(historyLock);
      history[event.path].push_back(event.value.get<std::string>());
    });
    host->start();
    host->beginObservingDirectory(folder.string());
  }
  std::vector<std::string> badgeHistory(const fs::path& path) {
    std::lock_guard lock(historyLock);
    return history[path.string()];
  }

  // One call of the sync application's service, as the extension makes it.
  Value call(const std::string& selector, std::vector<Value> arguments) {
    auto proxy = platform::NSConnection::rootProxyForConnectionWithRegisteredName(
        fmt::format("com.quorvel.mirvane.clientipc.{}", getuid()));
    return proxy->call(selector, std::move(arguments));
  }
  Value statusOf(const fs::path& path) { return call("getFileStatus:", {path.string()}); }

  fs::path mirrorOf(const fs::path& path) const { return mirror / path.relative_path(); }
  bool mirrorFollows() const {
    return fs::exists(mirrorOf(folder)) && describeTree(folder) == describeTree(mirrorOf(folder));
  }

  MirvaneRoot root;
  TempDir home, work;
  fs::path folder = work / "Sync", mirror = work / "Mirror";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<ChildProcess> sync;
  std::unique_ptr<FinderSyncExtensionHost> host;
  std::mutex historyLock;
  std::map<std::string, std::vector<std::string>> history;
};

TEST_F(SyncApplication, MirrorFollowsEditsAndEachBadgeGoesSyncingThenSynced) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered()) << sync->standardError();
  startHost();
  EXPECT_EQ(host->state().watchedFolders, std::vector<std::string>{folder.string()});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<fs::path> badged;  // each shows SYNCING, then SYNCED last
  };
  const Step steps[] = {
      {"create", [&] { writeFile(folder / "a.txt", "one"); }, {folder / "a.txt"}},
      {"modify", [&] { writeFile(folder / "a.txt", "two, longer"); }, {folder / "a.txt"}},
      {"make a folder with a file",
       [&] {
         fs::create_directory(folder / "d");
         writeFile(folder / "d/b.txt", "bee");
       },
       {folder / "d", folder / "d/b.txt"}},
      {"rename a file", [&] { fs::rename(folder / "a.txt", folder / "c.txt"); }, {folder / "c.txt"}},
      {"rename a folder", [&] { fs::rename(folder / "d", folder / "e"); }, {folder / "e"}},
      {"link", [&] { fs::create_symlink("c.txt", folder / "link"); }, {folder / "link"}},
      {"remove a file", [&] { fs::remove(folder / "c.txt"); }, {}},
      {"remove a folder", [&] { fs::remove_all(folder / "e"); }, {}},
  };
  for (const auto& step : steps) {
    std::map<fs::path, size_t> before;
    for (const auto& path : step.badged) before[path] = badgeHistory(path).size();
    step.change();
    EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20))) << step.what;
    for (const auto& path : step.badged) {
      std::vector<std::string> seen;
      EXPECT_TRUE(waitFor(
          [&] {
            auto all = badgeHistory(path);
            seen.assign(all.begin() + static_cast<long>(std::min(before[path], all.size())), all.end());
            return !seen.empty() && seen.back() == "SYNCED" &&
                   std::find(seen.begin(), seen.end(), "SYNCING") != seen.end();
          },
          std::chrono::seconds(20)))
          << step.what << ": " << path << " showed " << Value(seen).dump();
    }
  }
  // The mirror can match a moment before the last status is set.
  EXPECT_TRUE(waitFor([&] { return statusOf(folder) == "SYNCED"; }));
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "link") == "SYNCED"; }));
  EXPECT_EQ(statusOf(work / "elsewhere"), Value());
}

TEST_F(SyncApplication, MenuActionsChosenInTheHostAreCarriedOut) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  startHost();
  writeFile(folder / "f.txt", "original");
  ASSERT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));

  Value menu = host->menuForMenuKind(kItems, folder.string(), {(folder / "f.txt").string()});
  std::vector<std::string> titles;
  for (const auto& item : menu["items"][0]["submenu"]["items"])
    titles.push_back(item["separator"].get<bool>() ? "---" : item["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"Sync Now", "---", "Show Mirror Copy", "Copy File Link"}));

  // A mirror copy spoilt behind the application's back is made right by Sync Now.
  writeFile(mirrorOf(folder / "f.txt"), "spoilt!!");
  host->chooseMenuItem("Sync Now");
  EXPECT_TRUE(waitFor([&] { return readFile(mirrorOf(folder / "f.txt")) == "original"; }));
  host->menuForMenuKind(kItems, folder.string(), {(folder / "f.txt").string()});
  host->chooseMenuItem("Show Mirror Copy");
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(), fmt::format("{} is mirrored at {}", (folder / "f.txt").string(),
                                                      mirrorOf(folder / "f.txt").string())) == 1;
  })) << sync->standardError();

  // Outside the synced folders: only the title, and no action.
  EXPECT_EQ(call("getMenuWithTitleForFile:", {work.path().string()}), (Value{{"menu_title", "Mirvane"}}));
  EXPECT_THROW(call("performAction:method:", {work.path().string(), "1::sync-now"}), platform::NSException);
  EXPECT_THROW(call("performAction:method:", {(folder / "f.txt").string(), "9::nothing"}), platform::NSException);
  EXPECT_THROW(call("getFileStatus:", {42}), platform::NSException);
}

TEST_F(SyncApplication, BurstOfTenThousandChangesEndsMirroredAndSynced) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  startHost();
  std::vector<fs::path> files;
  for (int d = 0; d < 100; ++d) {
    fs::create_directory(folder / fmt::format("d{:02}", d));
    for (int f = 0; f < 100; ++f) files.push_back(folder / fmt::format("d{:02}/f{:02}", d, f));
  }
  for (const auto& file : files) writeFile(file, file.filename().string());
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(240)));
  size_t unsynced = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        auto badges = host->state().badges;
        unsynced = 0;
        for (const auto& file : files) {
          auto it = badges.find(file.string());
          if (it == badges.end() || it->second != "SYNCED") ++unsynced;
        }
        return unsynced == 0;
      },
      std::chrono::seconds(120)))
      << unsynced << " files are not SYNCED";
}

TEST_F(SyncApplication, ChangesWhileStoppedAreMirroredAtTheNextStartEvenWithoutTheDaemon) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  writeFile(folder / "a.txt", "a");
  writeFile(folder / "b.txt", "b");
  ASSERT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));
  EXPECT_EQ(stopSync(), 0);
  // Its last client gone, the daemon stops and takes its markers along; so does
  // the application's own.
  EXPECT_TRUE(daemon->process().wait(std::chrono::seconds(20)).has_value());
  EXPECT_FALSE(fs::exists(root / "tmp/mirvane-daemon.launch"));
  EXPECT_FALSE(fs::exists(root / "var/run/mirvane-daemon.launch"));

  writeFile(folder / "a.txt", "changed while stopped");
  fs::remove(folder / "b.txt");
  writeFile(folder / "c.txt", "made while stopped");
  startSync();
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "Cannot reach the event daemon") == 1; }))
      << sync->standardError();
  EXPECT_TRUE(fs::exists(root / "tmp/mirvane-daemon.launch"));  // asking for the daemon
  EXPECT_EQ(statusOf(folder), "ERROR");
  EXPECT_EQ(statusOf(folder / "c.txt"), "SYNCED");

  // Once the daemon runs, the application finds it and syncs live again.
  startDaemon();
  ASSERT_TRUE(waitUntilRegistered());
  EXPECT_TRUE(waitFor([&] { return statusOf(folder) == "SYNCED"; }));
  writeFile(folder / "d.txt", "live again");
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));
}

TEST_F(SyncApplication, ANewFolderSetFromTheSettingsFileReachesTheDaemonAndTheExtension) {
  const fs::path other = work / "Other", settings = home.path() / "config/Mirvane/mirvane-sync.conf";
  fs::create_directories(other);
  fs::create_directories(settings.parent_path());
  writeFile(settings, fmt::format("folder = {}\nmirror = {}\n", folder.string(), mirror.string()));
  startDaemon();
  startSync({"--config", settings.string()});
  ASSERT_TRUE(waitUntilRegistered());
  startHost();
  EXPECT_EQ(host->state().watchedFolders, std::vector<std::string>{folder.string()});

  writeFile(settings, fmt::format("# both\nfolder = {}\nfolder = {}\nmirror = {}\n", folder.string(), other.string(),
                                  mirror.string()));
  sync->signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return host->state().watchedFolders.size() == 2; })) << sync->standardError();
  writeFile(other / "o.txt", "o");
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(other / "o.txt")); }, std::chrono::seconds(20)));
  EXPECT_EQ(call("getSyncingPaths", {}), Value::array({folder.string(), other.string()}));

  // Dropped from the set: no longer watched, mirrored or badged.
  writeFile(settings, fmt::format("folder = {}\nmirror = {}\n", other.string(), mirror.string()));
  sync->signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return host->state().watchedFolders == std::vector<std::string>{other.string()}; }));
  writeFile(folder / "dropped.txt", "d");
  writeFile(other / "marker.txt", "m");
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(other / "marker.txt")); }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(mirrorOf(folder / "dropped.txt")));
  EXPECT_EQ(statusOf(folder / "dropped.txt"), Value());

  // A settings file that cannot be read changes nothing.
  writeFile(settings, "what = ever\n");
  sync->signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "expected \"folder = DIR\"") == 1; }));
  EXPECT_EQ(call("getSyncingPaths", {}), Value::array({other.string()}));
}

TEST_F(SyncApplication, MissingFoldersAndNamesThatAreNotTextGiveMessagesAndErrorBadges) {
  startDaemon();
  const fs::path missing = work / "Missing";
  fs::create_directories(folder / "sub");
  writeFile(folder / "sub/bad\xff", "x");
  writeFile(folder / "good.txt", "g");
  startSync({"--folder", folder.string(), "--folder", missing.string(), "--mirror", mirror.string()});
  ASSERT_TRUE(waitUntilRegistered());
  // The first scan goes on after the first copy: wait for what it says about the rest.
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(folder / "good.txt")); }));
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(), "The synced folder " + missing.string() + " does not exist") >= 1;
  })) << sync->standardError();
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(),
                   "Cannot sync " + (folder / "sub/bad\\xff").string() + ": its name is not UTF-8 text") >= 1;
  })) << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return statusOf(missing) == "ERROR"; }));
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "sub") == "ERROR"; }));
  EXPECT_EQ(statusOf(folder / "good.txt"), "SYNCED");
  EXPECT_EQ(call("getSyncingPaths", {}), Value::array({folder.string(), missing.string()}));

  // The missing folder appears: it is synced from then on.
  fs::create_directory(missing);
  writeFile(missing / "new.txt", "n");
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(missing / "new.txt")); }, std::chrono::seconds(20)));
  EXPECT_TRUE(waitFor([&] { return statusOf(missing) == "SYNCED"; }));
  EXPECT_TRUE(sync->running());
}

TEST_F(SyncApplication, AMirrorThatCannotTakeACopyGivesErrorBadges) {
  struct Case {
    const char* what;
    const char* options;
    size_t fileSize;
    const char* reason;
  };
  const Case cases[] = {
      {"read-only", "ro", 10, "Cannot make the folder"},
      {"full", "size=64k", 256 * 1024, "No space left on device"},
  };
  startDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(mirror);
    if (mount("tmpfs", mirror.c_str(), "tmpfs", 0, c.options) != 0)
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    if (std::string(c.options) != "ro") fs::create_directories(mirrorOf(folder));
    startSync();
    ASSERT_TRUE(waitUntilRegistered());
    writeFile(folder / "big", std::string(c.fileSize, 'x'));
    EXPECT_TRUE(waitFor([&] { return statusOf(folder / "big") == "ERROR"; }, std::chrono::seconds(20)));
    EXPECT_NE(sync->standardError().find(c.reason), std::string::npos) << sync->standardError();
    EXPECT_TRUE(sync->running());
    EXPECT_EQ(stopSync(), 0);
    umount2(mirror.c_str(), MNT_DETACH);
    fs::remove(folder / "big");
    daemon.reset();
    startDaemon();
  }
}

TEST_F(SyncApplication, ADaemonThatRefusesThePeerIsReportedAndTheApplicationRunsOn) {
  startDaemon();
  // A user the daemon does not accept (only root is, without a settings file).
  fs::create_directories(work / "nobody/Sync");
  fs::create_directories(work / "nobody/run");
  for (const char* sub : {"nobody", "nobody/Sync", "nobody/run"}) chown((work / sub).c_str(), 65534, 65534);
  ChildProcess::Options options;
  options.environment = root.environment();
  options.environment["XDG_RUNTIME_DIR"] = (work / "nobody/run").string();
  options.environment["HOME"] = (work / "nobody").string();
  options.runAsUser = 65534;
  options.runAsGroup = 65534;
  ChildProcess refused(kSyncProgram.string(),
                       {"--folder", (work / "nobody/Sync").string(), "--mirror", (work / "nobody/Mirror").string()},
                       options);
  EXPECT_TRUE(waitFor([&] { return countOf(refused.standardError(), "Cannot reach the event daemon") == 1; },
                      std::chrono::seconds(20)))
      << refused.standardError();
  EXPECT_TRUE(refused.running());
  refused.signal(SIGTERM);
  EXPECT_EQ(refused.wait(), 0);
}

}  // namespace
