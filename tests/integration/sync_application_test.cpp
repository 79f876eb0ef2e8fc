// The reference sync application with the real daemon (real event device), the
// extension from the application bundle under a host, and real folders: the mirror
// follows every edit, the host sees each badge go SYNCING then SYNCED, menu actions
// are carried out, nothing is lost across a stop or a burst, and bad input gives
// clear messages and ERROR badges. Other local users are hostile: a second,
// throw-away user (65534) plants links, races the scan and squats the launch marker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "DaemonFixture.h"
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"
#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/posix/FileDescriptor.h"

namespace fs = std::filesystem;
using platform::FinderSyncExtensionHost;
using platform::Value;
using testsupport::ChildProcess;
using testsupport::countOf;
using testsupport::Daemon;
using testsupport::describeTree;
using testsupport::MirvaneRoot;
using testsupport::readFile;
using testsupport::Session;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

const fs::path kBundle = MIRVANE_APP_BUNDLE;
const fs::path kSyncProgram = testsupport::bundleProgram("mirvane-sync");
const fs::path kExtension = testsupport::bundleExtension();
constexpr auto kItems = platform::FIMenuKind::FIMenuKindContextualMenuForItems;
constexpr uid_t kOtherUser = 65534;

// Runs `what` in a child process as the other user; its exit status (0: it did it).
int asOtherUser(const std::function<bool()>& what) {
  pid_t child = fork();
  if (child == 0) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Mounts made from here on are this process's and its children's alone.
bool enterPrivateMountNamespace() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Every regular file below `root` (links not followed) whose content is `text`.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && readFile(it->path()) == text) found.push_back(it->path());
  return found;
}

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
    // No desktop session: a menu action run here must not reach the developer's own
    // file manager, clipboard or notifications.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      options.environment[name] = "";
    }
    options.environment.insert(syncEnvironment.begin(), syncEnvironment.end());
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
  // Jobs are done in order: once a Sync Now of a fresh file has reached the mirror,
  // so has every one asked before it.
  void waitForEarlierJobs() {
    static int round = 0;
    const fs::path probe = folder / fmt::format("probe-{}", ++round);
    writeFile(probe, "probe");
    call("performAction:method:", {probe.string(), "1::sync-now"});
    EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(probe)); }, std::chrono::seconds(20)));
  }

  // A name that is not text, made in `holder` and logged: once it is, the name watch
  // of `holder` is in place (a name made before it is found as it begins), and a name
  // that goes from there is seen going. Nothing else tells when a watch begins.
  void waitForNameWatchOf(const fs::path& holder, std::chrono::milliseconds bound) {
    writeFile(holder / "live\xfe", "l");
    EXPECT_TRUE(waitFor(
        [&] { return countOf(sync->standardError(), "Cannot sync " + (holder / "live").string() + "\\xfe:") >= 1; },
        bound))
        << holder << "\n"
        << sync->standardError();
  }

  fs::path mirrorOf(const fs::path& path) const { return mirror / path.relative_path(); }
  bool mirrorFollows() const {
    return fs::exists(mirrorOf(folder)) && describeTree(folder) == describeTree(mirrorOf(folder));
  }

  MirvaneRoot root;
  TempDir home, work;
  fs::path folder = work / "Sync", mirror = work / "Mirror";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<ChildProcess> sync;
  std::map<std::string, std::string> syncEnvironment;  // for the application's process only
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

// A file still open for writing is never taken for whole: however often its changes
// are reported, and even when Sync Now is asked for it, it shows SYNCING and its
// partial copy never reaches the mirror; once its writer closes it, it is copied
// whole and SYNCED.
TEST_F(SyncApplication, AFileOpenForWritingStaysSyncingUntilItIsClosedAndThenIsCopiedWhole) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered()) << sync->standardError();
  startHost();
  const fs::path file = folder / "download.bin";
  const std::string block(1 << 20, 'm');
  platform::FileDescriptor writer(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer.valid()) << std::strerror(errno);
  auto writeBlock = [&] { ASSERT_EQ(write(writer.get(), block.data(), block.size()), ssize_t(block.size())); };
  writeBlock();
  ASSERT_TRUE(waitFor([&] { return countOf(sync->standardError(), file.string() + " is open for writing") >= 1; },
                      std::chrono::seconds(20)))
      << sync->standardError();
  // Sync Now of the file itself, then every job queued before the probe's is done.
  call("performAction:method:", {file.string(), "1::sync-now"});
  waitForEarlierJobs();
  for (int more = 0; more < 3; ++more) writeBlock();
  waitForEarlierJobs();
  EXPECT_EQ(statusOf(file), "SYNCING");
  EXPECT_FALSE(fs::exists(mirrorOf(file))) << "a partial copy reached the mirror";
  const auto shown = badgeHistory(file);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "SYNCED"), 0) << Value(shown).dump();

  writer.reset();
  EXPECT_TRUE(waitFor([&] { return statusOf(file) == "SYNCED"; }, std::chrono::seconds(20))) << sync->standardError();
  EXPECT_EQ(readFile(mirrorOf(file)), block + block + block + block);
  EXPECT_TRUE(waitFor([&] { return !badgeHistory(file).empty() && badgeHistory(file).back() == "SYNCED"; }));
}

// Started from the desktop, the application's standard error goes nowhere: its lines
// are also in its log, under $XDG_STATE_HOME or, without it, ~/.local/state.
TEST_F(SyncApplication, ItsLogIsKeptWhereTheStateOfTheUsersProgramsLies) {
  startDaemon();
  struct Case {
    const char* what;
    std::string stateHome;  // "" for none
    fs::path log;
  };
  const Case cases[] = {
      {"XDG_STATE_HOME set", (home / "state").string(), home / "state/mirvane/mirvane-sync.log"},
      {"XDG_STATE_HOME not set", "", home / "home/.local/state/mirvane/mirvane-sync.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    syncEnvironment["XDG_STATE_HOME"] = c.stateHome;
    startSync();
    ASSERT_TRUE(waitUntilRegistered()) << sync->standardError();
    EXPECT_TRUE(waitFor([&] { return countOf(readFile(c.log), "Registered with the event daemon as ") == 1; }))
        << readFile(c.log);
    EXPECT_EQ(stopSync(), 0);
    daemon.reset();
    startDaemon();
  }
  // A settings file it refuses, at a start from the desktop, is said there too.
  const fs::path settings = home / "bad.conf";
  writeFile(settings, "what = ever\n");
  ChildProcess::Options options;
  options.environment = root.environment();
  options.environment["XDG_STATE_HOME"] = (home / "state").string();
  auto refused = testsupport::run(kSyncProgram.string(), {"--config", settings.string()}, options);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(countOf(readFile(home / "state/mirvane/mirvane-sync.log"), "expected \"folder = DIR\""), 1u)
      << readFile(home / "state/mirvane/mirvane-sync.log");
}

// An item in error: every folder from it up to its synced folder shows ERROR; the
// menu of each has "Why is this not synced?", whose answer names the reason; the
// items that begin failing are told once, with a count, and more of the same kind
// are held back. (No desktop here: each notice's log line says it could not be shown.)
TEST_F(SyncApplication, AnItemInErrorMarksEveryFolderAboveItAndItsReasonIsOneClickAway) {
  fs::create_directories(folder / "sub/deeper");
  fs::create_directories(folder / "other");
  writeFile(folder / "sub/fine.txt", "fine");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered()) << sync->standardError();
  ASSERT_TRUE(waitFor([&] { return statusOf(folder / "sub/fine.txt") == "SYNCED"; })) << sync->standardError();
  EXPECT_EQ(statusOf(folder / "sub"), "SYNCED");
  EXPECT_EQ(statusOf(folder), "SYNCED");
  auto asksWhy = [&](const fs::path& item) {
    return call("getMenuWithTitleForFile:", {item.string()}).contains("0::why-not-synced");
  };
  EXPECT_FALSE(asksWhy(folder));

  const fs::path bad = folder / "sub/deeper/bad\xff";
  writeFile(bad, "x");
  for (const auto& item : {folder / "sub/deeper", folder / "sub", folder})
    EXPECT_TRUE(waitFor([&] { return statusOf(item) == "ERROR"; })) << item << sync->standardError();
  // The name and its folder are found in one job: both are in error once it is done.
  waitForEarlierJobs();
  struct Case {
    fs::path item;
    const char* badge;
    bool why;
  };
  const Case cases[] = {
      {folder, "ERROR", true},
      {folder / "sub", "ERROR", true},
      {folder / "sub/fine.txt", "SYNCED", false},
      {folder / "other", "SYNCED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(statusOf(c.item), c.badge);
    EXPECT_EQ(asksWhy(c.item), c.why);
  }
  call("performAction:method:", {(folder / "sub").string(), "0::why-not-synced"});
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(),
                   fmt::format("Menu action Why is this not synced?: {}: 2 items inside it are not synced. The folder "
                               "{} holds a name that is not UTF-8 text",
                               (folder / "sub").string(), (folder / "sub/deeper").string())) == 1;
  })) << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "Notice \"sub is not synced\"") == 1; }))
      << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), " cannot be synced\": no notification") == 1; }))
      << sync->standardError();

  // More of the same kind, within the interval: no notice now. The desktop's actions
  // are done in turn, so once the answer asked for after it is logged, a notice sent
  // before it would have been too.
  writeFile(folder / "other/worse\xfe", "y");
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "other") == "ERROR"; })) << sync->standardError();
  call("performAction:method:", {(folder / "other").string(), "0::why-not-synced"});
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "Notice \"other is not synced\"") == 1; }))
      << sync->standardError();
  EXPECT_EQ(countOf(sync->standardError(), " cannot be synced\": no notification"), 1u) << sync->standardError();

  // Gone: every folder above it is SYNCED again.
  fs::remove(bad);
  fs::remove(folder / "other/worse\xfe");
  for (const auto& item : {folder / "sub/deeper", folder / "sub", folder / "other", folder})
    EXPECT_TRUE(waitFor([&] { return statusOf(item) == "SYNCED"; })) << item << sync->standardError();
  EXPECT_FALSE(asksWhy(folder / "sub"));
}

// Another user's file cannot be leased: it is copied once it has been left alone for
// the quiet time, with no other change to wake the application for it.
TEST_F(SyncApplication, AFileTheUserCannotLeaseIsCopiedOnceLeftAlone) {
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\n");
  startDaemon();
  const fs::path theirs = work / "nobody", synced = theirs / "Sync";
  for (const auto& made : {theirs, synced, theirs / "run"}) {
    fs::create_directories(made);
    ASSERT_EQ(chown(made.c_str(), kOtherUser, kOtherUser), 0);
  }
  ChildProcess::Options options;
  options.environment = root.environment();
  options.environment["XDG_RUNTIME_DIR"] = (theirs / "run").string();
  options.environment["HOME"] = theirs.string();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) options.environment[name] = "";
  options.runAsUser = kOtherUser;
  options.runAsGroup = kOtherUser;
  ChildProcess other(kSyncProgram.string(), {"--folder", synced.string(), "--mirror", (theirs / "Mirror").string()},
                     options);
  ASSERT_TRUE(waitFor([&] { return countOf(other.standardError(), "Registered with the event daemon") == 1; },
                      std::chrono::seconds(20)))
      << other.standardError();
  // Root's file, written and closed: its close is reported while it is still fresh.
  const std::string contents(256 * 1024, 'r');
  writeFile(synced / "roots.bin", contents);
  const fs::path copy = theirs / "Mirror" / (synced / "roots.bin").relative_path();
  EXPECT_TRUE(waitFor([&] { return fs::exists(copy) && readFile(copy) == contents; }, std::chrono::seconds(20)))
      << other.standardError();
  EXPECT_EQ(countOf(other.standardError(), "is open for writing"), 0u) << other.standardError();
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(), 0);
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
  // Mirrored, but what changes next goes unseen until the daemon is back.
  EXPECT_EQ(statusOf(folder), "ERROR");
  EXPECT_EQ(statusOf(folder / "c.txt"), "ERROR");

  // Once the daemon runs, the application finds it and syncs live again.
  startDaemon();
  ASSERT_TRUE(waitUntilRegistered());
  EXPECT_TRUE(waitFor([&] { return statusOf(folder) == "SYNCED"; }));
  EXPECT_EQ(statusOf(folder / "c.txt"), "SYNCED");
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
  // Every item shows ERROR until the comparison made after the registration has
  // run: the badges are known once a good file shows SYNCED.
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "good.txt") == "SYNCED"; })) << sync->standardError();
  EXPECT_EQ(statusOf(missing), "ERROR");
  EXPECT_EQ(statusOf(folder / "sub"), "ERROR");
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
  if (!enterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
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
    // ERROR is also what every item shows until the first comparison has run: the
    // reason in the log says the copy itself failed.
    EXPECT_TRUE(waitFor(
        [&] {
          return sync->standardError().find(c.reason) != std::string::npos && statusOf(folder / "big") == "ERROR";
        },
        std::chrono::seconds(20)))
        << sync->standardError();
    EXPECT_TRUE(sync->running());
    EXPECT_EQ(stopSync(), 0);
    umount2(mirror.c_str(), MNT_DETACH);
    fs::remove(folder / "big");
    daemon.reset();
    startDaemon();
  }
}

// The mirror exact, and each badge true: names of one file, modes, and a full mirror
// that has room again, on a small mirror of its own.
TEST_F(SyncApplication, EveryNameOfALinkedFileAModeAndACopyThatFailedForWantOfSpaceReachTheMirror) {
  if (!enterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  fs::create_directories(mirror);
  ASSERT_EQ(mount("tmpfs", mirror.c_str(), "tmpfs", 0, "size=512k"), 0) << std::strerror(errno);
  fs::create_directories(folder / "d");
  writeFile(folder / "a", "one");
  fs::create_hard_link(folder / "a", folder / "d/b");
  writeFile(folder / "growing", "");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  ASSERT_TRUE(
      waitFor([&] { return mirrorFollows() && statusOf(folder / "growing") == "SYNCED"; }, std::chrono::seconds(20)))
      << sync->standardError();

  // A write under one name: the copies of both names follow, and neither says
  // SYNCED of a stale copy once the application has seen it.
  {
    std::ofstream out(folder / "d/b", std::ios::app);
    out << " and two";
  }
  for (const char* name : {"a", "d/b"})
    EXPECT_TRUE(waitFor([&] { return readFile(mirrorOf(folder / name)) == "one and two"; }, std::chrono::seconds(20)))
        << name << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "a") == "SYNCED"; }));
  // A change of mode alone.
  fs::permissions(folder / "a", fs::perms(0600));
  EXPECT_TRUE(
      waitFor([&] { return (fs::status(mirrorOf(folder / "d/b")).permissions() & fs::perms::all) == fs::perms(0600); },
              std::chrono::seconds(20)));

  // The mirror full: the earlier copy stays, ERROR, no temporary; once there is
  // room, the copy is made without anything changing in the folder.
  const fs::path filler = mirror / "filler";
  writeFile(filler, std::string(400 * 1024, 'f'));
  const std::string big(200 * 1000, 'x');
  writeFile(folder / "growing", big);
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "growing") == "ERROR"; }, std::chrono::seconds(20)))
      << sync->standardError();
  EXPECT_EQ(readFile(mirrorOf(folder / "growing")), "");
  for (const auto& entry : fs::recursive_directory_iterator(mirror))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirvane-sync-")) << entry.path();
  fs::remove(filler);
  // The tries are at most 30 s apart.
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "growing") == "SYNCED"; }, std::chrono::seconds(60)))
      << sync->standardError();
  EXPECT_EQ(readFile(mirrorOf(folder / "growing")), big);
  EXPECT_EQ(countOf(sync->standardError(), "No space left on device"), 1u) << sync->standardError();
  EXPECT_TRUE(mirrorFollows());
  EXPECT_EQ(stopSync(), 0);
  umount2(mirror.c_str(), MNT_DETACH);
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

// Where fs.protected_hardlinks is 0, another user can link a file that only we can
// read into a folder it may write in; a link count above one there is never copied.
TEST_F(SyncApplication, AFileWithSeveralLinksThatAnotherUserPutInASharedFolderIsNotCopied) {
  const fs::path team = folder / "team";
  fs::create_directories(team);
  fs::permissions(team, fs::perms(01777));
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // The file linked lies outside the synced folder, and the link appears with its
  // second link at once. Here the file is the other user's own (this machine
  // protects hard links); where links are not protected, it could be ours.
  const fs::path theirs = work / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(asOtherUser([&] {
              writeFile(theirs / "private", "not ours to copy");
              return link((theirs / "private").c_str(), (team / "planted").c_str()) == 0;
            }),
            0);
  writeFile(team / "single", "one link");
  EXPECT_TRUE(waitFor([&] { return statusOf(team / "single") == "SYNCED"; }, std::chrono::seconds(20)))
      << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return statusOf(team / "planted") == "ERROR"; }, std::chrono::seconds(20)))
      << sync->standardError();
  EXPECT_FALSE(fs::exists(mirrorOf(team / "planted")));
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(), "the folder " + team.string() + " is open to another user") == 1;
  })) << sync->standardError();
  // A comparison (a restart) neither copies it nor says it more than once. The
  // daemon, its last client gone, has stopped: it is started again.
  EXPECT_EQ(stopSync(), 0);
  EXPECT_TRUE(daemon->process().wait(std::chrono::seconds(20)).has_value()) << daemon->log();
  daemon.reset();
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  waitForEarlierJobs();
  EXPECT_FALSE(fs::exists(mirrorOf(team / "planted")));
  EXPECT_EQ(countOf(sync->standardError(), "Cannot copy " + (team / "planted").string() + ":"), 1u)
      << sync->standardError();
}

TEST_F(SyncApplication, ALinkPlantedInTheMirrorOfASharedFolderIsNeverWrittenThrough) {
  // A team folder that the other user writes in too, and a private folder of the user.
  const fs::path team = folder / "team", privateFolder = home.path() / "home/.config";
  fs::create_directories(team / "autostart");
  fs::create_directories(privateFolder / "autostart");
  for (const auto& shared : {folder, team, team / "autostart"}) fs::permissions(shared, fs::perms(0777));
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  ASSERT_TRUE(waitFor([&] { return fs::is_directory(fs::symlink_status(mirrorOf(team / "autostart"))); }));
  // The mirror's folders are the user's alone, however open their originals are.
  for (const auto& copy : {mirrorOf(folder), mirrorOf(team), mirrorOf(team / "autostart")})
    EXPECT_EQ(fs::status(copy).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << copy;

  // The other user cannot swap the copy of its folder for a link into the user's home...
  const fs::path plant = mirrorOf(team);
  EXPECT_NE(asOtherUser([&] {
              return rename(plant.c_str(), (plant.string() + ".moved").c_str()) == 0 &&
                     symlink(privateFolder.c_str(), plant.c_str()) == 0;
            }),
            0);
  // ...and a link left there (by a version that made the mirror as open as its
  // original) is not written through when the other user then adds a file.
  if (!fs::is_symlink(plant)) {
    fs::remove_all(plant);
    fs::create_symlink(privateFolder, plant);
  }
  const fs::path planted = team / "autostart/evil.desktop";
  ASSERT_EQ(asOtherUser([&] {
              int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              return fd >= 0 && write(fd, "[Desktop Entry]\n", 16) == 16 && close(fd) == 0;
            }),
            0);
  EXPECT_TRUE(
      waitFor([&] { return fs::is_regular_file(fs::symlink_status(mirrorOf(planted))); }, std::chrono::seconds(20)))
      << sync->standardError();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(mirrorOf(team))));
  EXPECT_TRUE(fs::is_empty(privateFolder / "autostart"));
  EXPECT_TRUE(waitFor([&] { return statusOf(planted) == "SYNCED"; }));
}

TEST_F(SyncApplication, AFolderSwappedForALinkDuringTheScanNeverBringsAPrivateFileIn) {
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- the user's own";
  const fs::path privateFolder = home.path() / "home/.ssh", team = folder / "team";
  fs::create_directories(privateFolder);
  fs::permissions(privateFolder, fs::perms(0700));
  writeFile(privateFolder / "id_rsa", secret);
  fs::permissions(folder, fs::perms(0777));
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // The other user's folder holds a decoy of the same name among many others (each
  // a chance for the walk to meet the swap), and a link beside it that it keeps
  // exchanging with the folder.
  ASSERT_EQ(asOtherUser([&] {
              bool made = mkdir(team.c_str(), 0755) == 0 && close(creat((team / "id_rsa").c_str(), 0644)) == 0;
              for (int i = 0; made && i < 200; ++i)
                made = close(creat((team / fmt::format("decoy-{:03}", i)).c_str(), 0644)) == 0;
              return made && symlink(privateFolder.c_str(), (folder / "swap").c_str()) == 0;
            }),
            0);
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
    for (bool told = false;; told = true) {
      renameat2(AT_FDCWD, team.c_str(), AT_FDCWD, (folder / "swap").c_str(), RENAME_EXCHANGE);
      if (!told && write(started[1], "!", 1) != 1) _exit(1);
    }
  }
  close(started[1]);
  char byte = 0;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  close(started[0]);
  // Walk after walk while the swapping goes on, until one has met a link on its way:
  // that entry is reported and left for the next walk, never read through the link.
  // A copy made through the link lasts only until a later walk mends it: so the
  // mirror is watched all along, never through a link itself.
  std::atomic<bool> watching{true}, leaked{false};
  std::thread watcher([&] {
    while (watching) {
      for (const char* name : {"team", "swap"}) {
        platform::FileDescriptor copy(open(mirrorOf(folder / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        platform::FileDescriptor key(copy.valid() ? openat(copy.get(), "id_rsa", O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
                                                  : -1);
        char text[256];
        ssize_t n = key.valid() ? read(key.get(), text, sizeof text) : -1;
        if (n > 0 && std::string(text, static_cast<size_t>(n)) == secret) leaked = true;
      }
    }
  });
  const auto privateBefore = describeTree(privateFolder);
  int walks = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        // The whole folder, and the one name that the link would lead to.
        for (const auto& path : {folder, team / "id_rsa"})
          call("performAction:method:", {path.string(), "1::sync-now"});
        return ++walks >= 50 &&
               countOf(sync->standardError(), "a folder on its way is a link, which is not followed") >= 1;
      },
      std::chrono::seconds(30)))
      << sync->standardError();
  waitForEarlierJobs();
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  waitForEarlierJobs();  // and the records of the last swaps
  watching = false;
  watcher.join();
  EXPECT_FALSE(leaked);
  EXPECT_EQ(filesHolding(mirror, secret), std::vector<fs::path>{});
  EXPECT_EQ(describeTree(privateFolder), privateBefore);
  EXPECT_TRUE(sync->running());
}

TEST_F(SyncApplication, SyncNowOfAPathOutsideOrBelowALinkIsRefusedAndWritesNothingOutsideTheMirror) {
  const fs::path outside = work / "Outside";
  fs::create_directories(outside / "sub");
  writeFile(outside / "victim.txt", "the user's");
  writeFile(outside / "sub/kept.txt", "kept");
  fs::create_directories(folder);
  fs::create_symlink(outside, folder / "link");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // A link reaches the mirror as a link with the same text, never followed.
  ASSERT_TRUE(waitFor([&] { return fs::is_symlink(mirrorOf(folder / "link")); }));
  EXPECT_EQ(fs::read_symlink(mirrorOf(folder / "link")), outside);
  EXPECT_FALSE(fs::exists(mirrorOf(outside)));

  struct stat victim {};
  ASSERT_EQ(stat((outside / "victim.txt").c_str(), &victim), 0);
  const auto before = describeTree(work.path() / "Outside");
  // Enough ".." to climb from the copy's place out of the mirror, and out of the folder.
  std::string climb = folder.string();
  for (auto it = folder.begin(); it != folder.end(); ++it) climb += "/..";
  const std::string escapes[] = {climb + (outside / "victim.txt").string(), (folder / "../Outside/sub").string(),
                                 "Sync/link", "", folder.string() + "/../x\nforged line"};
  for (const auto& path : escapes) {
    SCOPED_TRACE(path);
    EXPECT_THROW(call("performAction:method:", {path, "1::sync-now"}), platform::NSException);
    EXPECT_EQ(call("getFileStatus:", {path}), Value());
    EXPECT_EQ(call("getMenuWithTitleForFile:", {path}), (Value{{"menu_title", "Mirvane"}}));
  }
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "performAction:method: refused for ") == 5; }))
      << sync->standardError();
  EXPECT_EQ(countOf(sync->standardError(), "/../x\\x0aforged line: it is not in a synced folder"), 3u);
  EXPECT_NE(sync->standardError().find(": it is not in a synced folder"), std::string::npos);
  EXPECT_NE(sync->standardError().find(": the path is not absolute"), std::string::npos);

  // Below a link the mirror holds: taken, but never walked through, on either side.
  for (const char* below : {"link/victim.txt", "link/sub", "link/./sub/../victim.txt"})
    call("performAction:method:", {(folder / below).string(), "1::sync-now"});
  waitForEarlierJobs();
  EXPECT_EQ(describeTree(outside), before);
  struct stat after {};
  ASSERT_EQ(stat((outside / "victim.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, victim.st_ino);
  EXPECT_EQ(statusOf(folder / "link/victim.txt"), "ERROR");
  EXPECT_NE(sync->standardError().find("Cannot read " + (folder / "link/victim.txt").string() +
                                       ": a folder on its way is a link, which is not followed"),
            std::string::npos)
      << sync->standardError();
  EXPECT_TRUE(fs::is_symlink(mirrorOf(folder / "link")));
  EXPECT_TRUE(fs::exists(outside / "sub/kept.txt"));
}

TEST_F(SyncApplication, AFifoAtTheLaunchMarkerIsLeftAloneAndAStopStillEndsTheApplicationInTime) {
  // /tmp as it is: anyone may make names there, and the other user got there first.
  fs::create_directories(root / "tmp");
  fs::permissions(root / "tmp", fs::perms(01777));
  const fs::path marker = root / "tmp/mirvane-daemon.launch";
  ASSERT_EQ(asOtherUser([&] { return mkfifo(marker.c_str(), 0666) == 0; }), 0);
  // ThreadSanitizer sleeps a second at every exit: that second is not the application's.
  if (const char* tsan = std::getenv("TSAN_OPTIONS"))
    syncEnvironment["TSAN_OPTIONS"] = tsan + std::string(":atexit_sleep_ms=0");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered()) << sync->standardError();
  EXPECT_NE(sync->standardError().find("The launch marker " + marker.string() + " is not a file; it is left alone"),
            std::string::npos)
      << sync->standardError();
  writeFile(folder / "a.txt", "a");
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(marker)));

  // Idle, the application waits in a pull of up to 3 seconds; a stop does not wait
  // for it. The daemon, its last client gone, stops.
  sync->signal(SIGTERM);
  EXPECT_EQ(sync->wait(std::chrono::seconds(2)), 0) << sync->standardError();
  EXPECT_TRUE(daemon->process().wait(std::chrono::seconds(20)).has_value()) << daemon->log();
}

TEST_F(SyncApplication, AClientTheDaemonForgotRegistersAgainWithoutSpinningAndCompares) {
  startDaemon();
  // Another client keeps the daemon running once the application's queue is gone.
  Session keeper(root);
  ASSERT_EQ(keeper.call(fmt::format(R"(["registerClient:", "keeper::{}"])", work.path().string())), "true");
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  const std::string registered = "Registered with the event daemon as ";
  std::string log = sync->standardError();
  auto at = log.find(registered) + registered.size();
  const std::string name = log.substr(at, log.find('\n', at) - at);
  ASSERT_EQ(keeper.call(fmt::format(R"(["unregisterClient:", "{}"])", name)), "null");
  // Made while the daemon knows no queue of the application: found by comparing.
  writeFile(folder / "while-forgotten.txt", "w");
  EXPECT_TRUE(waitUntilRegistered(2)) << sync->standardError();
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(folder / "while-forgotten.txt")); }, std::chrono::seconds(20)));
  EXPECT_EQ(countOf(sync->standardError(), "does not know " + name + " any more"), 1u) << sync->standardError();
  writeFile(folder / "live.txt", "l");
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20)));
  // An idle pull also answers nothing, after its 3 s: that is no forgotten client.
  // Nothing is to happen here, so only time shows it: the pull that began when the
  // last records were answered ends idle within the wait (3 s, and 1 s of margin).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(countOf(sync->standardError(), "does not know " + name + " any more"), 1u) << sync->standardError();
  EXPECT_EQ(countOf(sync->standardError(), registered), 2u) << sync->standardError();
}

TEST_F(SyncApplication, AnApplicationStoppedLongerThanItsReplyTimeoutTakesTheLateAnswerAndCatchesUp) {
  startDaemon();
  startSync({"--folder", folder.string(), "--mirror", mirror.string(), "--daemon-reply-timeout", "4"});
  ASSERT_TRUE(waitUntilRegistered());
  writeFile(folder / "before.txt", "b");
  ASSERT_TRUE(
      waitFor([&] { return mirrorFollows() && statusOf(folder / "before.txt") == "SYNCED"; }, std::chrono::seconds(20)))
      << sync->standardError();
  // Stopped in the middle of a pull (the feed is always in one), for longer than
  // the timeout: the daemon answered meanwhile, and keeps what comes after.
  sync->signal(SIGSTOP);
  writeFile(folder / "while-stopped.txt", "w");
  // Three times the timeout: the daemon, however loaded, has long answered.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  sync->signal(SIGCONT);
  EXPECT_TRUE(waitFor([&] { return fs::exists(mirrorOf(folder / "while-stopped.txt")); }, std::chrono::seconds(20)))
      << sync->standardError();
  writeFile(folder / "after.txt", "a");
  EXPECT_TRUE(
      waitFor([&] { return mirrorFollows() && statusOf(folder / "after.txt") == "SYNCED"; }, std::chrono::seconds(20)))
      << sync->standardError();
  // Never unreachable, so no new registration, no comparison, no ERROR shown.
  const std::string log = sync->standardError();
  EXPECT_EQ(countOf(log, "Cannot reach the event daemon"), 0u) << log;
  EXPECT_EQ(countOf(log, "The badges show ERROR"), 0u) << log;
  EXPECT_EQ(countOf(log, "Registered with the event daemon"), 1u) << log;
}

// Changes keep coming before, during and after the stop: each file's last change
// lands at a different moment of it (in the pull that was answered while the
// application slept, in the queue the daemon keeps meanwhile, or after the wake),
// and every one of them reaches the mirror with a true badge.
TEST_F(SyncApplication, ChangesMadeSteadilyAcrossAStopLongerThanTheReplyTimeoutAllReachTheMirror) {
  startDaemon();
  startSync({"--folder", folder.string(), "--mirror", mirror.string(), "--daemon-reply-timeout", "4"});
  ASSERT_TRUE(waitUntilRegistered());
  constexpr int kFiles = 12;
  auto nameOf = [&](int i) { return folder / fmt::format("steady-{}.txt", i); };
  for (int i = 0; i < kFiles; ++i) writeFile(nameOf(i), "0");
  ASSERT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(20))) << sync->standardError();
  std::atomic<bool> writing{true};
  std::atomic<int> round{0};
  // One change after another, of every kind a file's bytes can take: a new length,
  // an append, a cut, other bytes at the same length, and a move onto another name.
  std::thread writer([&] {
    for (int n = 1; writing; ++n) {
      const fs::path path = nameOf(n % kFiles);
      const std::string bytes(static_cast<std::size_t>(n % 97 + 1), static_cast<char>('a' + n % 26));
      switch (n % 5) {
        case 0:
          writeFile(path, bytes);
          break;
        case 1:
          std::ofstream(path, std::ios::app) << bytes;
          break;
        case 2:
          if (truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)) != 0) ADD_FAILURE() << path;
          break;
        case 3: {
          std::fstream same(path, std::ios::in | std::ios::out | std::ios::binary);
          same.seekp(0);
          same << static_cast<char>('A' + n % 26);
          break;
        }
        default:
          writeFile(folder / "moved.tmp", bytes + "!");
          fs::rename(folder / "moved.tmp", path);
          break;
      }
      round = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto wrote = [&](int more) {
    const int from = round;
    return waitFor([&] { return round >= from + more; }, std::chrono::seconds(20));
  };
  EXPECT_TRUE(wrote(50));
  sync->signal(SIGSTOP);
  // Over twice the reply timeout, however late the writes are scheduled.
  EXPECT_TRUE(wrote(40));
  std::this_thread::sleep_for(std::chrono::seconds(9));
  EXPECT_TRUE(wrote(5));
  sync->signal(SIGCONT);
  EXPECT_TRUE(wrote(40));
  writing = false;
  writer.join();
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(30))) << [&] {
    auto truth = describeTree(folder), copy = describeTree(mirrorOf(folder));
    std::string differ;
    for (const auto& [name, entry] : truth)
      if (copy[name] != entry) differ += name + ": " + entry + " / mirror: " + copy[name] + "\n";
    return differ;
  }() << sync->standardError();
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(waitFor([&] { return statusOf(nameOf(i)) == "SYNCED"; }, std::chrono::seconds(20))) << nameOf(i);
}

// ---- badges that stay true ----

// `mirvane-finder show` on a folder: the badges it prints, newest last.
class ShownFolder {
 public:
  explicit ShownFolder(const fs::path& folder, std::vector<std::string> options = {})
      : process_(MIRVANE_FINDER_PATH, withArguments(std::move(options), {kExtension.string(), folder.string()})) {}
  // The badge printed last for `path` (null: none printed).
  Value lastBadge(const fs::path& path) {
    Value last;
    std::istringstream out(process_.standardOutput());
    for (std::string line; std::getline(out, line);) {
      Value printed = Value::parse(line, nullptr, false);
      if (printed.is_object() && printed.value("path", "") == path.string()) last = printed["badge"];
    }
    return last;
  }
  bool waitForBadge(const fs::path& path, const std::string& badge) {
    return waitFor([&] { return lastBadge(path) == badge; }, std::chrono::seconds(20));
  }
  // How many times `badge` was printed for `path`.
  std::size_t printed(const fs::path& path, const std::string& badge) {
    return countOf(process_.standardOutput(), Value{{"badge", badge}, {"path", path.string()}}.dump());
  }
  // The extension's pids, in the order it was started.
  std::vector<pid_t> extensions() {
    std::vector<pid_t> pids;
    const std::string said = "the extension runs (pid ";
    const std::string log = process_.standardError();
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
      pids.push_back(std::atoi(log.c_str() + at + said.size()));
    return pids;
  }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> withArguments(std::vector<std::string> options, std::vector<std::string> rest) {
    options.insert(options.begin(), "show");
    options.insert(options.end(), rest.begin(), rest.end());
    return options;
  }
  ChildProcess process_;
};

// When a process started, in clock ticks since the boot (the kernel's own record,
// whenever it was seen); 0 when it cannot be read.
unsigned long long startTicks(pid_t pid) {
  std::string stat;
  try {
    stat = readFile(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return 0;
  }
  // The name may hold spaces and parentheses: the fields after it are counted from its last ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// The host a file manager's module uses, its window showing `shown`: the badges it
// is told of without asking, and each item's badge as the module asks for it.
struct KeptView {
  KeptView(const std::string& logPath, const fs::path& shown) {
    platform::ExtensionHostKeeper::Options options;
    options.host.bundlePath = kExtension.string();
    options.host.logPath = logPath;
    keeper = std::make_unique<platform::ExtensionHostKeeper>(options, [this](const auto& event) {
      if (event.kind != platform::ExtensionHostKeeper::Event::Kind::BadgeSet || !event.value.is_string()) return;
      std::lock_guard lock(eventsLock);
      told[event.path] = event.value.template get<std::string>();
    });
    keeper->start();
    keeper->showFolder(shown.string());
  }
  // The window shows `path` (it asks until it has the badge).
  bool waitForBadge(const fs::path& path, const std::string& badge) {
    return waitFor([&] { return keeper->showItem(path.string()) == std::optional<std::string>(badge); },
                   std::chrono::seconds(20));
  }
  // The window is told of the badge of `path` without asking again.
  bool waitUntilTold(const fs::path& path, const std::string& badge) {
    return waitFor(
        [&] {
          std::lock_guard lock(eventsLock);
          auto it = told.find(path.string());
          return it != told.end() && it->second == badge;
        },
        std::chrono::seconds(20));
  }
  std::mutex eventsLock;
  std::map<std::string, std::string> told;
  std::unique_ptr<platform::ExtensionHostKeeper> keeper;
};

TEST_F(SyncApplication, EveryOpenHostKeepsGettingBadgesAcrossARestartOfTheApplication) {
  startDaemon();
  // Another client keeps the daemon running while the application restarts.
  Session other(root);
  ASSERT_EQ(other.call(fmt::format(R"(["registerClient:", "other::{}"])", work.path().string())), "true");
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // Two hosts at once, of both kinds: a file manager's keeper and mirvane-finder.
  KeptView view((home.path() / "keeper.log").string(), folder);
  ShownFolder shown(folder);
  ASSERT_TRUE(waitFor([&] { return countOf(sync->standardError(), "(2 registered)") >= 1; })) << sync->standardError();
  writeFile(folder / "before.txt", "b");
  EXPECT_TRUE(shown.waitForBadge(folder / "before.txt", "SYNCED")) << shown.process().standardOutput();
  EXPECT_TRUE(view.waitForBadge(folder / "before.txt", "SYNCED"));

  // Restarted under the open windows: each host starts its extension anew, which
  // registers with the new application, and a file mirrored afterwards shows SYNCED.
  const unsigned startsBefore = view.keeper->starts();
  EXPECT_EQ(stopSync(), 0);
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "(2 registered)") >= 1; }))
      << sync->standardError() << shown.process().standardError();
  EXPECT_EQ(view.keeper->starts(), startsBefore + 1);
  writeFile(folder / "after.txt", "a");
  EXPECT_TRUE(shown.waitForBadge(folder / "after.txt", "SYNCED")) << shown.process().standardOutput();
  EXPECT_TRUE(view.waitUntilTold(folder / "after.txt", "SYNCED"));
  for (const char* name : {"before.txt", "after.txt"}) {
    view.keeper->showItem((folder / name).string());
    EXPECT_TRUE(view.waitForBadge(folder / name, "SYNCED")) << name;
  }

  // A host that goes is dropped; the other one goes on getting every refresh.
  shown.process().signal(SIGINT);
  EXPECT_EQ(shown.process().wait(), 0);
  EXPECT_TRUE(waitFor([&] { return countOf(sync->standardError(), "An extension has gone (1 registered)") >= 1; }))
      << sync->standardError();
  writeFile(folder / "last.txt", "l");
  EXPECT_TRUE(view.waitUntilTold(folder / "last.txt", "SYNCED"));
}

// What scripts/run runs: `mirvane-finder show` keeps its extension as a file
// manager's host does. Killed, the extension is started again, at most once per
// interval, asked again for the folder's items, and badges keep coming.
TEST_F(SyncApplication, AShownFolderKeepsGettingBadgesWhenItsExtensionIsKilled) {
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  writeFile(folder / "first.txt", "1");
  const double interval = 4;
  ShownFolder shown(folder, {"--restart-interval", fmt::format("{}", interval)});
  ASSERT_TRUE(shown.waitForBadge(folder / "first.txt", "SYNCED")) << shown.process().standardError();

  // The first death comes as late as the test makes it; the second at once after its
  // start, so that the third start waits out the interval.
  std::vector<unsigned long long> started;
  for (const char* name : {"second.txt", "third.txt"}) {
    SCOPED_TRACE(name);
    const auto pids = shown.extensions();
    ASSERT_FALSE(pids.empty()) << shown.process().standardError();
    started.push_back(startTicks(pids.back()));
    const std::size_t askedBefore = shown.printed(folder / "first.txt", "SYNCED");
    ASSERT_EQ(kill(pids.back(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return shown.extensions().size() == pids.size() + 1; }, std::chrono::seconds(30)))
        << shown.process().standardError();
    EXPECT_TRUE(shown.process().running());
    writeFile(folder / name, name);
    EXPECT_TRUE(shown.waitForBadge(folder / name, "SYNCED")) << shown.process().standardOutput();
    // The new extension was asked for what the folder held already.
    EXPECT_TRUE(waitFor([&] { return shown.printed(folder / "first.txt", "SYNCED") > askedBefore; }))
        << shown.process().standardOutput();
  }
  started.push_back(startTicks(shown.extensions().back()));
  ASSERT_EQ(std::count(started.begin(), started.end(), 0ull), 0) << "a start time could not be read";
  // The third start followed the second by the interval, less what the second took
  // between the keeper's clock and the process (a generous half of it).
  const double apart = static_cast<double>(started[2] - started[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_GE(apart, interval / 2) << shown.process().standardError();

  shown.process().signal(SIGINT);
  EXPECT_EQ(shown.process().wait(), 0);
}

TEST_F(SyncApplication, WhileTheDaemonIsDownEveryItemShowsErrorUntilTheComparisonAfterItIsBack) {
  const fs::path parent = folder.parent_path();
  fs::create_directories(folder / "sub");
  writeFile(folder / "sub/kept.txt", "kept");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // One window shows the synced folder, another its parent, where the synced folder
  // is an item.
  ShownFolder shown(folder);
  KeptView fromParent((home.path() / "keeper.log").string(), parent);
  const std::vector<fs::path> items = {folder / "sub", folder / "sub/kept.txt"};
  for (const auto& item : items) EXPECT_TRUE(waitFor([&] { return statusOf(item) == "SYNCED"; })) << item;
  EXPECT_TRUE(shown.waitForBadge(folder / "sub", "SYNCED"));
  EXPECT_TRUE(fromParent.waitForBadge(folder, "SYNCED"));

  daemon->process().signal(SIGKILL);
  daemon->process().wait();
  EXPECT_TRUE(fromParent.waitUntilTold(folder, "ERROR")) << sync->standardError();
  EXPECT_TRUE(shown.waitForBadge(folder / "sub", "ERROR")) << shown.process().standardOutput();
  // An edit nobody reports: its mirror copy is stale, and no item claims otherwise.
  writeFile(folder / "sub/kept.txt", "edited while the daemon is down");
  writeFile(folder / "new.txt", "new while down");
  for (const auto& item : {folder, folder / "sub", folder / "sub/kept.txt", folder / "new.txt"})
    EXPECT_EQ(statusOf(item), "ERROR") << item;

  // Back: the comparison copies what changed, and then the true badges return.
  startDaemon();
  EXPECT_TRUE(waitFor([&] { return mirrorFollows(); }, std::chrono::seconds(30))) << sync->standardError();
  EXPECT_TRUE(fromParent.waitUntilTold(folder, "SYNCED")) << sync->standardError();
  EXPECT_TRUE(shown.waitForBadge(folder / "sub", "SYNCED"));
  EXPECT_TRUE(shown.waitForBadge(folder / "new.txt", "SYNCED"));
  for (const auto& item : {folder, folder / "sub", folder / "sub/kept.txt", folder / "new.txt"})
    EXPECT_EQ(statusOf(item), "SYNCED") << item;
  EXPECT_EQ(countOf(sync->standardError(), "Caught up with the changes"), 2u) << sync->standardError();
}

TEST_F(SyncApplication, ANameThatIsNotTextShowsErrorAndIsLoggedAsItAppearsAndClearsAsItGoes) {
  fs::create_directories(folder / "sub");
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  ShownFolder shown(folder / "sub");
  EXPECT_TRUE(waitFor([&] { return statusOf(folder / "sub") == "SYNCED"; }));

  struct Case {
    const char* what;
    std::function<void()> make;
    fs::path bad;  // as it lies on disk
  };
  const Case cases[] = {
      {"a file made", [&] { writeFile(folder / "sub/made\xff", "x"); }, folder / "sub/made\xff"},
      {"a file renamed into the folder",
       [&] {
         writeFile(work / "outside\xfe", "y");
         fs::rename(work / "outside\xfe", folder / "sub/moved\xfe");
       },
       folder / "sub/moved\xfe"},
      {"a folder made", [&] { fs::create_directory(folder / "sub/dir\xc3"); }, folder / "sub/dir\xc3"},
  };
  for (const auto& c : cases) {
    // The name as the extension asks for it and is told of it: each byte that is not
    // text replaced.
    const std::string asText =
        c.bad.parent_path().string() + "/" +
        std::string(c.bad.filename().string()).replace(c.bad.filename().string().size() - 1, 1, "\xef\xbf\xbd");
    const std::string logged = c.bad.parent_path().string() + "/" +
                               c.bad.filename().string().substr(0, c.bad.filename().string().size() - 1) +
                               fmt::format("\\x{:02x}", static_cast<unsigned char>(c.bad.string().back()));
    c.make();
    EXPECT_TRUE(waitFor([&] {
      return countOf(sync->standardError(), "Cannot sync " + logged + ": its name is not") >= 1;
    })) << c.what
        << "\n"
        << sync->standardError();
    EXPECT_TRUE(waitFor([&] { return statusOf(asText) == "ERROR"; })) << c.what;
    EXPECT_TRUE(shown.waitForBadge(asText, "ERROR")) << c.what << shown.process().standardOutput();
    EXPECT_EQ(statusOf(folder / "sub"), "ERROR") << c.what;

    fs::remove(c.bad);
    EXPECT_TRUE(waitFor([&] { return statusOf(folder / "sub") == "SYNCED"; })) << c.what;
    EXPECT_EQ(statusOf(asText), Value()) << c.what;
  }
  EXPECT_TRUE(sync->running());
}

// --install-daemon runs the bundle's own daemon program as root: only from a place
// that nobody but root can change, and only successfully when launchctl took the job.
class InstallDaemon : public ::testing::Test {
 protected:
  InstallDaemon() {
    // /run is root's and shut to others, as /opt is on an installed machine; /tmp is not.
    std::string pattern = "/run/mirvane-install-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    rootOnly = pattern;
    chmod(rootOnly.c_str(), 0755);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "Library/LaunchDaemons");
  }
  ~InstallDaemon() override {
    std::error_code ignored;
    fs::remove_all(rootOnly, ignored);
  }
  // A copy of the bundle's programs under `where`; the path of its mirvane-sync.
  fs::path bundleIn(const fs::path& where) {
    const fs::path macos = where / "Mirvane.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(kBundle / "Contents/Info.plist", where / "Mirvane.app/Contents/Info.plist");
    for (const char* program : {"mirvane-sync", "mirvaned", "mirvane-utils"})
      fs::copy_file(kBundle / "Contents/MacOS" / program, macos / program);
    return macos / "mirvane-sync";
  }
  testsupport::RunResult install(const fs::path& program) {
    ChildProcess::Options options;
    options.environment = root.environment();
    return testsupport::run(program.string(), {"--install-daemon"}, options);
  }
  void launchctlIs(const std::string& script) {
    writeFile(root / "bin/launchctl", script);
    fs::permissions(root / "bin/launchctl", fs::perms(0755));
  }

  MirvaneRoot root;
  TempDir underTmp;
  fs::path rootOnly;
  const fs::path jobFile = root / "Library/LaunchDaemons/com.quorvel.mirvane.daemon.plist";
  const fs::path unit = root / "etc/systemd/system/com.quorvel.mirvane.daemon.service";
};

TEST_F(InstallDaemon, AProgramThatAnyoneButRootCouldChangeIsRefusedWithTheReason) {
  launchctlIs(fmt::format("#!/bin/sh\nexec {} \"$@\"\n", LAUNCHCTL_PATH));
  struct Case {
    const char* what;
    std::function<fs::path()> prepare;  // the program to run
    std::string reason;
  };
  const Case cases[] = {
      {"a program its group may write",
       [&] {
         auto program = bundleIn(rootOnly / "a");
         fs::permissions(program.parent_path() / "mirvaned", fs::perms(0775));
         return program;
       },
       (rootOnly / "a/Mirvane.app/Contents/MacOS/mirvaned").string() + " is writable by its group (mode 0775)"},
      {"a folder above it that its group may write",
       [&] {
         auto program = bundleIn(rootOnly / "b");
         fs::permissions(rootOnly / "b/Mirvane.app", fs::perms(0775));
         return program;
       },
       (rootOnly / "b/Mirvane.app").string() + " is writable by its group (mode 0775)"},
      {"a folder above it of another user",
       [&] {
         auto program = bundleIn(rootOnly / "c");
         EXPECT_EQ(chown((rootOnly / "c").c_str(), kOtherUser, kOtherUser), 0);
         return program;
       },
       (rootOnly / "c").string() + " belongs to user 65534, not to root"},
      {"under /tmp", [&] { return bundleIn(underTmp.path()); },
       fs::temp_directory_path().string() + " is writable by its group and others (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = install(c.prepare());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the daemon's job is not installed: it would run "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(jobFile));
  }

  // From where only root can change it, the job is installed.
  auto result = install(bundleIn(rootOnly / "good"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("The daemon's job is installed"), std::string::npos) << result.out;
  EXPECT_TRUE(fs::exists(unit));
}

TEST_F(InstallDaemon, AJobThatLaunchctlRefusesIsReportedWithAFailingStatus) {
  launchctlIs("#!/bin/sh\necho \"launchctl: the job is refused\" >&2\nexit 1\n");
  auto result = install(bundleIn(rootOnly / "app"));
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("the daemon's job is not installed: launchctl did not take it"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("launchctl: the job is refused"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(unit));
}

}  // namespace

// The synced folder becomes the folder around it, and then that folder again: an item
// in ERROR found inside keeps every folder above it in ERROR up to the synced folder
// of the moment, counted in each (as "Why is this not synced?" tells), and once it
// goes, every one of them is SYNCED.
TEST_F(SyncApplication, AChildInErrorMarksTheFoldersAboveItUpToTheSyncedFolderOfTheMoment) {
  constexpr auto kBound = std::chrono::seconds(30);
  const fs::path inner = folder / "inner", settings = home.path() / "config/Mirvane/mirvane-sync.conf";
  // Two items that stay in ERROR through every comparison: a name that is not text,
  // and a file with two links in a folder open to others, which is never copied.
  const fs::path team = inner / "team", linked = team / "linked";
  fs::create_directories(inner / "deep");
  fs::create_directories(team);
  fs::permissions(team, fs::perms(01777));
  fs::create_directories(settings.parent_path());
  writeFile(inner / "deep/bad\xff", "x");
  writeFile(linked, "l");
  fs::create_hard_link(linked, team / "second");
  auto settle = [&](const fs::path& synced) {
    writeFile(settings, fmt::format("folder = {}\nmirror = {}\n", synced.string(), mirror.string()));
  };
  auto syncing = [&](const fs::path& synced) {
    settle(synced);
    sync->signal(SIGHUP);
    return waitFor([&] { return call("getSyncingPaths", {}) == Value::array({synced.string()}); }, kBound);
  };
  auto allShow = [&](std::initializer_list<fs::path> items, const char* badge) {
    for (const auto& item : items)
      EXPECT_TRUE(waitFor([&] { return statusOf(item) == badge; }, kBound)) << item << " " << badge << "\n"
                                                                            << sync->standardError();
  };
  startDaemon();
  settle(inner);
  startSync({"--config", settings.string()});
  ASSERT_TRUE(waitUntilRegistered());
  allShow({linked, team, inner / "deep", inner}, "ERROR");

  ASSERT_TRUE(syncing(folder)) << sync->standardError();
  allShow({linked, team, inner / "deep", inner, folder}, "ERROR");
  // Each is counted in the folders above it, whatever folder was synced when it was
  // found: the name, its folder and the two names of the linked file. Asked once the
  // comparison that follows the new set has run, as the jobs before a Sync Now have.
  waitForEarlierJobs();
  call("performAction:method:", {folder.string(), "0::why-not-synced"});
  EXPECT_TRUE(waitFor([&] {
    return countOf(sync->standardError(),
                   fmt::format("Menu action Why is this not synced?: {}: 4 items inside it are not synced.",
                               folder.string())) == 1;
  })) << sync->standardError();
  ASSERT_TRUE(syncing(inner)) << sync->standardError();
  allShow({linked, team, inner / "deep", inner}, "ERROR");
  ASSERT_TRUE(syncing(folder)) << sync->standardError();

  waitForEarlierJobs();
  waitForNameWatchOf(inner / "deep", kBound);
  fs::remove(inner / "deep/bad\xff");
  fs::remove(inner / "deep/live\xfe");
  fs::remove(team / "second");
  writeFile(linked, "one link now");
  allShow({linked, team, inner / "deep", inner, folder}, "SYNCED");
}

// A name that is not text keeps every folder from it up to the synced folder in
// ERROR through whatever happens to the folders around it, and once it is gone they
// are all SYNCED again: nothing of its ERROR is left behind under a path that is no
// more, nor lost. Each case has a folder of its own, whose items "sub", "sub x" and
// "sub.txt" sort the neighbours between a folder and what lies inside it.
TEST_F(SyncApplication, AChildInErrorKeepsEveryFolderAboveItInErrorWhateverHappensAroundIt) {
  // Generous: a change reaches the badges through the daemon, on a loaded machine.
  constexpr auto kBound = std::chrono::seconds(30);
  startDaemon();
  startSync();
  ASSERT_TRUE(waitUntilRegistered());
  // Started again, the badges are true once the comparison that follows has run.
  auto caughtUp = [&](std::size_t times) {
    return waitFor([&] { return countOf(sync->standardError(), "Caught up with the changes") >= times; }, kBound);
  };
  auto restartSync = [&] {
    sync->signal(SIGKILL);
    sync->wait();
    startSync();
    ASSERT_TRUE(caughtUp(1)) << sync->standardError();
  };
  auto restartDaemon = [&] {
    const auto before = countOf(sync->standardError(), "Caught up with the changes");
    daemon->process().signal(SIGKILL);
    daemon->process().wait();
    startDaemon();
    ASSERT_TRUE(caughtUp(before + 1)) << sync->standardError();
  };
  struct Case {
    const char* what;
    // Done to the case's folder `top`, which holds sub/deep/bad\xff; the folder
    // that holds the name afterwards.
    std::function<fs::path(const fs::path& top)> change;
  };
  const Case cases[] = {
      {"its folders' modes change",
       [](const fs::path& top) {
         for (const auto& changed : {top / "sub/deep", top / "sub", top}) fs::permissions(changed, fs::perms(0750));
         return top / "sub/deep";
       }},
      {"a file is made beside it",
       [](const fs::path& top) {
         writeFile(top / "sub/deep/beside.txt", "b");
         return top / "sub/deep";
       }},
      {"the folder above is renamed",
       [](const fs::path& top) {
         fs::rename(top / "sub", top / "renamed");
         return top / "renamed/deep";
       }},
      {"its own folder moves into another one",
       [](const fs::path& top) {
         fs::rename(top / "sub/deep", top / "sub x/deep");
         return top / "sub x/deep";
       }},
      {"the folder above moves out of its neighbours' way",
       [&](const fs::path& top) {
         fs::rename(top / "sub", folder / fmt::format("{}-moved", top.filename().string()));
         return folder / fmt::format("{}-moved/deep", top.filename().string());
       }},
      {"the sync application is killed and started again",
       [&](const fs::path& top) {
         restartSync();
         return top / "sub/deep";
       }},
      {"the daemon is killed and started again",
       [&](const fs::path& top) {
         restartDaemon();
         return top / "sub/deep";
       }},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = folder / fmt::format("case-{}", ++number);
    fs::create_directories(top / "sub/deep");
    fs::create_directories(top / "sub x");
    writeFile(top / "sub.txt", "t");
    writeFile(top / "sub/deep/kept.txt", "k");
    writeFile(top / "sub/deep/bad\xff", "x");
    ASSERT_TRUE(waitFor([&] { return statusOf(top / "sub/deep") == "ERROR"; }, kBound)) << sync->standardError();
    const fs::path holder = c.change(top);
    if (HasFatalFailure()) return;
    // Every folder from the name's up to the synced folder, and nothing beside them.
    for (fs::path above = holder;; above = above.parent_path()) {
      EXPECT_TRUE(waitFor([&] { return statusOf(above) == "ERROR"; }, kBound)) << above;
      if (above == folder) break;
    }
    for (const auto& beside : {holder / "kept.txt", top / "sub.txt"})
      EXPECT_TRUE(waitFor([&] { return statusOf(beside) == "SYNCED"; }, kBound)) << beside;

    waitForNameWatchOf(holder, kBound);
    fs::remove(holder / "bad\xff");
    fs::remove(holder / "live\xfe");
    EXPECT_TRUE(waitFor([&] { return statusOf(top) == "SYNCED"; }, kBound)) << top;
    for (fs::path above = holder;; above = above.parent_path()) {
      EXPECT_TRUE(waitFor([&] { return statusOf(above) == "SYNCED"; }, kBound)) << above << "\n"
                                                                                << sync->standardError();
      if (above == folder) break;
    }
  }
}
