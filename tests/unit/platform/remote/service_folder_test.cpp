// Where a user's service names live: the login session's runtime folder
// (/run/user/<uid>, under MIRVANE_ROOT here) whenever it is the user's own, whatever
// XDG_RUNTIME_DIR says; otherwise the /tmp fallback. Lookups and registrations of the
// user's processes agree on it, whatever their environments.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/linux/remote/RemoteServiceFolder.h"
#include "remote_test_service.h"

namespace {

namespace fs = std::filesystem;
using namespace remotetest;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;
constexpr const char* kName = "com.example.folder-choice";

// The owner and mode apply to the last folder of the path only, so parents that need particular
// ones are made first. The chmod is explicit because the umask would trim a mode given at
// creation, and handing a folder to another user needs root's rights.
void makeFolder(const fs::path& path, uid_t owner, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class ServiceFolder : public ::testing::Test {
 protected:
  // "elsewhere" is a decoy: it belongs to the user, is private and already holds a mirvane folder,
  // so code that trusted XDG_RUNTIME_DIR would find a plausible but wrong place.
  ServiceFolder() {
    makeFolder(root.dir / "tmp", 0, 01777);
    makeFolder(root.dir / "run/user", 0, 0755);
    makeFolder(root.dir / "elsewhere", kUser, 0700);
    makeFolder(root.dir / "elsewhere/mirvane", kUser, 0700);
  }
  // The environment belongs to the whole process, so a value set by one case would reach the tests
  // that follow.
  ~ServiceFolder() override { unsetenv("XDG_RUNTIME_DIR"); }

  fs::path runtime() const { return root.dir / "run/user" / std::to_string(kUser); }
  fs::path fallback() const { return root.dir / "tmp" / ("mirvane-" + std::to_string(kUser)); }

  PrivateRoot root;
};

// The owner and mode matter for Folder only; a Link leads to "elsewhere" and Absent creates
// nothing.
struct RuntimeCase {
  const char* label;
  enum { Absent, Folder, Link } kind;
  uid_t owner;
  mode_t mode;
  bool xdgElsewhere;
  bool chosen;  // the runtime folder, or else the fallback
};

TEST_F(ServiceFolder, TheRuntimeFolderIsChosenByItsPlaceAndOwnerNotByTheEnvironment) {
  const RuntimeCase cases[] = {
      {"the user's, XDG_RUNTIME_DIR elsewhere", RuntimeCase::Folder, kUser, 0700, true, true},
      {"the user's, XDG_RUNTIME_DIR unset", RuntimeCase::Folder, kUser, 0700, false, true},
      {"another user's", RuntimeCase::Folder, kOther, 0700, true, false},
      {"the user's, writable by others", RuntimeCase::Folder, kUser, 0777, false, false},
      {"a link to a folder of the user's", RuntimeCase::Link, kUser, 0700, false, false},
      {"absent, XDG_RUNTIME_DIR elsewhere", RuntimeCase::Absent, kUser, 0700, true, false},
  };
  // The fallback is there in every case, so choosing the runtime folder is a real preference and
  // not the lack of an alternative.
  makeFolder(fallback(), kUser, 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // For a link this removes the link itself and not what it points to, so "elsewhere" is still
    // there for the next case.
    fs::remove_all(runtime());
    if (c.kind == RuntimeCase::Folder) {
      makeFolder(runtime(), c.owner, c.mode);
      // The inner folder is the user's and private in each Folder case, so only the outer folder
      // can decide. With another user's runtime folder, the fallback is expected although this one
      // would pass.
      makeFolder(runtime() / "mirvane", kUser, 0700);
    } else if (c.kind == RuntimeCase::Link) {
      // The link's target would be acceptable as a folder, so the refusal has to come from looking
      // at the link itself.
      fs::create_directory_symlink(root.dir / "elsewhere", runtime());
    }
    if (c.xdgElsewhere)
      setenv("XDG_RUNTIME_DIR", (root.dir / "elsewhere").c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    auto folders = platform::remote::lookupFolders(kUser);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], ((c.chosen ? runtime() / "mirvane" : fallback())).string());
  }
}

// The folders beneath which a sandboxed process may connect: its user's own, which
// hold its host's and its sync application's names, however they are found, and
// never root's (the daemon's) unless the user is root; root's is made when missing.
TEST_F(ServiceFolder, TheSandboxsFoldersAreTheUsersOwnNeverRoots) {
  unsetenv("XDG_RUNTIME_DIR");
  const fs::path rootFolder = root.dir / "var/run/mirvane";
  makeFolder(rootFolder, 0, 0755);
  const fs::path beside = root.dir / "tmp" / ("mirvane-" + std::to_string(kUser) + "-Ab3dE9");
  struct OwnCase {
    const char* label;
    std::function<void()> arrange;
    uid_t uid;
    std::vector<std::string> expected;
  };
  const OwnCase cases[] = {
      {"the runtime folder",
       [&] {
         makeFolder(runtime(), kUser, 0700);
         makeFolder(runtime() / "mirvane", kUser, 0700);
       },
       kUser,
       {(runtime() / "mirvane").string()}},
      {"the /tmp fallback",
       [&] {
         fs::remove_all(runtime());
         makeFolder(fallback(), kUser, 0700);
       },
       kUser,
       {fallback().string()}},
      {"beside a fallback another user took",
       [&] {
         fs::remove_all(fallback());
         makeFolder(fallback(), kOther, 0777);
         makeFolder(beside, kUser, 0700);
       },
       kUser,
       {beside.string()}},
      {"root's own", [] {}, 0, {rootFolder.string()}},
      {"root's, missing", [&] { fs::remove_all(rootFolder); }, 0, {rootFolder.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    EXPECT_EQ(platform::remote::ownServiceFolders(c.uid), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(rootFolder));
}

// Two processes of the user with different environments, one registering a name, the
// other trying to: the second finds the name held in the same folder.
TEST_F(ServiceFolder, EveryProcessOfTheUserRegistersInItsRuntimeFolder) {
  unsetenv("XDG_RUNTIME_DIR");
  // No mirvane folder is made inside, so the registration has to create it; its mode and owner are
  // checked further down.
  makeFolder(runtime(), kUser, 0700);
  testsupport::ChildProcess::Options options;
  options.environment = {{"MIRVANE_ROOT", root.dir.path().string()},
                         {"MIRVANE_TEST_HOLD_NAME", kName},
                         {"XDG_RUNTIME_DIR", (root.dir / "elsewhere").string()}};
  options.runAsUser = kUser;
  options.runAsGroup = kUser;
  // The test program starts itself again as the helper. The helper is a disabled test, so it needs
  // both the flag that admits such tests and a filter that picks it alone.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> helper{"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ServiceFolderHelper.DISABLED_HoldName"};
  testsupport::ChildProcess holder(self, helper, options);
  // "holding" is printed after the name is registered, so the files can be examined from here on
  // without a race.
  ASSERT_TRUE(testsupport::waitFor([&] { return holder.standardOutput().find("holding") != std::string::npos; }))
      << holder.standardOutput() << holder.standardError();
  struct stat st {};
  ASSERT_EQ(lstat((runtime() / "mirvane" / kName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(lstat((runtime() / "mirvane").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be 0700 with none of them
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_FALSE(fs::exists(root.dir / "elsewhere/mirvane" / kName));
  EXPECT_FALSE(fs::exists(fallback()));

  // The second process differs only in its environment, and the first still holds the name. It is
  // refused and ends by itself, which is why waiting for it returns.
  options.environment.erase("XDG_RUNTIME_DIR");
  testsupport::ChildProcess second(self, helper, options);
  ASSERT_TRUE(second.wait().has_value());
  EXPECT_NE(second.standardOutput().find("refused"), std::string::npos) << second.standardOutput();
}

// A service that ends takes its socket and lock file with it; one killed leaves them,
// and the next registration in the folder sweeps them, and every other name whose lock
// nobody holds. A live service's files, links and other files stay as they are.
TEST_F(ServiceFolder, EndedServicesLeaveNothingAndStaleNamesAreSwept) {
  const fs::path folder = root.dir / "var/run/mirvane";
  testsupport::ChildProcess::Options options;
  options.environment = {{"MIRVANE_ROOT", root.dir.path().string()}};
  std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> helper{"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ServiceFolderHelper.DISABLED_HoldName"};
  // The process is returned to the caller, who decides how long it lives. The check inside is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto hold = [&](const std::string& name) {
    auto holderOptions = options;
    holderOptions.environment["MIRVANE_TEST_HOLD_NAME"] = name;
    auto holder = std::make_unique<testsupport::ChildProcess>(self, helper, holderOptions);
    EXPECT_TRUE(testsupport::waitFor([&] { return holder->standardOutput().find("holding") != std::string::npos; }))
        << holder->standardOutput() << holder->standardError();
    return holder;
  };
  auto live = hold("com.example.live");
  auto killed = hold("com.example.killed");
  // SIGKILL gives the process no chance to clean up, while the kernel still closes its descriptors
  // and so releases its lock. Waiting for its end ensures this has happened before the next
  // registration.
  killed->signal(SIGKILL);
  ASSERT_TRUE(killed->wait().has_value());
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "com.example.killed")));
  EXPECT_TRUE(fs::exists(folder / "com.example.killed.lock"));

  // A lock file alone, a socket alone, a link under a lock file's name, another file.
  testsupport::writeFile(folder / "com.example.lockonly.lock", "");
  {
    platform::remote::Claim orphan;
    std::string error;
    ASSERT_EQ(platform::remote::claimName(folder.string(), "com.example.sockonly", orphan, error),
              platform::remote::ClaimResult::Claimed)
        << error;
    // Claiming the name makes a genuine socket file, and removing its lock file leaves the socket
    // as the only trace once the claim goes out of scope.
    ASSERT_EQ(unlink((folder / "com.example.sockonly.lock").c_str()), 0);
  }  // the process "dies": descriptors closed, the socket left behind
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "com.example.sockonly")));
  testsupport::TempDir elsewhere;
  testsupport::writeFile(elsewhere / "target", "keep");
  // The link bears a lock file's name but leads outside the folder. Neither the link nor its
  // target may change, so the target's text is read back below.
  fs::create_symlink(elsewhere / "target", folder / "com.example.link.lock");
  testsupport::writeFile(folder / "notes.txt", "keep");

  auto connection = NSConnection::connection();
  struct Nothing : RemoteObject {
    Value performSelector(const std::string& selector, const std::vector<Value>&) override {
      throw NSException("unrecognized selector " + selector);
    }
  } object;
  connection->setRootObject(&object);
  // This registration, made in the test's own process, is what triggers the sweep.
  ASSERT_TRUE(connection->registerName("com.example.new"));

  // The whole folder is compared, so a file too many fails as well as one too few. The killed
  // service's two files, the lone lock and the lone socket are gone.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"com.example.live", "com.example.live.lock", "com.example.new",
                                         "com.example.new.lock", "com.example.link.lock", "notes.txt"}));
  EXPECT_EQ(testsupport::readFile(elsewhere / "target"), "keep");
  // Files left in place do not prove that the service survived, so a connection is tried too.
  EXPECT_TRUE(platform::remote::connectToService(folder.string(), "com.example.live").valid());

  // Ending the connection must remove both files of the new name and touch nothing else.
  connection->invalidate();
  left.clear();
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left,
            (std::set<std::string>{"com.example.live", "com.example.live.lock", "com.example.link.lock", "notes.txt"}));
}

// Another user takes the user's /tmp folder first and fills /tmp with names of the
// user's prefix. Each of the user's processes lists /tmp once: its lookups, a host's
// watch for a registration made anew, and a later process's registration still work.
// The flood stays in a mount namespace of the helper's own, on a tmpfs of its own.
TEST_F(ServiceFolder, NamesFloodingTmpAreListedOnceAndLookupsStillWork) {
  testsupport::ChildProcess::Options options;
  options.environment = {{"MIRVANE_ROOT", root.dir.path().string()}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testsupport::ChildProcess flooded("/usr/bin/unshare",
                                    {"-m", "--propagation", "private", self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ServiceFolderHelper.DISABLED_FloodedTmp"},
                                    options);
  auto status = flooded.wait(std::chrono::seconds(150));
  ASSERT_TRUE(status.has_value()) << flooded.standardOutput() << flooded.standardError();
  EXPECT_EQ(*status, 0) << flooded.standardOutput() << flooded.standardError();
  EXPECT_NE(flooded.standardOutput().find("flood checked"), std::string::npos)
      << flooded.standardOutput() << flooded.standardError();
}

// In the private mount namespace, as root, then as the user (its saved id root, to
// play the attacker's last move and to read its children's output).
TEST(ServiceFolderHelper, DISABLED_FloodedTmp) {
  const char* rootPath = getenv("MIRVANE_ROOT");
  if (rootPath == nullptr) GTEST_SKIP();
  constexpr int kFloodNames = 20000;
  const fs::path tmp = fs::path(rootPath) / "tmp";
  ASSERT_EQ(mount("flood", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m,nr_inodes=32768"), 0)
      << strerror(errno);
  const std::string prefix = "mirvane-" + std::to_string(kUser) + "-";
  const fs::path usual = tmp / ("mirvane-" + std::to_string(kUser));
  // The attacker: files by the thousand, folders of its own and a link, all with the
  // user's prefix, and the user's usual folder.
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(1);
    if (mkdir(usual.c_str(), 0777) != 0 || chmod(usual.c_str(), 0777) != 0) _exit(2);
    for (int i = 0; i < kFloodNames; ++i) {
      int made = open((tmp / (prefix + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (made < 0) _exit(3);
      close(made);
    }
    for (int i = 0; i < 16; ++i)
      if (mkdir((tmp / (prefix + "dir" + std::to_string(i))).c_str(), 0700) != 0) _exit(4);
    if (symlink(usual.c_str(), (tmp / (prefix + "link")).c_str()) != 0) _exit(5);
    _exit(0);
  }
  int flooding = 0;
  ASSERT_EQ(waitpid(attacker, &flooding, 0), attacker);
  ASSERT_TRUE(WIFEXITED(flooding) && WEXITSTATUS(flooding) == 0) << flooding;

  testsupport::ChildProcess::Options victim;
  victim.runAsUser = kUser;
  victim.runAsGroup = kUser;
  victim.environment = {{"MIRVANE_TEST_HOLD_NAME", kName}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> helper{"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ServiceFolderHelper.DISABLED_HoldName"};
  // Four processes of the user start at once, none finding a folder of the user's
  // beside the taken one: they still agree on one, which one of them makes.
  auto holder = std::make_unique<testsupport::ChildProcess>(self, helper, victim);
  std::vector<std::unique_ptr<testsupport::ChildProcess>> others;
  for (const char* name : {"com.example.second", "com.example.third", "com.example.fourth"}) {
    auto options = victim;
    options.environment["MIRVANE_TEST_HOLD_NAME"] = name;
    others.push_back(std::make_unique<testsupport::ChildProcess>(self, helper, options));
  }
  for (auto* each : {holder.get(), others[0].get(), others[1].get(), others[2].get()})
    ASSERT_TRUE(testsupport::waitFor([&] { return each->standardOutput().find("holding") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << each->standardOutput() << each->standardError();
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kUser)
      made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 1u);
  for (const char* name : {kName, "com.example.second", "com.example.third", "com.example.fourth"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(made[0] / name))) << name;
  others.clear();

  ASSERT_EQ(setresgid(kUser, kUser, 0), 0) << strerror(errno);
  ASSERT_EQ(setresuid(kUser, kUser, 0), 0) << strerror(errno);
  auto asRoot = [](bool root) { ASSERT_EQ(setresuid(-1, root ? 0 : kUser, -1), 0) << strerror(errno); };
  auto reaches = [] {
    for (const auto& folder : platform::remote::lookupFolders(kUser))
      if (platform::remote::connectToService(folder, kName).valid()) return true;
    return false;
  };
  for (int lookup = 0; lookup < 50; ++lookup) ASSERT_TRUE(reaches()) << "lookup " << lookup;
  EXPECT_EQ(platform::remote::sharedFolderListings(), 1u);
  const std::vector<std::string> found = platform::remote::lookupFolders(kUser);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(found[0]).parent_path(), tmp);
  EXPECT_EQ(fs::path(found[0]).filename().string().rfind(prefix, 0), 0u) << found[0];
  const std::string remembered = found[0];

  {
    // A host's watch for the name registered anew, by a new process of the user.
    std::atomic<int> seen{0};
    platform::ServiceRegistrationWatch watch(kName, [&] { ++seen; });
    asRoot(true);
    holder.reset();
    holder = std::make_unique<testsupport::ChildProcess>(self, helper, victim);
    EXPECT_TRUE(testsupport::waitFor([&] { return holder->standardOutput().find("holding") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << holder->standardOutput() << holder->standardError();
    asRoot(false);
    EXPECT_TRUE(testsupport::waitFor([&] { return seen.load() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(reaches());
    EXPECT_EQ(platform::remote::sharedFolderListings(), 1u);
  }

  // The remembered folder stops being the user's: what stands at its name now (the
  // attacker's, with a listening socket of the name) is never used, and no lookup
  // lists /tmp again for it.
  asRoot(true);
  ASSERT_EQ(rename(remembered.c_str(), (remembered + ".gone").c_str()), 0) << strerror(errno);
  ASSERT_EQ(mkdir(remembered.c_str(), 0700), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = remembered + "/" + kName;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  ASSERT_EQ(chown(remembered.c_str(), kOther, kOther), 0);
  asRoot(false);
  for (const auto& folder : platform::remote::lookupFolders(kUser)) EXPECT_NE(folder, remembered);
  EXPECT_FALSE(reaches());
  EXPECT_EQ(platform::remote::sharedFolderListings(), 1u);
  close(listener);
  asRoot(true);
  std::cout << "flood checked" << std::endl;
}

// Serves a name in a process of its own, until killed.
TEST(ServiceFolderHelper, DISABLED_HoldName) {
  // Without a name there is nothing to hold, so a run of all disabled tests passes over this one
  // instead of waiting forever.
  const char* name = getenv("MIRVANE_TEST_HOLD_NAME");
  if (name == nullptr) GTEST_SKIP();
  struct Nothing : RemoteObject {
    Value performSelector(const std::string& selector, const std::vector<Value>&) override {
      throw NSException("unrecognized selector " + selector);
    }
  } root;
  auto connection = NSConnection::connection();
  connection->setRootObject(&root);
  if (!connection->registerName(name)) {
    std::cout << "refused" << std::endl;
    return;
  }
  // std::endl flushes, which matters because output to a pipe is buffered and the parent waits for
  // this word while the process stays alive.
  std::cout << "holding" << std::endl;
  while (NSRunLoop::currentRunLoop().runModeBeforeDate(platform::distantFuture())) {
  }
}

}  // namespace
