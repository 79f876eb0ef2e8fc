// The mount table on fixed mountinfo text.
#include <sys/sysmacros.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fanotify/MountTable.h"

namespace {

TEST(FanotifyMounts, MountInfoTextIsParsedAndEachFileSystemResolvesThroughItsWholestMount) {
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
  EXPECT_EQ(mounts[2].point, "/mnt/bind here");
  EXPECT_EQ(mounts[2].root, "/srv/data");
  EXPECT_EQ(mounts[2].type, "ext4");
  EXPECT_EQ(mounts[5].point, "/dev/shm");
  EXPECT_EQ(mounts[5].type, "tmpfs");
  EXPECT_TRUE(platform::fanotify::pseudoFileSystem(mounts[1].type));
  EXPECT_FALSE(platform::fanotify::pseudoFileSystem("tmpfs"));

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

}  // namespace
