// The mount table on fixed mountinfo text, and its handle resolution on real folders.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FanotifyEvents.h"
#include "KernelRecords.h"
#include "platform/fsevents/KernelRecord.h"
#include "platform/linux/fanotify/MountTable.h"
#include "platform/linux/fanotify/Translator.h"
#include "platform/posix/FileDescriptor.h"

using testsupport::KernelRecordView;

namespace {

TEST(FanotifyMounts, MountInfoTextIsParsedAndEachFileSystemResolvesThroughItsWholestMount) {
  // Eight lines yield six mounts: the one without a " - " separator and the one with nothing after
  // it are both skipped. That is why index 5 is /dev/shm, the last line, which also has to parse
  // without a closing newline.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 8:1 /srv/data /mnt/bind\\040here rw master:2 shared:3 - ext4 /dev/sda1 rw\n"
      "25 22 8:2 /sub /home rw - xfs /dev/sdb1 rw\n"
      "26 22 8:2 / /media/whole rw - xfs /dev/sdb1 rw\n"
      "garbage line without a separator\n"
      "27 22 0:9 / /x rw -\n"
      "28 22 0:31 / /dev/shm rw,nosuid - tmpfs tmpfs rw";
  auto mounts = platform::fanotify::parseMountInfo(text);
  ASSERT_EQ(mounts.size(), 6u);
  // The kernel writes a space inside a path as the octal escape \040, so the parser has to decode
  // it before the path can be used.
  EXPECT_EQ(mounts[2].point, "/mnt/bind here");
  EXPECT_EQ(mounts[2].root, "/srv/data");
  EXPECT_EQ(mounts[2].type, "ext4");
  EXPECT_EQ(mounts[5].point, "/dev/shm");
  EXPECT_EQ(mounts[5].type, "tmpfs");
  EXPECT_TRUE(platform::fanotify::pseudoFileSystem(mounts[1].type));
  EXPECT_FALSE(platform::fanotify::pseudoFileSystem("tmpfs"));

  // Gives the file system id seen at each mount point. /dev/shm is left out, so its look-up
  // returns nullopt, as for a mount that cannot be reached.
  std::map<std::string, std::string> fsids{
      {"/", "A"}, {"/proc", "P"}, {"/mnt/bind here", "A"}, {"/home", "B"}, {"/media/whole", "B"}};
  platform::fanotify::MountTable table;
  table.choosePoints(mounts, [&](const std::string& point) -> std::optional<std::string> {
    auto found = fsids.find(point);
    return found == fsids.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  EXPECT_EQ(table.pointFor("A"), "/");             // the first mount already shows it whole
  EXPECT_EQ(table.pointFor("B"), "/media/whole");  // a later whole mount beats a partial one
  EXPECT_EQ(table.pointFor("P"), std::nullopt);    // pseudo file systems are never used
  EXPECT_EQ(table.pointFor("T"), std::nullopt);    // out of reach
}

TEST(FanotifyMounts, AnObjectIsNamedThroughEveryMountThatShowsIt) {
  const char* text =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "24 22 8:1 /srv/data /mnt/bind rw - ext4 /dev/sda1 rw\n"
      "25 22 8:1 / /mnt/hidden rw - ext4 /dev/sda1 rw\n"
      "26 25 0:40 / /mnt/hidden rw - tmpfs tmpfs rw\n";  // mounted over the one before
  auto mounts = platform::fanotify::parseMountInfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1].id, 24);
  EXPECT_EQ(mounts[1].dev, makedev(8, 1));
  EXPECT_EQ(mounts[1].source, "/dev/sda1");
  const std::string disk = "DISK0001", memory = "MEMORY01";
  platform::fanotify::MountTable table;
  table.choosePoints(mounts, [&](const std::string& point) -> std::optional<std::string> {
    return point == "/mnt/hidden" ? memory : disk;
  });
  struct Case {
    std::string inside;
    std::vector<std::string> views;  // through /, /mnt/bind (one per mount of the disk that is not hidden)
  };
  const Case cases[] = {
      {"/srv/data/x", {"/srv/data/x", "/mnt/bind/x"}},
      {"/srv/data", {"/srv/data", "/mnt/bind"}},
      {"/srv/database", {"/srv/database", ""}},  // a name that begins like the bind's root
      {"/etc", {"/etc", ""}},
  };
  std::vector<std::string> views;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.inside);
    table.views(platform::fanotify::keyedPath(disk, test.inside), views);
    EXPECT_EQ(views, test.views);
  }
  table.views("/not/keyed", views);
  EXPECT_EQ(views, std::vector<std::string>{"/not/keyed"});
  table.views(platform::fanotify::keyedPath("UNKNOWN1", "/x"), views);  // no mount shows it
  EXPECT_TRUE(views.empty());
}

TEST(FanotifyMounts, APathInsideAFileSystemThroughAMount) {
  struct Case {
    const char* inside;
    const char* root;
    const char* point;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"/a/b", "/", "/", "/a/b"},
      {"/a/b", "/", "/mnt", "/mnt/a/b"},
      {"/a/b", "/a", "/mnt", "/mnt/b"},
      {"/a", "/a", "/mnt", "/mnt"},
      {"/a", "/a", "/", "/"},
      {"/ab", "/a", "/mnt", std::nullopt},
      {"/b", "/a", "/mnt", std::nullopt},
  };
  for (const Case& test : cases)
    EXPECT_EQ(platform::fanotify::pathThroughMount(test.inside, test.root, test.point), test.seen)
        << test.inside << " " << test.root << " " << test.point;
}

// A handle as fanotify reports it: the file system's id, the handle's type and bytes.
platform::fanotify::FileId handleOf(const std::string& path, const std::string& fsid) {
  alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(space);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  EXPECT_EQ(name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, 0), 0) << path << ": " << std::strerror(errno);
  platform::fanotify::FileId id = fsid;
  id.append(reinterpret_cast<const char*>(&handle->handle_type), sizeof(int32_t));
  id.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return id;
}

// A tmpfs of the test's own, in the private mount namespace the test program runs in
// (so that its unmount touches nothing else), with a mount table that knows it.
class RealFolders : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "open_by_handle_at and mounting need root";
    char pattern[] = "/tmp/mirvane-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    point = pattern;
    ASSERT_EQ(mount("mirvane-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
    struct statfs info;
    ASSERT_EQ(statfs(point.c_str(), &info), 0);
    fsid.assign(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
    // Only the test's own mount is asked for its id: another may belong to a server
    // that does not answer.
    table.choosePoints(platform::fanotify::MountTable::listed(),
                       [&](const std::string& at) -> std::optional<std::string> {
                         if (at == point) return fsid;
                         return std::nullopt;
                       });
  }
  // Gone however the test ends (a test that checks the unmount has done it first).
  void TearDown() override {
    if (mounted) umount2(point.c_str(), MNT_DETACH);
    if (!point.empty()) rmdir(point.c_str());
  }
  void makeFolders(std::initializer_list<const char*> folders) {
    for (const char* folder : folders) ASSERT_EQ(mkdir((point + folder).c_str(), 0755), 0) << folder;
  }
  platform::fanotify::FileId handle(const char* inside) { return handleOf(point + inside, fsid); }
  std::string keyed(const char* inside) const { return platform::fanotify::keyedPath(fsid, inside); }

  std::string point, fsid;
  bool mounted = false;
  platform::fanotify::MountTable table;
};

// Handles open through the mount's descriptor, kept from the first lookup until the
// caller lets go of it; what the kernel answers for a folder renamed, removed, or
// named like a removed one.
TEST_F(RealFolders, HandlesResolveThroughADescriptorLetGoOfAfterTheBatch) {
  makeFolders({"/a", "/a/b", "/c (deleted)", "/gone", "/held"});
  const auto b = handle("/a/b"), deletedName = handle("/c (deleted)"), gone = handle("/gone"), held = handle("/held");
  platform::FileDescriptor holder(open((point + "/held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());

  EXPECT_EQ(table.resolve(b), keyed("/a/b"));
  EXPECT_EQ(table.keptDescriptors(), 1u);
  struct Case {
    const char* what;
    const char* change;  // a rename "from>to", or a folder removed "-folder"
    const platform::fanotify::FileId& dir;
    std::optional<std::string> path;
    bool gone;
  };
  const Case cases[] = {
      {"a folder whose parent was renamed since", "/a>/a2", b, keyed("/a2/b"), false},
      {"a folder named as the kernel names a removed one", "", deletedName, keyed("/c (deleted)"), false},
      {"a removed folder", "-/gone", gone, std::nullopt, true},
      {"a removed folder still open somewhere", "-/held", held, std::nullopt, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::string change = test.change;
    if (auto arrow = change.find('>'); arrow != std::string::npos) {
      ASSERT_EQ(rename((point + change.substr(0, arrow)).c_str(), (point + change.substr(arrow + 1)).c_str()), 0);
    } else if (!change.empty()) {
      ASSERT_EQ(rmdir((point + change.substr(1)).c_str()), 0);
    }
    EXPECT_EQ(table.resolve(test.dir), test.path);
    EXPECT_EQ(table.isGone(test.dir), test.gone);
  }
  // Every lookup went through the one descriptor, which holds the mount busy until it
  // is let go of.
  EXPECT_EQ(table.keptDescriptors(), 1u);
  holder.reset();
  table.releaseDescriptors();
  EXPECT_EQ(table.keptDescriptors(), 0u);
  EXPECT_EQ(umount2(point.c_str(), 0), 0) << std::strerror(errno);
  mounted = false;
}

// The translator over the real mount table with a cache smaller than the folders
// changed: each change is named where its folder is, whether its folder was kept,
// evicted and resolved again through the kernel, or kept and carried along by a move
// of its parent.
TEST_F(RealFolders, ATranslatorWithASmallCacheNamesEveryChangeWhereItsFolderIs) {
  makeFolders({"/p", "/p/d0", "/p/d1", "/p/d2", "/p/d3"});
  const platform::fanotify::FileId top = handle("/"), parent = handle("/p");
  std::vector<platform::fanotify::FileId> folders;
  for (const char* folder : {"/p/d0", "/p/d1", "/p/d2", "/p/d3"}) folders.push_back(handle(folder));
  std::array<bool, 9> selection{};
  selection.fill(true);
  std::size_t resolutions = 0;
  platform::fanotify::Translator translator(
      selection, testsupport::kOwnPid,
      [&](const platform::fanotify::FileId& dir) {
        ++resolutions;
        return table.resolve(dir);
      },
      {}, {}, 2);
  auto created = [&](const std::vector<std::size_t>& in) {
    std::vector<platform::fanotify::Event> events;
    for (std::size_t folder : in) events.push_back(testsupport::entry(FAN_CREATE, folders[folder], "f", "F"));
    return events;
  };
  auto translated = [&](const std::vector<platform::fanotify::Event>& events) {
    std::string bytes;
    EXPECT_EQ(translator.translate(events, [&](std::string_view record) { bytes.append(record); }), events.size());
    table.releaseDescriptors();
    std::vector<std::string> paths;
    for (const auto& record : testsupport::readKernelRecords(bytes).value_or(std::vector<KernelRecordView>{}))
      paths.push_back(record.paths.back());
    return paths;
  };
  EXPECT_EQ(translated(created({0, 1, 2, 3})),
            (std::vector<std::string>{keyed("/p/d0/f"), keyed("/p/d1/f"), keyed("/p/d2/f"), keyed("/p/d3/f")}));
  EXPECT_EQ(resolutions, 4u);
  EXPECT_EQ(translator.cachedDirectories(), 2u);  // d2 and d3

  // The parent moves: the cache carries d2 and d3 along; d0 and d1, evicted, are
  // resolved again where the kernel has them now.
  ASSERT_EQ(rename((point + "/p").c_str(), (point + "/q").c_str()), 0);
  auto moved = created({3, 0, 2, 1});
  moved.insert(moved.begin(), testsupport::rename(top, "p", top, "q", parent, true));
  resolutions = 0;
  EXPECT_EQ(translated(moved), (std::vector<std::string>{keyed("/q"), keyed("/q/d3/f"), keyed("/q/d0/f"),
                                                         keyed("/q/d2/f"), keyed("/q/d1/f")}));
  EXPECT_GE(resolutions, 2u);  // at least d0 and d1 again (and the top, evicted meanwhile)
  EXPECT_LE(translator.cachedDirectories(), 2u);
}

}  // namespace
