// The file manager's rules, on real folders: removal of whole trees, move and copy
// that never overwrite, links kept as links, deep enumeration with hidden entries,
// moves across file systems, owner changes that never follow a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "TestSupport.h"
#include "platform/Foundation/NSFileManager.h"

namespace fs = std::filesystem;
using platform::NSFileManager;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Uses lstat, so a link counts as present even when its target is gone. A check that followed
// links would report a dangling link as absent and hide a leftover or an overwritten one.
bool present(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A small bundle-like tree with every kind of entry the rules talk about.
void makeTree(const fs::path& root, const fs::path& outside) {
  fs::create_directories(root / "Contents/MacOS");
  fs::create_directories(root / "Contents/Resources/deep/deeper");
  writeFile(root / "Contents/Info.plist", "info");
  writeFile(root / "Contents/MacOS/app", "binary");
  // The modes are set with chmod because the umask does not touch it, and the values differ from
  // one another, so a copy that fell back to default modes would show in the tree's description.
  chmod((root / "Contents/MacOS/app").c_str(), 0755);
  writeFile(root / "Contents/.hidden", "hidden");
  fs::create_directories(root / ".hiddenFolder");
  writeFile(root / ".hiddenFolder/inside", "x");
  writeFile(root / "Contents/Resources/deep/deeper/leaf", "leaf");
  chmod((root / "Contents/Resources/deep/deeper/leaf").c_str(), 0640);
  chmod((root / "Contents/Resources/deep").c_str(), 0750);
  // The target is relative to the link's own folder: from Contents/Resources it leads to
  // Contents/Info.plist, and it goes on doing so when the whole tree is moved.
  fs::create_symlink("../Info.plist", root / "Contents/Resources/relative");
  // An operation that followed this link would read, change or remove things outside the tree,
  // which is what the Outside snapshot detects.
  fs::create_symlink(outside, root / "Contents/Resources/toOutside");
  // Nothing creates root/nowhere, so this link has no target. It must be handled as an entry of
  // its own, without opening what it names.
  fs::create_symlink(root / "nowhere", root / "Contents/Resources/dangling");
}

// A folder outside every tree under test; links point at it. It must come out of
// every operation exactly as it went in.
struct Outside {
  explicit Outside(const fs::path& p) : path(p) {
    fs::create_directories(p / "sub");
    writeFile(p / "precious", "keep me");
    writeFile(p / "sub/also", "keep me too");
    // The snapshot comes last, once the folder has its full content. A test that adds files here
    // later must take it again before comparing.
    before = testsupport::describeTree(p);
  }
  fs::path path;
  std::map<std::string, std::string> before;
};

// Binding creates the socket's entry on disk, and closing the descriptor leaves it there. The
// tests use it as an entry that can be removed but makes a copy fail. The path must fit in
// sun_path, since snprintf cuts a longer one short. A failed ASSERT_EQ returns from this helper
// only, and the calling test goes on.
void makeSocket(const fs::path& p) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  close(s);
}

class FileManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir, because members are built in order and this folder is created inside dir.
  Outside outside{dir / "outside"};
  NSFileManager& fm = NSFileManager::defaultManager();
  void expectOutsideUntouched() { EXPECT_EQ(testsupport::describeTree(outside.path), outside.before); }
};

// ---- removal ----

struct RemoveCase {
  const char* name;
  // Gets the fresh folder of the case and the shared outside folder.
  std::function<std::string(const fs::path& dir, const fs::path& outside)> prepare;  // returns the path to remove
  bool result;
};

TEST_F(FileManagerTest, RemovalTakesAwayWholeTreesAndReportsWhetherAnythingWent) {
  const RemoveCase cases[] = {
      {"file",
       [](auto& d, auto&) {
         writeFile(d / "f", "x");
         return (d / "f").string();
       },
       true},
      {"tree with hidden entries and links",
       [](auto& d, auto& o) {
         makeTree(d / "T.app", o);
         return (d / "T.app").string();
       },
       true},
      {"tree named with a final slash",
       [](auto& d, auto& o) {
         makeTree(d / "T.app", o);
         return (d / "T.app").string() + "//";
       },
       true},
      {"link to a folder goes, the folder stays",
       [](auto& d, auto& o) {
         fs::create_symlink(o, d / "l");
         return (d / "l").string();
       },
       true},
      {"link to a folder named with a final slash: still only the link",
       [](auto& d, auto& o) {
         // With a final slash the system would resolve the link and name the folder behind it, so
         // the path has to be reduced to the link before anything is removed.
         fs::create_symlink(o, d / "l");
         return (d / "l").string() + "/";
       },
       true},
      {"dangling link",
       [](auto& d, auto&) {
         fs::create_symlink(d / "none", d / "l");
         return (d / "l").string();
       },
       true},
      {"socket",
       [](auto& d, auto&) {
         makeSocket(d / "s");
         return (d / "s").string();
       },
       true},
      {"nothing there is a failure", [](auto& d, auto&) { return (d / "missing").string(); }, false},
      {"empty path", [](auto&, auto&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case lets several cases reuse names such as T.app and l. The outside
    // folder is shared by them all, so it is compared after each one.
    TempDir work;
    std::string path = c.prepare(work.path(), outside.path);
    std::string error;
    EXPECT_EQ(fm.removeItemAtPath(path, &error), c.result);
    // The error text has to agree with the result: left empty on success, filled in on failure.
    EXPECT_EQ(error.empty(), c.result) << error;
    // The slashes must go before the check: lstat on "l/" would look through a link that was still
    // there. "T.app//" becomes "T.app", and the size test keeps a lone "/" from becoming empty.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The empty path names nothing that could be looked up afterwards.
    if (!trimmed.empty()) {
      EXPECT_FALSE(present(trimmed));
    }
    expectOutsideUntouched();
  }
}

TEST_F(FileManagerTest, RemovalRefusesNamesThatReachAboveWhatTheyName) {
  fs::create_directories(dir / "a/b");
  writeFile(dir / "a/keep", "x");
  // The first two resolve to a, the third is a under another spelling, and the last is the working
  // directory. Removing any of the first three by what it resolves to would take a/keep along with
  // a/b.
  for (const std::string& p :
       {(dir / "a/b/..").string(), (dir / "a/b/../").string(), (dir / "a/.").string(), std::string(".")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(fm.removeItemAtPath(p));
    EXPECT_TRUE(present(dir / "a/keep"));
    EXPECT_TRUE(present(dir / "a/b"));
  }
}

// Another process keeps turning a subfolder of the tree into a link to a folder outside
// while the removal runs. Whatever the interleaving, the removal must never reach
// into the outside folder.
TEST_F(FileManagerTest, RemovalNeverFollowsAFolderSwappedForALinkMidWalk) {
  // The outside folder holds the same names as the tree's folders, so that a walk that
  // crossed a link would find something to remove there.
  for (int j = 0; j < 20; ++j) writeFile(outside.path / fmt::format("f{:02}", j), "keep");
  // Taken again because the twenty files just added are not in the snapshot from the constructor.
  outside.before = testsupport::describeTree(outside.path);
  // The outcome depends on timing, so the race is run twenty times, each on a new tree of 20
  // folders with 20 files, which gives the swapper time to act during the walk.
  for (int round = 0; round < 20; ++round) {
    TempDir work;
    fs::path tree = work / "tree";
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(tree / fmt::format("d{:02}", i));
      for (int j = 0; j < 20; ++j) writeFile(tree / fmt::format("d{:02}/f{:02}", i, j), "x");
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // The victims go round: n = 0 takes d00, n = 19 takes d19, and n = 20 comes back to d00,
      // which by then may be a link itself.
      for (int n = 0; !stop.load(); ++n) {
        fs::path victim = tree / fmt::format("d{:02}", n % 20);
        // Failures are expected and ignored: the removal may already have taken the victim, or its
        // parent, when the rename or the link is tried.
        std::error_code ec;
        // The number in the new name is never used twice in a round, so a rename does not land on
        // an earlier one. The folder stays in the tree under that name, and its old name is free
        // for the link.
        fs::rename(victim, tree / fmt::format("moved{}", n), ec);
        fs::create_symlink(outside.path, victim, ec);
        // A limit on the swaps, so that the tree stops gaining entries even if the removal is
        // still running.
        if (n > 2000) break;
      }
    });
    // The result is not checked, since either outcome is acceptable while the tree changes
    // underneath. Only the outside folder decides the test.
    fm.removeItemAtPath(tree.string());
    stop = true;
    // The thread uses tree and stop by reference and writes into work, so it must end before the
    // comparison and before these go out of scope.
    swapper.join();
    // Links the swapper placed after the removal passed by may remain; the outside may not change.
    expectOutsideUntouched();
    // A damaged outside folder is not restored between rounds, so later rounds would only repeat
    // the same failure.
    if (HasFailure()) break;
  }
}

// ---- move ----

TEST_F(FileManagerTest, MoveNeverOverwritesAndNeedsASource) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepareDestination;
    bool sourceMissing;
    bool result;
  };
  // The dangling link matters because an existence check that follows links would call that
  // destination free. The empty folder matters because a plain rename of a folder may replace one.
  const Case cases[] = {
      {"free destination", [](auto&) {}, false, true},
      {"file at destination", [](auto& d) { writeFile(d, "theirs"); }, false, false},
      {"empty folder at destination", [](auto& d) { fs::create_directory(d); }, false, false},
      {"dangling link at destination", [](auto& d) { fs::create_symlink("/nonexistent", d); }, false, false},
      {"missing source", [](auto&) {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path src = work / "src.app", dst = work / "dst.app";
    if (!c.sourceMissing) makeTree(src, outside.path);
    c.prepareDestination(dst);
    // Both sides are described after the preparation and before the move, so a refused move can be
    // shown to have changed neither.
    auto srcBefore = testsupport::describeTree(src), dstBefore = testsupport::describeTree(dst);
    std::string error;
    EXPECT_EQ(fm.moveItemAtPath(src.string(), dst.string(), &error), c.result);
    if (c.result) {
      EXPECT_FALSE(present(src));
      EXPECT_EQ(testsupport::describeTree(dst), srcBefore);
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(testsupport::describeTree(src), srcBefore);
      EXPECT_EQ(testsupport::describeTree(dst), dstBefore);
    }
    expectOutsideUntouched();
  }
}

// Compares device numbers. It also returns false when either path cannot be read, so false alone
// does not prove that there are two file systems.
bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesThenRemovesAndStillNeverOverwrites) {
  struct statfs shm;
  // The statfs call comes first, so that a missing /dev/shm skips the test and is not taken for a
  // different file system.
  if (statfs("/dev/shm", &shm) != 0 || sameFileSystem("/dev/shm", dir.path()))
    GTEST_SKIP() << "no second file system: /dev/shm and the test folder are on one";
  fs::path other = fs::path("/dev/shm") / fs::path(dir.path()).filename();
  fs::create_directory(other);
  // This folder lies outside the test's own temporary folder, so it needs its own removal. A
  // destructor does it even when an ASSERT leaves the test early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};

  fs::path src = dir / "src.app";
  makeTree(src, outside.path);
  // A move keeps owners, and with them set-id bits.
  lchown((src / "Contents/MacOS/app").c_str(), 4242, 4343);
  // Set after the owner, because changing the owner of an executable can clear its set-id bits.
  chmod((src / "Contents/MacOS/app").c_str(), 04755);
  lchown((src / "Contents/Resources/relative").c_str(), 4242, 4343);
  auto before = testsupport::describeTree(src);
  ASSERT_TRUE(fm.moveItemAtPath(src.string(), (other / "moved.app").string()));
  EXPECT_FALSE(present(src));
  EXPECT_EQ(testsupport::describeTree(other / "moved.app"), before);
  // One program and one link are checked with lstat, so that for the link the ids read are its own
  // and not those of its target.
  for (const char* entry : {"Contents/MacOS/app", "Contents/Resources/relative"}) {
    struct stat st;
    ASSERT_EQ(lstat((other / "moved.app" / entry).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << entry;
    EXPECT_EQ(st.st_gid, 4343u) << entry;
  }

  // Back again onto an existing name: refused, both sides as they were.
  fs::create_directory(src);
  writeFile(src / "mine", "x");
  // The name now holds a folder with a file in it, and it must come through the refused move with
  // that content.
  auto existing = testsupport::describeTree(src);
  EXPECT_FALSE(fm.moveItemAtPath((other / "moved.app").string(), src.string()));
  EXPECT_EQ(testsupport::describeTree(src), existing);
  EXPECT_EQ(testsupport::describeTree(other / "moved.app"), before);

  // And a copy that cannot finish leaves neither a partial destination nor a lost source.
  makeSocket(other / "moved.app/Contents/zz-socket");
  auto withSocket = testsupport::describeTree(other / "moved.app");
  // The socket makes the copying half of the move fail. The source may go only after a complete
  // copy, and the move clears away its own partial copy, unlike copyItemAtPath, which leaves one
  // for the caller.
  EXPECT_FALSE(fm.moveItemAtPath((other / "moved.app").string(), (dir / "again.app").string()));
  EXPECT_FALSE(present(dir / "again.app"));
  EXPECT_EQ(testsupport::describeTree(other / "moved.app"), withSocket);
  expectOutsideUntouched();
}

// ---- copy ----

TEST_F(FileManagerTest, CopyTakesTheWholeTreeWithLinksAsLinksAndPermissionsKept) {
  fs::path src = dir / "src.app";
  makeTree(src, outside.path);
  auto before = testsupport::describeTree(src);
  ASSERT_TRUE(fm.copyItemAtPath(src.string(), (dir / "copy.app").string()));
  EXPECT_EQ(testsupport::describeTree(dir / "copy.app"), before);
  EXPECT_EQ(testsupport::describeTree(src), before);

  // A link as the source is copied as that link.
  fs::create_symlink(src, dir / "linkToBundle");
  ASSERT_TRUE(fm.copyItemAtPath((dir / "linkToBundle").string(), (dir / "linkCopy").string()));
  EXPECT_TRUE(fs::is_symlink(dir / "linkCopy"));
  // The stored target is compared as text, which shows that the link was copied and not the bundle
  // it leads to.
  EXPECT_EQ(fs::read_symlink(dir / "linkCopy"), src);
  expectOutsideUntouched();
}

TEST_F(FileManagerTest, CopyNeverOverwritesAndFailsWithoutASource) {
  fs::path src = dir / "src.app";
  makeTree(src, outside.path);
  for (auto prepare : std::vector<std::function<void(const fs::path&)>>{
           [](auto& d) { writeFile(d, "theirs"); },
           [](auto& d) { fs::create_directory(d); },
           [](auto& d) { fs::create_symlink("/nonexistent/target", d); },
       }) {
    TempDir work;
    fs::path dst = work / "dst";
    prepare(dst);
    auto dstBefore = testsupport::describeTree(dst);
    EXPECT_FALSE(fm.copyItemAtPath(src.string(), dst.string()));
    EXPECT_EQ(testsupport::describeTree(dst), dstBefore);
    // The third destination is a link to this path. A copy that wrote through the link would try
    // to create the file here and leave the link itself unchanged.
    EXPECT_FALSE(present("/nonexistent/target"));
  }
  std::string error;
  EXPECT_FALSE(fm.copyItemAtPath((dir / "missing").string(), (dir / "dst2").string(), &error));
  EXPECT_FALSE(error.empty());
  // A missing source must be noticed before anything is created at the destination.
  EXPECT_FALSE(present(dir / "dst2"));
}

TEST_F(FileManagerTest, CopyThatFailsPartWayLeavesThePartialCopyForTheCaller) {
  fs::path src = dir / "src.app";
  makeTree(src, outside.path);
  makeSocket(src / "Contents/zz-socket");  // after every other entry of Contents
  EXPECT_FALSE(fm.copyItemAtPath(src.string(), (dir / "copy.app").string()));
  // Info.plist sorts before zz-socket, so it was copied before the failure and stays behind.
  EXPECT_TRUE(present(dir / "copy.app/Contents/Info.plist"));
  EXPECT_FALSE(present(dir / "copy.app/Contents/zz-socket"));
  // The partial copy is an ordinary tree, which the caller can clear with the same file manager.
  EXPECT_TRUE(fm.removeItemAtPath((dir / "copy.app").string()));
}

TEST_F(FileManagerTest, CopyIntoItselfFailsInsteadOfGoingOnForever) {
  fs::path src = dir / "src";
  fs::create_directories(src / "a");
  writeFile(src / "a/f", "x");
  // The destination is inside a folder being copied, so the walk could find inner within a and
  // copy it into itself again and again.
  EXPECT_FALSE(fm.copyItemAtPath(src.string(), (src / "a/inner").string()));
  // A first inner may be left by the failed copy. A second one inside it would mean the copy had
  // begun to read its own output.
  EXPECT_FALSE(present(src / "a/inner/a/inner"));
}

// Root copying another user's set-user-id program must not make a set-user-id
// program of root; its own keep their bits.
TEST_F(FileManagerTest, CopyKeepsSetIdBitsOnlyWhereTheOwnerIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  writeFile(dir / "theirs", "x");
  chown((dir / "theirs").c_str(), 65534, 65534);
  // 06755 carries both the set-user-id and the set-group-id bit. It follows the chown, which could
  // otherwise clear them.
  chmod((dir / "theirs").c_str(), 06755);
  writeFile(dir / "ours", "x");
  chmod((dir / "ours").c_str(), 04755);
  ASSERT_TRUE(fm.copyItemAtPath((dir / "theirs").string(), (dir / "theirsCopy").string()));
  ASSERT_TRUE(fm.copyItemAtPath((dir / "ours").string(), (dir / "oursCopy").string()));
  // The copy belongs to root and not to 65534, so both bits are dropped: 06755 becomes 0755. The
  // file below was root's from the start and keeps 04755.
  EXPECT_EQ(fs::status(dir / "theirsCopy").permissions(), fs::perms(0755));
  EXPECT_EQ(static_cast<int>(fs::status(dir / "oursCopy").permissions()) & 07777, 04755);
}

// A copy made with root's rights for another user: every entry read must be that
// user's (the first that is not fails the copy), and the copy gets the given ids as it
// is made, so a set-id bit of the source does not survive unless the ids are its own.
TEST_F(FileManagerTest, CopyForAnotherUserReadsOnlyItsEntriesAndGivesTheCopyItsIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path source = dir / "Theirs.app";
  makeTree(source, outside.path);
  // The iterator does not enter linked folders, so the outside folder keeps its owner, and lchown
  // changes the links themselves. The iterator does not yield the top folder, which therefore gets
  // its own call afterwards.
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it)
    lchown(it->path().c_str(), 65534, 65534);
  lchown(source.c_str(), 65534, 65534);
  chmod((source / "Contents/MacOS/app").c_str(), 04755);
  platform::CopyOwnership ownership;
  ownership.sourceOwner = 65534;
  ownership.copyOwner = std::make_pair(uid_t{4242}, gid_t{4343});
  // Both names in the copy are given relative to this one open folder.
  int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(fm.copyItemAt(folder, "Theirs.app", folder, "Copy.app", ownership));
  // With true as second argument the descriptions include the owner and group, which the loop
  // below looks for on links as well as on files and folders.
  auto copied = testsupport::describeTree(dir / "Copy.app", true);
  for (const auto& [entry, description] : copied) {
    EXPECT_NE(description.find(" 4242:4343 "), std::string::npos) << entry << " " << description;
  }
  // The description starts with the mode in octal. A surviving set-user-id bit would make it begin
  // with "4755" where "755 " is expected.
  EXPECT_EQ(copied["Contents/MacOS/app"].substr(0, 4), "755 ");

  // One entry of root's among them: the copy fails with EPERM, leaving what it made.
  writeFile(source / "Contents/zz-roots", "root's");
  std::string error;
  EXPECT_FALSE(fm.copyItemAt(folder, "Theirs.app", folder, "Again.app", ownership, &error));
  EXPECT_NE(error.find(strerror(EPERM)), std::string::npos) << error;
  // The entry with the wrong owner is refused before anything is made for it in the copy.
  EXPECT_FALSE(present(dir / "Again.app/Contents/zz-roots"));
  close(folder);
  expectOutsideUntouched();
}

// ---- enumeration, existence, owner ----

TEST_F(FileManagerTest, EnumerationIsDeepListsHiddenEntriesAndDoesNotEnterLinkedFolders) {
  fs::path root = dir / "T.app";
  makeTree(root, outside.path);
  fs::create_symlink(outside.path, root / "linkedFolder");
  // The final slash must not show in the results: entries are expected relative to the root, as in
  // "Contents/MacOS".
  auto enumerator = fm.enumeratorAtPath(root.string() + "/");
  ASSERT_NE(enumerator, nullptr);
  std::vector<std::string> listed;
  while (auto entry = enumerator->nextObject()) listed.push_back(*entry);
  std::set<std::string> expected{".hiddenFolder",
                                 ".hiddenFolder/inside",
                                 "Contents",
                                 "Contents/.hidden",
                                 "Contents/Info.plist",
                                 "Contents/MacOS",
                                 "Contents/MacOS/app",
                                 "Contents/Resources",
                                 "Contents/Resources/dangling",
                                 "Contents/Resources/deep",
                                 "Contents/Resources/deep/deeper",
                                 "Contents/Resources/deep/deeper/leaf",
                                 "Contents/Resources/relative",
                                 "Contents/Resources/toOutside",
                                 "linkedFolder"};
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // The set hides repeats, so the count is compared too: fifteen entries, each listed once.
  EXPECT_EQ(listed.size(), expected.size());
  // Every folder comes before what it holds.
  for (size_t i = 0; i < listed.size(); ++i) {
    // For "Contents/MacOS/app" the parent is "Contents/MacOS". An entry without a slash sits
    // directly in the root, which is not listed itself, so it is skipped.
    auto slash = listed[i].rfind('/');
    if (slash == std::string::npos) continue;
    // If the parent is missing from the list, find returns the end, whose position is greater than
    // i, and the check fails as it should.
    auto parent = std::find(listed.begin(), listed.end(), listed[i].substr(0, slash));
    EXPECT_LT(parent - listed.begin(), static_cast<long>(i)) << listed[i];
  }
  // A null enumerator tells a path that cannot be listed, missing or not a folder, from an empty
  // folder.
  EXPECT_EQ(fm.enumeratorAtPath((dir / "missing").string()), nullptr);
  EXPECT_EQ(fm.enumeratorAtPath((root / "Contents/Info.plist").string()), nullptr);
}

TEST_F(FileManagerTest, ExistenceFollowsLinks) {
  writeFile(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "toFile");
  fs::create_symlink(dir / "none", dir / "dangling");
  // Starts as true, so the check for false passes only if the call really writes the flag.
  bool isDirectory = true;
  EXPECT_TRUE(fm.fileExistsAtPath((dir / "f").string(), &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(fm.fileExistsAtPath((dir / "toFile").string()));
  EXPECT_TRUE(fm.fileExistsAtPath(dir.path().string(), &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_FALSE(fm.fileExistsAtPath((dir / "dangling").string()));
  EXPECT_FALSE(fm.fileExistsAtPath((dir / "missing").string()));
  EXPECT_FALSE(fm.fileExistsAtPath(""));
}

TEST_F(FileManagerTest, OwnerChangeOfALinkChangesTheLinkOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_symlink(outside.path, dir / "link");
  // The second spelling would normally be resolved to the folder behind the link, so it checks
  // that the slash is dropped before the owner is changed.
  for (const std::string& p : {(dir / "link").string(), (dir / "link").string() + "/"}) {
    ASSERT_TRUE(fm.changeOwnerOfItemAtPath(p, 4242, 4343));
    struct stat link, target;
    ASSERT_EQ(lstat((dir / "link").c_str(), &link), 0);
    ASSERT_EQ(stat(outside.path.c_str(), &target), 0);
    EXPECT_EQ(link.st_uid, 4242u);
    EXPECT_EQ(link.st_gid, 4343u);
    // The test runs as root, so the outside folder was created with owner 0 and must still have
    // it.
    EXPECT_EQ(target.st_uid, 0u);
  }
  EXPECT_FALSE(fm.changeOwnerOfItemAtPath((dir / "missing").string(), 1, 1));
}

}  // namespace
