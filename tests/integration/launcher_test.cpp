// The login launcher on real bundle trees, and the installed application bundle:
// the launcher opens the sync application, whose service then answers, and the
// extension inside the bundle starts under a host; the login item is a valid
// autostart entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "TestSupport.h"
#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSConnection.h"

namespace fs = std::filesystem;
using platform::Value;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

constexpr const char* kSyncInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Sync</string></dict></plist>
)";

// A copy of the launcher bundle at `where`: copies, so that it finds itself there.
fs::path placeLauncher(const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::copy(MIRVANE_LAUNCHER_BUNDLE, where, fs::copy_options::recursive);
  return where / "Contents/MacOS/MirvaneLauncher";
}

// A sync application whose program writes its own path into `report`.
void makeSyncApplication(const fs::path& app, const fs::path& report) {
  fs::create_directories(app / "Contents/MacOS");
  writeFile(app / "Contents/Info.plist", kSyncInfo);
  writeFile(app / "Contents/MacOS/Sync",
            fmt::format("#!/bin/sh\necho \"$0\" >'{0}.tmp' && mv '{0}.tmp' '{0}'\n", report.string()));
  chmod((app / "Contents/MacOS/Sync").c_str(), 0755);
}

bool gone(pid_t pid) {
  std::error_code ec;
  if (!fs::exists(fmt::format("/proc/{}", pid), ec)) return true;
  // Adopted by a parent that does not reap: a zombie has ended all the same.
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST(Launcher, OpensTheApplicationFourComponentsAbove) {
  TempDir x;
  const fs::path report = x / "report";
  makeSyncApplication(x / "Sync.app", report);
  fs::path launcher = placeLauncher(x / "Sync.app/a/b/c/Launcher.app");
  auto result = run(launcher.string(), {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(waitFor([&] { return fs::exists(report); }));
  EXPECT_EQ(readFile(report), (x / "Sync.app/Contents/MacOS/Sync").string() + "\n");
}

TEST(Launcher, QuitsQuietlyWhenThereIsNothingToOpen) {
  TempDir x;
  const fs::path report = x / "report";
  // Beside a real application, so that a launch of the wrong folder would show.
  makeSyncApplication(x / "Sync.app", report);
  const fs::path shallow = fmt::format("/tmp/mirvane-launcher-{}.app", getpid());
  struct Case {
    const char* what;
    fs::path bundle;
  };
  const Case cases[] = {
      {"two components below the root", shallow},
      {"three components below the root", x / "L.app"},
      {"four components, none an application", x / "Sync.app/a/L.app"},
  };
  for (const auto& c : cases) {
    fs::path launcher = placeLauncher(c.bundle);
    auto result = run(launcher.string(), {});
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out + result.err, "") << c.what;
    fs::remove_all(c.bundle);
  }
  fs::remove_all(shallow);
  EXPECT_FALSE(fs::exists(report));
}

TEST(Launcher, HelpSaysWhatItIs) {
  auto result = run(platform::NSBundle(MIRVANE_LAUNCHER_BUNDLE).executablePath(), {"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("takes no arguments"), std::string::npos) << result.out;
}

class InstalledBundle : public ::testing::Test {
 protected:
  InstalledBundle() {
    for (const char* folder : {"root/var/run", "root/tmp", "root/etc/mirvane", "home", "config/Mirvane", "Sync"})
      fs::create_directories(dir / folder);
    writeFile(dir / "Sync/a.txt", "a");
    writeFile(dir / "config/Mirvane/mirvane-sync.conf",
              fmt::format("folder = {}\nmirror = {}\n", (dir / "Sync").string(), (dir / "Mirror").string()));
    setenv("MIRVANE_ROOT", (dir / "root").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    // Installed where a path needs quoting, as under an "Applications" folder of a person's choosing.
    auto installed = run(CMAKE_PROGRAM, {"--install", MIRVANE_BUILD_DIR, "--prefix", (dir / "My Apps").string(),
                                         "--component", "application"});
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  }
  ~InstalledBundle() override {
    if (syncPid > 0) {
      kill(syncPid, SIGKILL);
      waitFor([&] { return gone(syncPid); });
    }
    for (const char* name : {"MIRVANE_ROOT", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
  }

  TempDir dir;
  fs::path app = dir / "My Apps/Mirvane.app";
  pid_t syncPid = 0;
};

TEST_F(InstalledBundle, LauncherOpensTheSyncApplicationWhoseServiceAnswersAndWhoseExtensionStarts) {
  for (const char* entry : {"Contents/Info.plist", "Contents/Resources/Entitlements.plist",
                            "Contents/MacOS/mirvane-sync", "Contents/MacOS/mirvaned", "Contents/MacOS/mirvane-utils",
                            "Contents/PlugIns/Mirvane Finder Integration.appex/Contents/Info.plist",
                            "Contents/PlugIns/Mirvane Finder Integration.appex/Contents/Resources/Entitlements.plist",
                            "Contents/Library/LoginItems/MirvaneLauncher.app/Contents/Info.plist",
                            "Contents/Library/LoginItems/MirvaneLauncher.app/Contents/Resources/Entitlements.plist"})
    EXPECT_TRUE(fs::is_regular_file(app / entry)) << entry;

  auto launched =
      run((app / "Contents/Library/LoginItems/MirvaneLauncher.app/Contents/MacOS/MirvaneLauncher").string(), {});
  EXPECT_EQ(launched.status, 0) << launched.err;

  const std::string service = fmt::format("com.quorvel.mirvane.clientipc.{}", getuid());
  Value folders;
  ASSERT_TRUE(waitFor(
      [&] {
        try {
          auto proxy = platform::NSConnection::rootProxyForConnectionWithRegisteredName(service);
          syncPid = proxy->connectionForProxy()->peerCredentials().pid;
          folders = proxy->call("getSyncingPaths");
          return true;
        } catch (const platform::NSException&) {
          return false;
        }
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(folders, Value::array({(dir / "Sync").string()}));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", syncPid)), testsupport::bundleProgram("mirvane-sync", app));

  platform::FinderSyncExtensionHost::Options options;
  options.bundlePath = testsupport::bundleExtension(app).string();
  options.logPath = (dir / "extension.log").string();
  platform::FinderSyncExtensionHost host(options);
  host.start();
  EXPECT_EQ(host.state().watchedFolders, std::vector<std::string>{(dir / "Sync").string()});
  // The file is mirrored at start; the daemon is not running, so no badge can be known
  // true: the file and its folder both show ERROR.
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "Mirror" / (dir / "Sync/a.txt").relative_path()); }));
  host.beginObservingDirectory((dir / "Sync").string());
  host.requestBadgeIdentifier((dir / "Sync/a.txt").string());
  host.requestBadgeIdentifier((dir / "Sync").string());
  auto badges = host.state().badges;
  EXPECT_EQ(badges[(dir / "Sync/a.txt").string()], "ERROR");
  EXPECT_EQ(badges[(dir / "Sync").string()], "ERROR");

  // A second opening finds the service held and leaves.
  auto second = run(testsupport::bundleProgram("mirvane-sync", app).string(), {});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another instance"), std::string::npos) << second.err;

  kill(syncPid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return gone(syncPid); }, std::chrono::seconds(20)));
  syncPid = 0;
  EXPECT_FALSE(fs::exists(dir / "root/tmp/mirvane-daemon.launch"));
}

TEST_F(InstalledBundle, LoginItemIsAValidAutostartEntryThatStartsTheLauncher) {
  const fs::path entry = dir / "config/autostart/com.quorvel.mirvane.MirvaneLauncher.desktop";
  auto on = run(testsupport::bundleProgram("mirvane-sync", app).string(), {"--login-item", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  ASSERT_TRUE(fs::exists(entry));
  auto valid = run("/usr/bin/desktop-file-validate", {entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err << readFile(entry);
  const std::string launcher =
      (app / "Contents/Library/LoginItems/MirvaneLauncher.app/Contents/MacOS/MirvaneLauncher").string();
  EXPECT_NE(readFile(entry).find("\nExec=\"" + launcher + "\"\n"), std::string::npos) << readFile(entry);
  // Once the launcher is gone (the package purged), the session skips the entry rather
  // than try a missing program at every login.
  EXPECT_NE(readFile(entry).find("\nTryExec=" + launcher + "\n"), std::string::npos) << readFile(entry);
  auto off = run((app / "Contents/MacOS/mirvane-sync").string(), {"--login-item", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(fs::exists(entry));
  auto again = run((app / "Contents/MacOS/mirvane-sync").string(), {"--login-item", "off"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto bad = run((app / "Contents/MacOS/mirvane-sync").string(), {"--login-item", "maybe"});
  EXPECT_NE(bad.status, 0);
}

TEST_F(InstalledBundle, InstallDaemonRunsTheInstallerOfTheBundle) {
  // A job folder and a launchctl that records its runs, and writes the job's unit as
  // launchctl does when it takes a job.
  fs::create_directories(dir / "root/Library/LaunchDaemons");
  fs::create_directories(dir / "root/bin");
  writeFile(dir / "root/bin/launchctl",
            "#!/bin/sh\necho \"$*\" >>\"$MIRVANE_ROOT/launchctl.log\"\n"
            "mkdir -p \"$MIRVANE_ROOT/etc/systemd/system\" && : >\"$MIRVANE_ROOT/etc/systemd/system/"
            "com.quorvel.mirvane.daemon.service\"\n");
  chmod((dir / "root/bin/launchctl").c_str(), 0755);
  // The job runs the daemon as root: it is installed only from where nobody but root
  // can change it (not from under /tmp), as /opt is on an installed machine.
  auto refused = run((app / "Contents/MacOS/mirvane-sync").string(), {"--install-daemon"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("/tmp is writable by its group and others"), std::string::npos) << refused.err;
  std::string rootOnly = "/run/mirvane-launcher-test-XXXXXX";
  ASSERT_NE(mkdtemp(rootOnly.data()), nullptr);
  chmod(rootOnly.c_str(), 0755);
  struct RemoveAfter {
    std::string path;
    ~RemoveAfter() { fs::remove_all(path); }
  } removeAfter{rootOnly};
  auto copied = run(CMAKE_PROGRAM,
                    {"--install", MIRVANE_BUILD_DIR, "--prefix", rootOnly + "/My Apps", "--component", "application"});
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  const fs::path app = fs::path(rootOnly) / "My Apps/Mirvane.app";
  auto installed = run((app / "Contents/MacOS/mirvane-sync").string(), {"--install-daemon"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  const fs::path job = dir / "root/Library/LaunchDaemons/com.quorvel.mirvane.daemon.plist";
  ASSERT_TRUE(fs::exists(job)) << installed.out << installed.err;
  auto program =
      run("/usr/bin/python3",
          {"-c", "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['Program'])", job.string()});
  EXPECT_EQ(program.out, (app / "Contents/MacOS/mirvaned").string() + "\n");
  EXPECT_EQ(readFile(dir / "root/launchctl.log"), "load com.quorvel.mirvane.daemon.plist\n");
}
