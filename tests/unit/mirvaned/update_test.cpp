// The application update and the ownership change, run in-process on a daemon object
// against real folders under a private MIRVANE_ROOT whose tmp/ is world-writable and
// sticky like the real /tmp. Attacks are prepared by user nobody in a child process.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FSLogger.h"
#include "TestSupport.h"
#include "platform/Foundation/NSConnection.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr uid_t kNobody = 65534;
// The installed bundle's owner: neither root nor the attacker.
constexpr uid_t kOwner = 4242;
constexpr gid_t kOwnerGroup = 4343;

constexpr const char* kRemovedLine = "Removed old .old file";
constexpr const char* kFailedLine = "Failed to remove .old file (or it doesn't exist)";

bool present(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Owners of every entry below and including `root`, links not followed.
std::set<std::pair<uid_t, gid_t>> ownersIn(const fs::path& root) {
  std::set<std::pair<uid_t, gid_t>> result;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return result;
  result.insert({st.st_uid, st.st_gid});
  if (S_ISDIR(st.st_mode)) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (lstat(it->path().c_str(), &st) == 0) result.insert({st.st_uid, st.st_gid});
    }
  }
  return result;
}

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    lchown(it->path().c_str(), uid, gid);
}

void makeSocket(const fs::path& p) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(s);
}

void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

// Runs `action` as nobody in a child process: 0 when it returned true.
int asNobody(const std::function<bool()>& action) {
  pid_t pid = fork();
  if (pid == 0) {
    becomeNobody();
    _exit(action() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Repeats `step` as nobody in a child process until the object goes away.
class NobodyLoop {
 public:
  explicit NobodyLoop(const std::function<void(int)>& step) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      becomeNobody();
      for (int n = 0; n < 10'000'000; ++n) step(n);
      _exit(0);
    }
  }
  ~NobodyLoop() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  NobodyLoop(const NobodyLoop&) = delete;
  NobodyLoop& operator=(const NobodyLoop&) = delete;

 private:
  pid_t pid_;
};

// One machine in a folder: MIRVANE_ROOT with tmp/ (1777) and var/run/, an installed
// bundle's folder, a download folder, and a victim folder of root's that links in
// the bundles point at. The daemon object is made fresh for each scene.
struct Scene {
  TempDir dir;
  fs::path root = dir.path();
  fs::path oldBundle = root / "Applications/Mirvane.app";
  fs::path newBundle = root / "Downloads/Mirvane.app";
  fs::path client = root / "Downloads/update-request";
  fs::path backup = root / "var/run/mirvane/Mirvane.old";
  fs::path victim = root / "victim";
  std::map<std::string, std::string> victimBefore;
  std::unique_ptr<FSLogger> logger;

  Scene() {
    fs::create_directories(root / "tmp");
    chmod((root / "tmp").c_str(), 01777);
    fs::create_directories(root / "var/run");
    fs::create_directories(root / "Applications");
    fs::create_directories(root / "Downloads");
    fs::create_directories(victim / "Contents");
    writeFile(victim / "precious", "root's");
    writeFile(victim / "Contents/Info.plist", "root's plist");
    victimBefore = testsupport::describeTree(victim, true);
    setenv("MIRVANE_ROOT", root.c_str(), 1);
    logger = std::make_unique<FSLogger>();
  }
  ~Scene() { unsetenv("MIRVANE_ROOT"); }

  void makeBundle(const fs::path& p, const std::string& version) {
    fs::create_directories(p / "Contents/MacOS");
    fs::create_directories(p / "Contents/Resources/deep");
    writeFile(p / "Contents/Info.plist", version);
    writeFile(p / "Contents/MacOS/Mirvane", "binary " + version);
    chmod((p / "Contents/MacOS/Mirvane").c_str(), 0755);
    writeFile(p / "Contents/.hidden", "hidden " + version);
    writeFile(p / "Contents/Resources/deep/leaf", version);
    chmod((p / "Contents/Resources/deep").c_str(), 0750);
    fs::create_symlink("../Info.plist", p / "Contents/Resources/relative");
    fs::create_symlink(victim / "precious", p / "Contents/Resources/toVictimFile");
    fs::create_symlink(victim, p / "Contents/Resources/toVictimFolder");
  }
  void makeInstalled(const std::string& version = "old") {
    makeBundle(oldBundle, version);
    chownTree(oldBundle, kOwner, kOwnerGroup);
  }
  void makeDownload(const std::string& version = "new") {
    makeBundle(newBundle, version);
    writeFile(client, "request");
  }

  // Runs the update with standard error captured; returns the daemon's log messages.
  std::vector<std::string> update(const std::string& clientArg, const std::string& newArg, const std::string& oldArg) {
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    fs::path logPath = root / "update.log";
    FILE* log = fopen(logPath.c_str(), "w");
    dup2(fileno(log), STDERR_FILENO);
    bool result = logger->updateClient(clientArg, newArg, oldArg);
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(log);
    EXPECT_TRUE(result);
    std::vector<std::string> messages;
    std::string text = readFile(logPath);
    fs::remove(logPath);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      auto mark = line.find("] ");
      messages.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return messages;
  }
  std::vector<std::string> update() { return update(client.string(), newBundle.string(), oldBundle.string()); }

  void expectVictimUntouched() { EXPECT_EQ(testsupport::describeTree(victim, true), victimBefore); }
};

enum class Outcome { NewInstalled, OldKept, NothingInstalled };

void expectOutcome(Scene& s, Outcome outcome, const std::map<std::string, std::string>& newBefore,
                   const std::map<std::string, std::string>& oldBefore, std::pair<uid_t, gid_t> owner) {
  switch (outcome) {
    case Outcome::NewInstalled:
      EXPECT_EQ(testsupport::describeTree(s.oldBundle, false), newBefore);
      EXPECT_EQ(ownersIn(s.oldBundle), (std::set<std::pair<uid_t, gid_t>>{owner}));
      break;
    case Outcome::OldKept:
      EXPECT_EQ(testsupport::describeTree(s.oldBundle, true), oldBefore);
      break;
    case Outcome::NothingInstalled:
      EXPECT_FALSE(present(s.oldBundle));
      break;
  }
  EXPECT_FALSE(present(s.newBundle));
  EXPECT_FALSE(present(s.client));
  EXPECT_FALSE(present(s.backup));
  s.expectVictimUntouched();
}

TEST(UpdateClient, ReplacesRestoresAndHandsOverAsTheCaseRequires) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  struct Case {
    const char* name;
    std::function<void(Scene&)> prepare;
    const char* suffix;  // appended to all three paths
    const char* logLine;
    Outcome outcome;
    std::pair<uid_t, gid_t> owner;
  };
  const Case cases[] = {
      {"success",
       [](Scene& s) {
         s.makeInstalled();
         s.makeDownload();
       },
       "",
       kFailedLine,
       Outcome::NewInstalled,
       {kOwner, kOwnerGroup}},
      {"success, paths with a final slash",
       [](Scene& s) {
         s.makeInstalled();
         s.makeDownload();
       },
       "/",
       kFailedLine,
       Outcome::NewInstalled,
       {kOwner, kOwnerGroup}},
      {"a backup left by an earlier update is cleared first",
       [](Scene& s) {
         s.makeInstalled();
         s.makeDownload();
         fs::create_directories(s.backup / "Contents");
       },
       "",
       kRemovedLine,
       Outcome::NewInstalled,
       {kOwner, kOwnerGroup}},
      {"installed bundle missing: nothing moves",
       [](Scene& s) { s.makeDownload(); },
       "",
       kFailedLine,
       Outcome::NothingInstalled,
       {}},
      {"new bundle missing: the installed one is restored",
       [](Scene& s) {
         s.makeInstalled();
         writeFile(s.client, "request");
       },
       "",
       kFailedLine,
       Outcome::OldKept,
       {}},
      {"copy fails part-way: the partial copy goes, the installed one is restored",
       [](Scene& s) {
         s.makeInstalled();
         s.makeDownload();
         makeSocket(s.newBundle / "Contents/zz-socket");
       },
       "",
       kFailedLine,
       Outcome::OldKept,
       {}},
      {"installed bundle is a link: the owner is read through it",
       [](Scene& s) {
         s.makeBundle(s.root / "Applications/Real.app", "old");
         chownTree(s.root / "Applications/Real.app", kOwner, kOwnerGroup);
         fs::create_symlink(s.root / "Applications/Real.app", s.oldBundle);
         s.makeDownload();
       },
       "",
       kFailedLine,
       Outcome::NewInstalled,
       {kOwner, kOwnerGroup}},
      {"installed bundle is a dangling link: no owner read, the copy stays the daemon's",
       [](Scene& s) {
         fs::create_symlink(s.root / "Applications/Gone.app", s.oldBundle);
         s.makeDownload();
       },
       "",
       kFailedLine,
       Outcome::NewInstalled,
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.prepare(s);
    auto newBefore = testsupport::describeTree(s.newBundle, false);
    auto oldBefore = testsupport::describeTree(s.oldBundle, true);
    auto realBefore = testsupport::describeTree(s.root / "Applications/Real.app", true);
    auto log = s.update(s.client.string() + c.suffix, s.newBundle.string() + c.suffix, s.oldBundle.string() + c.suffix);
    EXPECT_EQ(log, std::vector<std::string>{c.logLine});
    expectOutcome(s, c.outcome, newBefore, oldBefore, c.owner);
    // The folder a linked installed bundle pointed at is not part of the update.
    EXPECT_EQ(testsupport::describeTree(s.root / "Applications/Real.app", true), realBefore);
  }
}

// Everything that once sat at the fixed name in the shared temporary folder, placed
// there by another user: the update neither removes, enters, hands over nor restores
// any of it, whether the copy succeeds or the installed bundle has to come back.
TEST(UpdateClient, WhatAnotherUserPlacesAtTheOldBackupNameIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  struct Attack {
    const char* name;
    std::function<bool(Scene&)> prepare;  // run as nobody
  };
  const Attack attacks[] = {
      {"link to root's folder",
       [](Scene& s) { return symlink(s.victim.c_str(), (s.root / "tmp/Mirvane.old").c_str()) == 0; }},
      {"link to the attacker's own folder",
       [](Scene& s) {
         return mkdir((s.root / "tmp/mine").c_str(), 0777) == 0 &&
                symlink((s.root / "tmp/mine").c_str(), (s.root / "tmp/Mirvane.old").c_str()) == 0;
       }},
      {"a prepared bundle",
       [](Scene& s) {
         std::error_code ec;
         fs::create_directories(s.root / "tmp/Mirvane.old/Contents/MacOS", ec);
         writeFile(s.root / "tmp/Mirvane.old/Contents/MacOS/Mirvane", "evil");
         return !ec;
       }},
      {"a file",
       [](Scene& s) {
         writeFile(s.root / "tmp/Mirvane.old", "evil");
         return true;
       }},
  };
  for (const Attack& attack : attacks) {
    for (bool copySucceeds : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, copy {}", attack.name, copySucceeds ? "succeeds" : "fails"));
      Scene s;
      ASSERT_EQ(asNobody([&] { return attack.prepare(s); }), 0);
      s.makeInstalled();
      if (copySucceeds) {
        s.makeDownload();
      } else {
        writeFile(s.client, "request");
      }
      auto tmpBefore = testsupport::describeTree(s.root / "tmp", true);
      auto newBefore = testsupport::describeTree(s.newBundle, false);
      auto oldBefore = testsupport::describeTree(s.oldBundle, true);
      EXPECT_EQ(s.update(), std::vector<std::string>{kFailedLine});
      expectOutcome(s, copySucceeds ? Outcome::NewInstalled : Outcome::OldKept, newBefore, oldBefore,
                    {kOwner, kOwnerGroup});
      EXPECT_EQ(testsupport::describeTree(s.root / "tmp", true), tmpBefore);
    }
  }
}

// The backup lives where only root can write. Where that folder is not root's alone
// (here: handed to nobody, or replaced by nobody's link), the update does not use
// it: nothing is replaced, and what nobody put there is neither removed nor restored.
TEST(UpdateClient, ABackupFolderThatIsNotRootsAloneIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  {
    Scene s;
    s.makeInstalled();
    s.makeDownload();
    s.update();
    // Neither the folder nor anything in it can be made by another user.
    EXPECT_NE(asNobody([&] { return mkdir((s.root / "var/run/mirvane/Mirvane.old").c_str(), 0777) == 0; }), 0);
    EXPECT_NE(asNobody([&] { return symlink("x", (s.root / "var/run/mirvane2").c_str()) == 0; }), 0);
  }
  struct Setup {
    const char* name;
    std::function<void(Scene&)> asRoot;
    std::function<bool(Scene&)> asNobody;
  };
  const Setup setups[] = {
      {"folder owned by nobody, backup name linked to root's folder",
       [](Scene& s) {
         fs::create_directories(s.root / "var/run/mirvane");
         chown((s.root / "var/run/mirvane").c_str(), kNobody, kNobody);
       },
       [](Scene& s) { return symlink(s.victim.c_str(), (s.root / "var/run/mirvane/Mirvane.old").c_str()) == 0; }},
      {"folder owned by nobody, a prepared bundle at the backup name",
       [](Scene& s) {
         fs::create_directories(s.root / "var/run/mirvane");
         chown((s.root / "var/run/mirvane").c_str(), kNobody, kNobody);
       },
       [](Scene& s) {
         std::error_code ec;
         fs::create_directories(s.root / "var/run/mirvane/Mirvane.old/Contents", ec);
         writeFile(s.root / "var/run/mirvane/Mirvane.old/Contents/Info.plist", "evil");
         return !ec;
       }},
      {"folder replaced by nobody's link to nobody's folder",
       [](Scene& s) { chmod((s.root / "var/run").c_str(), 0777); },
       [](Scene& s) {
         std::error_code ec;
         fs::create_directories(s.root / "tmp/mine/Mirvane.old/Contents", ec);
         writeFile(s.root / "tmp/mine/Mirvane.old/Contents/Info.plist", "evil");
         return !ec && symlink((s.root / "tmp/mine").c_str(), (s.root / "var/run/mirvane").c_str()) == 0;
       }},
      {"folder made by nobody", [](Scene& s) { chmod((s.root / "var/run").c_str(), 0777); },
       [](Scene& s) {
         return mkdir((s.root / "var/run/mirvane").c_str(), 0755) == 0 &&
                symlink(s.victim.c_str(), (s.root / "var/run/mirvane/Mirvane.old").c_str()) == 0;
       }},
  };
  for (const Setup& setup : setups) {
    for (bool copySucceeds : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, copy {}", setup.name, copySucceeds ? "succeeds" : "fails"));
      Scene s;
      setup.asRoot(s);
      ASSERT_EQ(asNobody([&] { return setup.asNobody(s); }), 0);
      s.makeInstalled();
      if (copySucceeds) {
        s.makeDownload();
      } else {
        writeFile(s.client, "request");
      }
      auto runBefore = testsupport::describeTree(s.root / "var/run", true);
      auto tmpBefore = testsupport::describeTree(s.root / "tmp", true);
      auto oldBefore = testsupport::describeTree(s.oldBundle, true);
      EXPECT_EQ(s.update(), std::vector<std::string>{kFailedLine});
      EXPECT_EQ(testsupport::describeTree(s.oldBundle, true), oldBefore);
      EXPECT_FALSE(present(s.newBundle));
      EXPECT_FALSE(present(s.client));
      EXPECT_EQ(testsupport::describeTree(s.root / "var/run", true), runBefore);
      EXPECT_EQ(testsupport::describeTree(s.root / "tmp", true), tmpBefore);
      s.expectVictimUntouched();
    }
  }
}

// Between the steps of an update, nobody keeps stealing the backup folder and putting
// links or prepared bundles in its place (possible here because var/run is made
// writable by all). Each update either replaces the bundle properly or leaves the
// installed one; the backup is never lost in a stolen folder, and nothing of root's or
// nobody's is removed, entered or handed over.
TEST(UpdateClient, SwapsOfTheBackupFolderBetweenStepsCannotRedirectTheUpdate) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  Scene s;
  chmod((s.root / "var/run").c_str(), 0777);
  fs::create_directories(s.root / "tmp/mine/Mirvane.old/Contents");
  writeFile(s.root / "tmp/mine/Mirvane.old/Contents/Info.plist", "evil");
  chownTree(s.root / "tmp/mine", kNobody, kNobody);
  auto mineBefore = testsupport::describeTree(s.root / "tmp/mine", true);
  fs::path folder = s.root / "var/run/mirvane";
  NobodyLoop thief([&](int n) {
    std::string stolen = (s.root / fmt::format("var/run/stolen-{}", n)).string();
    rename(folder.c_str(), stolen.c_str());
    switch (n % 3) {
      case 0:
        symlink(s.victim.c_str(), folder.c_str());
        break;
      case 1:
        symlink((s.root / "tmp/mine").c_str(), folder.c_str());
        break;
      case 2:
        if (mkdir(folder.c_str(), 0755) == 0) symlink(s.victim.c_str(), (folder / "Mirvane.old").c_str());
        break;
    }
    usleep(50);
    unlink((folder / "Mirvane.old").c_str());
    rmdir(folder.c_str());
    unlink(folder.c_str());
    rmdir(stolen.c_str());  // only ever succeeds on an empty folder
  });
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(s.oldBundle, ec);
    std::string oldVersion = fmt::format("old-{}", round), newVersion = fmt::format("new-{}", round);
    s.makeInstalled(oldVersion);
    bool copySucceeds = round % 2 == 0;
    if (copySucceeds) {
      s.makeDownload(newVersion);
    } else {
      writeFile(s.client, "request");
    }
    s.update();
    std::string installed = readFile(s.oldBundle / "Contents/Info.plist");
    EXPECT_TRUE(installed == oldVersion || (copySucceeds && installed == newVersion)) << installed;
    EXPECT_EQ(ownersIn(s.oldBundle), (std::set<std::pair<uid_t, gid_t>>{{kOwner, kOwnerGroup}}));
    EXPECT_FALSE(present(s.newBundle));
    EXPECT_FALSE(present(s.client));
    if (HasFailure()) break;
  }
  s.expectVictimUntouched();
  EXPECT_EQ(testsupport::describeTree(s.root / "tmp/mine", true), mineBefore);
  // A stolen folder of root's never keeps a backup.
  for (auto& entry : fs::directory_iterator(s.root / "var/run")) {
    struct stat st;
    if (entry.path().filename().string().rfind("stolen-", 0) == 0 && lstat(entry.path().c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == 0) {
      EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
    }
  }
}

// ---- the ownership change ----

TEST(RecursiveChown, ChangesEveryEntryItselfWithOrWithoutAFinalSlash) {
  if (geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(fmt::format("root given as ...{}", suffix));
    Scene s;
    s.makeBundle(s.oldBundle, "v");
    fs::create_directories(s.oldBundle / ".hiddenFolder");
    writeFile(s.oldBundle / ".hiddenFolder/inside", "x");
    auto contentBefore = testsupport::describeTree(s.oldBundle, false);
    s.logger->recursiveChown(s.oldBundle.string() + suffix, kOwner, kOwnerGroup);
    EXPECT_EQ(ownersIn(s.oldBundle), (std::set<std::pair<uid_t, gid_t>>{{kOwner, kOwnerGroup}}));
    EXPECT_EQ(testsupport::describeTree(s.oldBundle, false), contentBefore);
    s.expectVictimUntouched();
  }
}

TEST(RecursiveChown, ALinkAtTheRootChangesOwnerItselfAndIsNotEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  for (const char* suffix : {"", "/"}) {
    Scene s;
    fs::create_symlink(s.victim, s.oldBundle);
    s.logger->recursiveChown(s.oldBundle.string() + suffix, kOwner, kOwnerGroup);
    struct stat st;
    ASSERT_EQ(lstat(s.oldBundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    s.expectVictimUntouched();
  }
}

// The new owner may act on a folder as soon as it is theirs, while the walk still goes
// on below it: swapping a subfolder for a link to root's folder (whose entries carry
// the same names) must not make root change the owner of anything there.
TEST(RecursiveChown, TheNewOwnerSwappingFoldersForLinksMidWalkGainsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  Scene s;
  for (int j = 0; j < 30; ++j) writeFile(s.victim / fmt::format("f{:02}", j), "root's");
  s.victimBefore = testsupport::describeTree(s.victim, true);
  fs::path tree = s.root / "Applications/Tree";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(tree, ec);
    for (int i = 0; i < 30; ++i) {
      fs::create_directories(tree / fmt::format("d{:02}", i));
      for (int j = 0; j < 30; ++j) writeFile(tree / fmt::format("d{:02}/f{:02}", i, j), "x");
    }
    {
      NobodyLoop swapper([&](int n) {
        fs::path victimFolder = tree / fmt::format("d{:02}", n % 30);
        if (rename(victimFolder.c_str(), (tree / fmt::format("gone-{}", n)).c_str()) == 0)
          symlink(s.victim.c_str(), victimFolder.c_str());
      });
      s.logger->recursiveChown(tree.string(), kNobody, kNobody);
    }
    s.expectVictimUntouched();
    if (HasFailure()) break;
  }
}

// ---- The bounded form for an accepted peer that is not root ----

platform::PeerCredentials nobodyCaller() {
  platform::PeerCredentials caller;
  caller.uid = kNobody;
  caller.gid = kNobody;
  return caller;
}

// The scene with the installed bundle named replaceable, and nobody's download.
void prepareForNobody(Scene& s) {
  DaemonSettings settings;
  settings.replaceableBundles.insert(s.oldBundle.string());
  s.logger->setDaemonSettings(settings);
  s.makeInstalled();
  s.makeDownload();
  chownTree(s.root / "Downloads", kNobody, kNobody);
}

// Every regular file below `root` that holds root's text: what a copy must never read.
std::vector<std::string> rootsContentIn(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::is_directory(fs::symlink_status(root))) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code gone;
    if (fs::is_regular_file(it->symlink_status(gone)) && readFile(it->path()).find("root's") != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

TEST(PeerUpdateClient, ReplacesTheNamedBundleWithTheCallersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  Scene s;
  prepareForNobody(s);
  chmod((s.newBundle / "Contents/MacOS/Mirvane").c_str(), 04755);
  auto newBefore = testsupport::describeTree(s.newBundle, false);
  newBefore["Contents/MacOS/Mirvane"].replace(0, 4, "755");  // no set-id bit survives the change of owner
  auto oldBefore = testsupport::describeTree(s.oldBundle, true);
  EXPECT_TRUE(s.logger->updateClient(nobodyCaller(), s.client.string(), s.newBundle.string(), s.oldBundle.string()));
  expectOutcome(s, Outcome::NewInstalled, newBefore, oldBefore, {kOwner, kOwnerGroup});
}

TEST(PeerUpdateClient, RefusesAnyOtherBundleAndAFolderOthersCanWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  Scene s;
  prepareForNobody(s);
  auto oldBefore = testsupport::describeTree(s.oldBundle, true);
  for (const fs::path& target : {s.victim, s.root / "Applications/Other.app", s.oldBundle / "Contents"}) {
    EXPECT_THROW(s.logger->updateClient(nobodyCaller(), s.client.string(), s.newBundle.string(), target.string()),
                 platform::NSException)
        << target;
  }
  // Named in the settings, but in a folder that others can write: whoever can write
  // there could swap what the daemon moves aside or copies into.
  chmod((s.root / "Applications").c_str(), 0777);
  EXPECT_THROW(s.logger->updateClient(nobodyCaller(), s.client.string(), s.newBundle.string(), s.oldBundle.string()),
               platform::NSException);
  chmod((s.root / "Applications").c_str(), 0755);
  EXPECT_EQ(testsupport::describeTree(s.oldBundle, true), oldBefore);
  EXPECT_TRUE(present(s.newBundle));
  EXPECT_TRUE(present(s.client));
  s.expectVictimUntouched();
}

// The new bundle is the caller's, and the caller may change it while it is copied:
// swap its folders for links to root's folder, or move root's files into it (as
// root does here, for what a rename in a folder of the caller's could bring). None
// of root's content ever reaches the installed bundle, and root's files are removed
// only where the caller could remove them itself.
TEST(PeerUpdateClient, NothingOfAnyoneElsesIsReadOrRemovedForTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "the update runs as root";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Scene s;
    prepareForNobody(s);
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(s.newBundle / fmt::format("Contents/d{:02}", i));
      writeFile(s.newBundle / fmt::format("Contents/d{:02}/f", i), "nobody's");
    }
    chownTree(s.newBundle, kNobody, kNobody);
    if (round % 2 == 1) writeFile(s.newBundle / "Contents/zz-root", "root's secret");
    {
      NobodyLoop swapper([&](int n) {
        fs::path folder = s.newBundle / fmt::format("Contents/d{:02}", n % 20);
        if (rename(folder.c_str(), (s.newBundle / fmt::format("gone-{}", n)).c_str()) == 0)
          symlink(s.victim.c_str(), folder.c_str());
      });
      // `client` names root's own file: the caller cannot remove it, so neither does the daemon.
      s.logger->updateClient(nobodyCaller(), (s.victim / "precious").string(), s.newBundle.string(),
                             s.oldBundle.string());
    }
    EXPECT_EQ(rootsContentIn(s.oldBundle), std::vector<std::string>{});
    EXPECT_FALSE(present(s.backup));
    s.expectVictimUntouched();
    if (HasFailure()) break;
  }
}

TEST(PeerRecursiveChown, OnlyTheCallersOwnEntriesChangeAndOnlyToAllowedIds) {
  if (geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  Scene s;
  prepareForNobody(s);
  fs::path tree = s.root / "Downloads/Tree";
  fs::create_directories(tree / "own/deeper");
  writeFile(tree / "own/deeper/file", "nobody's");
  fs::create_symlink(s.victim / "precious", tree / "own/toVictim");
  chownTree(tree, kNobody, kNobody);
  // Root's entries inside the caller's tree, and one of the caller's inside root's.
  writeFile(tree / "rootsFile", "root's");
  fs::create_directories(tree / "rootsFolder");
  writeFile(tree / "rootsFolder/callersFile", "nobody's");
  lchown((tree / "rootsFolder/callersFile").c_str(), kNobody, kNobody);

  // Ids neither the caller's nor the installed bundle's owner's: refused outright.
  EXPECT_THROW(s.logger->recursiveChown(nobodyCaller(), tree.string(), 0, kOwnerGroup), platform::NSException);
  EXPECT_THROW(s.logger->recursiveChown(nobodyCaller(), tree.string(), kOwner, 0), platform::NSException);
  // Aimed at root's own folder with allowed ids: nothing there is the caller's.
  s.logger->recursiveChown(nobodyCaller(), s.victim.string(), kOwner, kOwnerGroup);
  s.expectVictimUntouched();

  s.logger->recursiveChown(nobodyCaller(), tree.string() + "/", kOwner, kOwnerGroup);
  auto ownerOf = [](const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return std::make_pair(st.st_uid, st.st_gid);
  };
  const std::pair<uid_t, gid_t> given{kOwner, kOwnerGroup}, roots{0, 0};
  EXPECT_EQ(ownerOf(tree), given);
  EXPECT_EQ(ownerOf(tree / "own/deeper/file"), given);
  EXPECT_EQ(ownerOf(tree / "own/toVictim"), given);  // the link itself
  EXPECT_EQ(ownerOf(tree / "rootsFile"), roots);
  EXPECT_EQ(ownerOf(tree / "rootsFolder"), roots);
  EXPECT_EQ(ownerOf(tree / "rootsFolder/callersFile"), std::make_pair(kNobody, kNobody))
      << "root's folder is not entered";
  s.expectVictimUntouched();
}

}  // namespace
