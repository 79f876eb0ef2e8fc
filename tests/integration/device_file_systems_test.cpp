// The real event device on the file systems a user mounts: images, memory file
// systems, bind mounts, FUSE and overlays, each made by the test in the private mount
// namespace the test runs in (support/private_mounts.sh), so that no other process
// of the machine sees them, and removed at its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "EventDevice.h"
#include "KernelRecords.h"
#include "TestSupport.h"
#include "platform/linux/fanotify/FanotifyDevice.h"
#include "platform/linux/fanotify/FolderCover.h"
#include "platform/posix/FileDescriptor.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A program of the system by its name (the test's child processes are started by path).
std::string tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (access((std::string(folder) + "/" + name).c_str(), X_OK) == 0) return std::string(folder) + "/" + name;
  return name;
}

RunResult runTool(const std::string& name, const std::vector<std::string>& arguments) {
  return run(tool(name), arguments);
}

// The source of the last mount at `point` (its device, for a disk), if there is one.
std::optional<std::string> sourceAt(const std::string& point) {
  std::optional<std::string> source;
  for (const std::string& line : lines(readFile("/proc/self/mountinfo"))) {
    // The fifth field is the mount point; after " - " come the type and the source.
    // The test's paths hold no spaces.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos || line.compare(at + 1, point.size() + 1, point + " ") != 0) continue;
    std::size_t fields = line.find(" - ");
    std::size_t start = fields == std::string::npos ? std::string::npos : line.find(' ', fields + 3);
    source = start == std::string::npos ? "" : line.substr(start + 1, line.find(' ', start + 1) - start - 1);
  }
  return source;
}

bool mountedAt(const std::string& point) { return sourceAt(point).has_value(); }

// A tmpfs of the test's own, where its images live, and every mount and FUSE server
// made under it; all of it undone at the end, the last made first.
class Lab {
 public:
  Lab() {
    base_ = fs::canonical(dir_.path()).string();
    mount({"-t", "tmpfs", "-o", "size=1g", "lab", base_});
  }
  ~Lab() {
    for (auto& server : servers_) server->signal(SIGCONT);
    for (auto point = mounts_.rbegin(); point != mounts_.rend(); ++point) umount2(point->c_str(), MNT_DETACH);
    servers_.clear();
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& base() const { return base_; }
  std::string dir(const std::string& relative) {
    fs::create_directories(base_ + "/" + relative);
    return base_ + "/" + relative;
  }

  // An image of `size` made by `mkfs` (its arguments before the image's path).
  std::string image(const std::string& name, const std::string& size, std::vector<std::string> mkfs) {
    std::string path = base_ + "/" + name;
    EXPECT_EQ(runTool("truncate", {"-s", size, path}).status, 0);
    std::string program = mkfs.front();
    mkfs.erase(mkfs.begin());
    mkfs.push_back(path);
    RunResult made = runTool(program, mkfs);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }

  // mount(8) with `arguments`, the last of which is the mount point.
  void mount(const std::vector<std::string>& arguments) {
    RunResult mounted = runTool("mount", arguments);
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    mounts_.push_back(arguments.back());
  }
  // A mount the test made itself (mount(2)), undone with the others.
  void adopt(const std::string& point) { mounts_.push_back(point); }
  void unmount(const std::string& point) {
    ASSERT_EQ(umount2(point.c_str(), 0), 0) << point << ": " << std::strerror(errno);
    std::erase(mounts_, point);
  }

  // A FUSE server in the foreground, as a child of the test; returned once mounted.
  ChildProcess& fuse(const std::string& program, std::vector<std::string> arguments) {
    const std::string point = arguments.back();
    servers_.push_back(std::make_unique<ChildProcess>(tool(program), arguments));
    mounts_.push_back(point);
    EXPECT_TRUE(waitFor([&] { return mountedAt(point); }, 30s)) << servers_.back()->standardError();
    return *servers_.back();
  }

 private:
  TempDir dir_;
  std::string base_;
  std::vector<std::string> mounts_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
};

class RootOnly : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  void TearDown() override {
    if (geteuid() == 0) EXPECT_TRUE(waitFor([] { return platform::fanotify::activeDevices() == 0; }));
  }
  std::unique_ptr<Clone> cloneDevice(const std::string& under) {
    int fd = openAndClone();
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return std::make_unique<Clone>(fd, under + "/");
  }
  TempDir empty_;  // no replay device under it
  ScopedRoot scoped_{empty_.path()};
};

// Made by the test itself before the device is cloned, for a truncation by path: a
// file the child wrote would have its close merged with the truncation.
void prepareTruncation(const std::string& folder) { writeFile(folder + "/t", "12345"); }

// Every change kind of the mapping table, made by a child in `folder` (after
// prepareTruncation).
void makeEveryChange(const std::string& folder) {
  inChild([&] {
    auto at = [&](const char* name) { return folder + "/" + name; };
    must(mkdir(at("d").c_str(), 0755) == 0);
    writeFileOrExit(at("x"), "1");
    must(chmod(at("x").c_str(), 0600) == 0);
    must(truncate(at("t").c_str(), 1) == 0);  // made before: by path, no close comes
    must(rename(at("x").c_str(), at("d/y").c_str()) == 0);
    writeFileOrExit(at("e"), "");
    must(renameat2(AT_FDCWD, at("e").c_str(), AT_FDCWD, at("d").c_str(), RENAME_EXCHANGE) == 0);
    must(unlink(at("e/y").c_str()) == 0);  // e is the folder now
  });
}

// The records of makeEveryChange, as seen under `root`.
std::vector<KernelRecordView> everyChangeUnder(const std::string& root) {
  auto at = [&](const char* name) { return root + "/" + name; };
  return {
      {FSE_CREATE_DIR, 0, {at("d")}},   {FSE_CREATE_FILE, 0, {at("x")}},       {FSE_CONTENT_MODIFIED, 0, {at("x")}},
      {FSE_STAT_CHANGED, 0, {at("x")}}, {FSE_CONTENT_MODIFIED, 0, {at("t")}},  {FSE_RENAME, 0, {at("x"), at("d/y")}},
      {FSE_CREATE_FILE, 0, {at("e")}},  {FSE_EXCHANGE, 0, {at("e"), at("d")}}, {FSE_DELETE, 0, {at("e/y")}},
  };
}

bool seenAll(const std::vector<KernelRecordView>& records, const std::vector<KernelRecordView>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& one) { return Clone::contains(records, one); });
}

// A layout of mounts: the folder the changes are made in, and every folder through
// which a mount shows them (the changes' records must come under each).
struct Layout {
  std::string changeIn;
  std::vector<std::string> seenUnder;
};

struct FileSystemCase {
  const char* name;
  std::function<Layout(Lab&)> prepare;
};

// Named by its case in the test's name.
void PrintTo(const FileSystemCase& test, std::ostream* out) { *out << test.name; }

std::string mkfsImage(Lab& lab, const char* type, const char* size, std::vector<std::string> mkfs) {
  std::string image = lab.image(std::string(type) + ".img", size, std::move(mkfs));
  return image;
}

Layout wholeImage(Lab& lab, const char* type, const char* size, std::vector<std::string> mkfs) {
  std::string image = mkfsImage(lab, type, size, std::move(mkfs));
  std::string point = lab.dir("m");
  lab.mount({"-o", "loop", image, point});
  fs::create_directory(point + "/w");
  return {point + "/w", {point + "/w"}};
}

std::string btrfsVolume(Lab& lab, const std::string& top) {
  std::string image = mkfsImage(lab, "btrfs", "256M", {"mkfs.btrfs", "-q", "-f"});
  lab.mount({"-o", "loop", image, top});
  return image;
}

// A btrfs volume mounted only through its subvolume "home", at `point`, as Fedora and
// openSUSE lay out a home.
void subvolumeAlone(Lab& lab, const std::string& point) {
  std::string top = lab.dir("v");
  std::string image = btrfsVolume(lab, top);
  EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "create", top + "/home"}).status, 0);
  lab.unmount(top);
  lab.mount({"-o", "loop,subvol=home", image, point});
}

const FileSystemCase kCases[] = {
    {"ext4",
     [](Lab& lab) {
       return wholeImage(lab, "ext4", "64M", {"mkfs.ext4", "-q", "-F"});
     }},
    {"xfs",
     [](Lab& lab) {
       return wholeImage(lab, "xfs", "320M", {"mkfs.xfs", "-q", "-f"});
     }},
    {"btrfs_volume",
     [](Lab& lab) {
       return wholeImage(lab, "btrfs", "256M", {"mkfs.btrfs", "-q", "-f"});
     }},
    {"btrfs_snapshot",
     [](Lab& lab) {
       std::string top = lab.dir("v");
       btrfsVolume(lab, top);
       EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "create", top + "/sub"}).status, 0);
       EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "snapshot", top + "/sub", top + "/snap"}).status, 0);
       fs::create_directory(top + "/snap/w");
       return Layout{top + "/snap/w", {top + "/snap/w"}};
     }},
    {"btrfs_subvolume_beside_its_volume",
     [](Lab& lab) {
       std::string top = lab.dir("v"), home = lab.dir("home");
       std::string image = btrfsVolume(lab, top);
       EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "create", top + "/home"}).status, 0);
       lab.mount({"-o", "loop,subvol=home", image, home});
       fs::create_directory(home + "/w");
       return Layout{home + "/w", {home + "/w", top + "/home/w"}};
     }},
    {"btrfs_subvolume_with_its_top_unmounted",
     [](Lab& lab) {
       std::string home = lab.dir("home");
       subvolumeAlone(lab, home);
       fs::create_directory(home + "/w");
       return Layout{home + "/w", {home + "/w"}};
     }},
    {"btrfs_snapshot_inside_a_subvolume_with_its_top_unmounted",
     [](Lab& lab) {
       std::string home = lab.dir("home");
       subvolumeAlone(lab, home);
       EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "snapshot", home, home + "/snap"}).status, 0);
       fs::create_directory(home + "/snap/w");
       return Layout{home + "/snap/w", {home + "/snap/w"}};
     }},
    {"tmpfs",
     [](Lab& lab) {
       std::string point = lab.dir("t");
       lab.mount({"-t", "tmpfs", "tmpfs", point});
       return Layout{point, {point}};
     }},
    {"bind_mount_of_a_folder",
     [](Lab& lab) {
       Layout whole = wholeImage(lab, "ext4", "64M", {"mkfs.ext4", "-q", "-F"});
       std::string bound = lab.dir("bound");
       lab.mount({"--bind", whole.changeIn, bound});
       return Layout{bound, {bound, whole.changeIn}};
     }},
    {"folders_of_a_file_system_bound_alone",
     [](Lab& lab) {
       // What a container sees of its host's disk: a file and a folder of it bound
       // in, no mount of its root, and the file's mount first in the mount table.
       std::string image = mkfsImage(lab, "ext4", "64M", {"mkfs.ext4", "-q", "-F"});
       std::string whole = lab.dir("m"), bound = lab.dir("bound"), file = lab.base() + "/release";
       lab.mount({"-o", "loop", image, whole});
       fs::create_directory(whole + "/w");
       std::ofstream(whole + "/release").put('\n');
       std::ofstream(file).put('\n');
       lab.mount({"--bind", whole + "/release", file});
       lab.mount({"--bind", whole + "/w", bound});
       lab.unmount(whole);
       return Layout{bound, {bound}};
     }},
    {"second_mount_of_a_file_system",
     [](Lab& lab) {
       Layout whole = wholeImage(lab, "ext4", "64M", {"mkfs.ext4", "-q", "-F"});
       std::string second = lab.dir("second");
       lab.mount({"--bind", lab.base() + "/m", second});
       return Layout{whole.changeIn, {whole.changeIn, second + "/w"}};
     }},
};

class DeviceOnFileSystem : public RootOnly, public testing::WithParamInterface<FileSystemCase> {};

TEST_P(DeviceOnFileSystem, EveryChangeKindArrivesUnderEveryMountThatShowsIt) {
  Lab lab;
  Layout layout = GetParam().prepare(lab);
  ASSERT_FALSE(HasFailure());
  prepareTruncation(layout.changeIn);
  auto clone = cloneDevice(lab.base());
  makeEveryChange(layout.changeIn);
  std::vector<KernelRecordView> wanted;
  for (const std::string& root : layout.seenUnder) {
    auto under = everyChangeUnder(root);
    wanted.insert(wanted.end(), under.begin(), under.end());
  }
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return seenAll(records, wanted); }))
      << describe(clone->records());
}

INSTANTIATE_TEST_SUITE_P(Each, DeviceOnFileSystem, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FileSystemCase>& info) { return info.param.name; });

using DeviceFileSystems = RootOnly;

// Reads until the device has marked a file system mounted at `point` since the clone:
// changes made there before its mark cannot be seen, and the clients watching there
// (setWatchFolders) are told records were lost, once the mark is there.
bool markedSinceClone(Clone& clone, const std::string& point) {
  platform::fanotify::CloneReader reader(clone.fd());
  std::vector<std::string> told;
  bool marked = clone.readUntil([&](const auto&) {
    auto more = reader.takeLostFolders();
    told.insert(told.end(), more.begin(), more.end());
    return std::find(told.begin(), told.end(), point) != told.end();
  });
  EXPECT_TRUE(marked) << point;
  return marked;
}

// Whether files made in `folder` one after another, until one's creation is read or a
// minute has passed, are seen: for a folder that is watched some time after a change
// the test cannot wait on otherwise (a walk of the cover that has no end to report).
bool watchedOnceProbed(Clone& clone, const std::string& folder) {
  int probes = 0;
  return waitFor(
      [&] {
        const std::string probe = folder + "/p" + std::to_string(++probes);
        inChild([&] { writeFileOrExit(probe, ""); });
        return clone.readUntil(
            [&](const auto& records) {
              return Clone::contains(records, {FSE_CREATE_FILE, 0, {probe}});
            },
            1s);
      },
      60s);
}

// A disk unmounted and mounted elsewhere is named by its new place: what the device
// learnt through the old mount (the folder d, here) is not used again, and the
// clients watching there are told that they may have missed changes.
TEST_F(DeviceFileSystems, ADiskMountedElsewhereIsNamedByItsNewPlace) {
  Lab lab;
  std::string image = mkfsImage(lab, "ext4", "64M", {"mkfs.ext4", "-q", "-F"});
  std::string first = lab.dir("first"), second = lab.dir("second");
  lab.mount({"-o", "loop", image, first});
  platform::fanotify::setWatchFolders({{second, true}});
  auto clone = cloneDevice(lab.base());
  inChild([&] {
    must(mkdir((first + "/d").c_str(), 0755) == 0);
    writeFileOrExit(first + "/d/a", "");
  });
  ASSERT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {first + "/d/a"}})) << describe(clone->records());

  lab.unmount(first);
  lab.mount({"-o", "loop", image, second});
  ASSERT_TRUE(markedSinceClone(*clone, second));

  inChild([&] { writeFileOrExit(second + "/d/b", ""); });
  ASSERT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {second + "/d/b"}})) << describe(clone->records());
  for (const auto& record : clone->records())
    EXPECT_NE(record.paths.front().rfind(first + "/d/b", 0), 0u) << describe(clone->records());
  platform::fanotify::setWatchFolders({});
}

// A FUSE file system mounted under a watch folder after the clone is covered folder by
// folder, and what changed on it before its watches were placed is told as records
// lost, once they are placed (not before: a client comparing its folders then could
// miss what follows). So it is inside a tree covered already, whose walk passed its
// mount point before it was mounted.
TEST_F(DeviceFileSystems, AFuseFileSystemMountedUnderAWatchFolderIsCoveredAndToldAsRecordsLost) {
  for (bool insideCover : {false, true}) {
    SCOPED_TRACE(insideCover ? "the watch folder on a FUSE mount" : "the watch folder marked whole");
    Lab lab;
    std::string watched = lab.dir("watched"), source = lab.dir("source");
    fs::create_directory(source + "/d");
    if (insideCover) {
      const std::string outerSource = lab.dir("outer");
      fs::create_directory(outerSource + "/inner");
      lab.fuse("bindfs", {"-f", outerSource, watched});
    }
    platform::fanotify::setWatchFolders({{watched, true}});
    auto clone = cloneDevice(lab.base());
    if (insideCover)
      ASSERT_TRUE(clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(watched); }));
    const std::string inner = lab.dir("watched/inner");
    lab.fuse("bindfs", {"-f", source, inner});
    platform::fanotify::CloneReader reader(clone->fd());
    bool coveredWhenTold = false;
    ASSERT_TRUE(clone->readUntil([&](const auto&) {
      auto told = reader.takeLostFolders();
      if (std::find(told.begin(), told.end(), watched) == told.end()) return false;
      coveredWhenTold = platform::fanotify::coveredFolder(inner + "/d");
      return true;
    }));
    EXPECT_TRUE(coveredWhenTold);
    inChild([&] { writeFileOrExit(inner + "/d/x", ""); });
    EXPECT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {inner + "/d/x"}})) << describe(clone->records());
    if (insideCover) {
      // Unmounted again, what it hid is the outer tree's, and covered with it again.
      lab.unmount(inner);
      EXPECT_TRUE(watchedOnceProbed(*clone, inner)) << describe(clone->records());
    }
    platform::fanotify::setWatchFolders({});
    clone.reset();
    EXPECT_TRUE(waitFor([] { return platform::fanotify::activeDevices() == 0; }));
  }
}

// The top of a volume mounted only through a subvolume is the device's alone, and
// let go of with the subvolume's mount: the user's unmount frees the disk.
TEST_F(DeviceFileSystems, AVolumeWhoseTopTheDeviceMountedIsFreedWhenTheUserUnmountsIt) {
  Lab lab;
  std::string home = lab.dir("home");
  subvolumeAlone(lab, home);
  auto clone = cloneDevice(lab.base());
  inChild([&] { writeFileOrExit(home + "/x", ""); });
  ASSERT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {home + "/x"}})) << describe(clone->records());
  const std::string image = lab.base() + "/btrfs.img";
  ASSERT_NE(runTool("losetup", {"-j", image}).out, "");
  lab.unmount(home);
  EXPECT_TRUE(clone->readUntil([&](const auto&) {
    return runTool("losetup", {"-j", image}).out.empty();
  })) << runTool("losetup", {"-j", image}).out;
}

// A FUSE server that has stopped answering holds back no record of any other file
// system: neither at the clone, nor when the mount table changes while it is stopped.
// A volume mounted, while the daemon runs, only through a subvolume whose block device
// the daemon cannot open, as a service's private /dev would hide it: the mount names
// its device by a descriptor of the test's (/proc/self/fd/N), which is no block device
// in the daemon. It cannot mount the top, says so once, naming the device and the
// reason, and covers the subvolume's watch folders one by one.
TEST_F(DeviceFileSystems, AVolumeWhoseTopCannotBeMountedIsSaid) {
  Lab lab;
  std::string top = lab.dir("v"), home = lab.dir("home");
  btrfsVolume(lab, top);
  EXPECT_EQ(runTool("btrfs", {"-q", "subvolume", "create", top + "/home"}).status, 0);
  std::optional<std::string> loop = sourceAt(top);
  ASSERT_TRUE(loop && loop->rfind("/dev/loop", 0) == 0) << loop.value_or("not mounted");
  // Held open, the loop device outlives the top's mount (and goes with the last user).
  platform::FileDescriptor device(open(loop->c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(device.valid()) << std::strerror(errno);
  lab.unmount(top);

  MirvaneRoot root;
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(device.get());
  ASSERT_EQ(mount(byDescriptor.c_str(), home.c_str(), "btrfs", 0, "subvol=home"), 0) << std::strerror(errno);
  lab.adopt(home);
  std::optional<std::string> source = sourceAt(home);
  ASSERT_TRUE(source.has_value());
  const std::string said = "Watched folder by folder: the btrfs file system at " + home + " (" + *source +
                           ") is mounted only through subvolumes, and its top could not be mounted to mark it whole (";
  EXPECT_TRUE(daemon.waitForLog(said)) << daemon.log();
  Session client(root);
  ASSERT_EQ(client.call(nlohmann::json::array({"registerClient:", "c::" + home}).dump()), "true");
  ASSERT_EQ(client.call(nlohmann::json::array({"unregisterClient:", "c"}).dump()), "null");
  EXPECT_EQ(countOf(daemon.log(), "Watched folder by folder: the btrfs file system at " + home), 1u) << daemon.log();
}

TEST_F(DeviceFileSystems, AStoppedFuseServerHoldsBackNoOtherFileSystem) {
  Lab lab;
  std::string source = lab.dir("source"), point = lab.dir("fuse");
  ChildProcess& server = lab.fuse("bindfs", {"-f", source, point});
  server.signal(SIGSTOP);

  auto clone = cloneDevice(lab.base());
  std::string memory = lab.dir("memory");
  platform::fanotify::setWatchFolders({{memory, true}});
  lab.mount({"-t", "tmpfs", "tmpfs", memory});
  ASSERT_TRUE(markedSinceClone(*clone, memory));
  inChild([&] { writeFileOrExit(memory + "/x", ""); });
  EXPECT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {memory + "/x"}})) << describe(clone->records());
  std::optional<std::string> why = platform::fanotify::unwatchedReason(point + "/inside");
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find(point), std::string::npos) << *why;
  server.signal(SIGCONT);
  platform::fanotify::setWatchFolders({});
}

// File systems that refuse a whole mark (FUSE, overlayfs merged views) are covered
// folder by folder where clients watch, and each change made there through the
// folders the cover watches arrives.
struct CoveredCase {
  const char* name;
  std::function<std::string(Lab&)> prepare;  // mounts it; the folder to watch
};

void PrintTo(const CoveredCase& test, std::ostream* out) { *out << test.name; }

const CoveredCase kCoveredCases[] = {
    {"fuse",
     [](Lab& lab) {
       std::string source = lab.dir("source"), point = lab.dir("fuse");
       lab.fuse("bindfs", {"-f", source, point});
       return point;
     }},
    {"overlay_merged_view",
     [](Lab& lab) {
       std::string lower = lab.dir("lower"), upper = lab.dir("upper"), work = lab.dir("work"),
                   merged = lab.dir("merged");
       lab.mount(
           {"-t", "overlay", "overlay", "-o", "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, merged});
       return merged;
     }},
};

class DeviceCoveringFolders : public RootOnly, public testing::WithParamInterface<CoveredCase> {};

TEST_P(DeviceCoveringFolders, EveryChangeThroughTheCoveredFoldersArrives) {
  Lab lab;
  const std::string folder = GetParam().prepare(lab);
  ASSERT_FALSE(HasFailure());
  fs::create_directory(folder + "/d");  // there before the cover, as a user's tree is
  platform::fanotify::setWatchFolders({{folder, true}});
  auto clone = cloneDevice(lab.base());
  ASSERT_TRUE(clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(folder + "/d"); }));
  auto at = [&](const char* name) { return folder + "/" + name; };
  inChild([&] {
    writeFileOrExit(at("x"), "1");
    must(chmod(at("x").c_str(), 0600) == 0);
    must(rename(at("x").c_str(), at("d/y").c_str()) == 0);
    must(rename(at("d").c_str(), at("e").c_str()) == 0);
    writeFileOrExit(at("e/z"), "");  // in the folder moved: its watch moved along
    must(unlink(at("e/y").c_str()) == 0);
    must(mkdir(at("f").c_str(), 0755) == 0);
  });
  const std::vector<KernelRecordView> wanted{
      {FSE_CREATE_FILE, 0, {at("x")}},       {FSE_CONTENT_MODIFIED, 0, {at("x")}}, {FSE_STAT_CHANGED, 0, {at("x")}},
      {FSE_RENAME, 0, {at("x"), at("d/y")}}, {FSE_RENAME, 0, {at("d"), at("e")}},  {FSE_CREATE_FILE, 0, {at("e/z")}},
      {FSE_DELETE, 0, {at("e/y")}},          {FSE_CREATE_DIR, 0, {at("f")}},
  };
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return seenAll(records, wanted); }))
      << describe(clone->records());
  // Nothing is said of it as a file system that cannot be watched.
  EXPECT_EQ(platform::fanotify::unwatchedReason(folder), std::nullopt);
  platform::fanotify::setWatchFolders({});
}

// A watch folder inside such a file system: what moves out of it, to a folder of the
// same file system that nobody watches, is deleted for its clients; what moves in is
// created, and a folder moved in is covered with what it holds; a folder removed
// goes with its watch.
TEST_P(DeviceCoveringFolders, MovesIntoAndOutOfTheCoveredTreeAreCreationsAndDeletions) {
  Lab lab;
  const std::string top = GetParam().prepare(lab);
  ASSERT_FALSE(HasFailure());
  const std::string folder = top + "/w", out = top + "/out";
  fs::create_directories(folder + "/gone");
  fs::create_directories(out + "/in/deep");
  writeFile(folder + "/leaving", "");
  writeFile(out + "/coming", "");
  platform::fanotify::setWatchFolders({{folder, true}});
  auto clone = cloneDevice(lab.base());
  ASSERT_TRUE(clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(folder + "/gone"); }));
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  inChild([&] {
    must(rename(at("leaving").c_str(), (out + "/leaving").c_str()) == 0);
    must(rename((out + "/coming").c_str(), at("coming").c_str()) == 0);
    must(rename((out + "/in").c_str(), at("in").c_str()) == 0);
    must(rmdir(at("gone").c_str()) == 0);
  });
  const std::vector<KernelRecordView> moved{
      {FSE_DELETE, 0, {at("leaving")}},
      {FSE_CREATE_FILE, 0, {at("coming")}},
      {FSE_CREATE_DIR, 0, {at("in")}},
      {FSE_DELETE, 0, {at("gone")}},
  };
  ASSERT_TRUE(clone->readUntil([&](const auto& records) { return seenAll(records, moved); }))
      << describe(clone->records());
  // The folder moved in is walked: a file made deep inside it, once it is, arrives.
  // (Until then a change there is not seen: probe until one is.)
  EXPECT_TRUE(watchedOnceProbed(*clone, at("in/deep"))) << describe(clone->records());
  for (const auto& record : clone->records()) EXPECT_NE(record.paths.front().rfind(out, 0), 0u) << record.paths[0];
  platform::fanotify::setWatchFolders({});
}

// The inotify watches this process holds, as the kernel lists them.
std::size_t inotifyWatches() {
  std::size_t watches = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo"))
    for (const std::string& line : lines(readFile(entry.path().string())))
      if (line.rfind("inotify wd:", 0) == 0) ++watches;
  return watches;
}

// A watch folder that is not recursive costs one watch, not one for each folder below
// it; a watch folder removed, recursive or not, is said as the deletion of itself.
TEST_P(DeviceCoveringFolders, AWatchFolderAloneCostsOneWatchAndEachIsDeletedWithItself) {
  Lab lab;
  const std::string top = GetParam().prepare(lab);
  ASSERT_FALSE(HasFailure());
  const std::string alone = top + "/alone", tree = top + "/tree";
  fs::create_directories(alone + "/a/b");
  fs::create_directories(tree + "/a");
  platform::fanotify::setWatchFolders({{alone, false}, {tree, true}});
  auto clone = cloneDevice(lab.base());
  ASSERT_TRUE(clone->readUntil([&](const auto&) {
    return platform::fanotify::coveredFolder(alone) && platform::fanotify::coveredFolder(tree + "/a");
  }));
  EXPECT_EQ(inotifyWatches(), 3u);  // alone; tree and tree/a
  inChild([&] {
    must(chmod(alone.c_str(), 0700) == 0);
    must(rmdir((alone + "/a/b").c_str()) == 0);
    must(rmdir((alone + "/a").c_str()) == 0);
    must(rmdir(alone.c_str()) == 0);
    must(rmdir((tree + "/a").c_str()) == 0);
    must(rmdir(tree.c_str()) == 0);
  });
  const std::vector<KernelRecordView> wanted{{FSE_STAT_CHANGED, 0, {alone}},
                                             {FSE_DELETE, 0, {alone}},
                                             {FSE_DELETE, 0, {tree + "/a"}},
                                             {FSE_DELETE, 0, {tree}}};
  EXPECT_TRUE(clone->readUntil([&](const auto& records) { return seenAll(records, wanted); }))
      << describe(clone->records());
  // Made again and named again by its client, it is watched again.
  fs::create_directory(alone);
  platform::fanotify::setWatchFolders({{alone, false}, {tree, true}});
  ASSERT_TRUE(clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(alone); }));
  inChild([&] { writeFileOrExit(alone + "/x", ""); });
  EXPECT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {alone + "/x"}})) << describe(clone->records());
  platform::fanotify::setWatchFolders({});
}

INSTANTIATE_TEST_SUITE_P(Each, DeviceCoveringFolders, testing::ValuesIn(kCoveredCases),
                         [](const testing::TestParamInfo<CoveredCase>& info) { return info.param.name; });

// A covered tree whose inotify queue overflows (its reader away) loses records: the
// clients watching there are told, and those watching other file systems are not.
TEST_F(DeviceFileSystems, AnOverflowOfTheCoverIsToldToItsWatchFoldersAlone) {
  Lab lab;
  std::string source = lab.dir("source"), point = lab.dir("fuse"), memory = lab.dir("memory");
  lab.fuse("bindfs", {"-f", source, point});
  lab.mount({"-t", "tmpfs", "tmpfs", memory});
  platform::fanotify::setWatchFolders({{point, true}, {memory, true}});
  auto clone = cloneDevice(lab.base());
  ASSERT_TRUE(clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(point); }));
  platform::fanotify::CloneReader reader(clone->fd());
  reader.takeLostFolders();  // what the start said, if anything
  // Two events a file (its creation and its close), queued while nobody reads.
  const int files = std::stoi(readFile("/proc/sys/fs/inotify/max_queued_events")) / 2 + 1000;
  inChild([&] {
    for (int i = 0; i < files; ++i) writeFileOrExit(point + "/f" + std::to_string(i), "");
  });
  std::vector<std::string> told;
  ASSERT_TRUE(clone->readUntil([&](const auto&) {
    auto more = reader.takeLostFolders();
    told.insert(told.end(), more.begin(), more.end());
    return !told.empty();
  }));
  EXPECT_EQ(told, std::vector<std::string>{point});
  platform::fanotify::setWatchFolders({});
}

// Past the bound on the folders covered one by one the rest are left out, and that is
// said once in the log.
TEST_F(DeviceFileSystems, FoldersPastTheCoverBoundAreLeftOutAndSaidOnce) {
  Lab lab;
  std::string source = lab.dir("source"), point = lab.dir("fuse");
  fs::create_directories(source + "/d/e");
  lab.fuse("bindfs", {"-f", source, point});
  platform::fanotify::setCoverWatchLimit(1);
  platform::fanotify::setWatchFolders({{point, true}});
  testing::internal::CaptureStderr();
  auto clone = cloneDevice(lab.base());
  const bool covered = clone->readUntil([&](const auto&) { return platform::fanotify::coveredFolder(point); });
  const std::string log = testing::internal::GetCapturedStderr();
  platform::fanotify::setCoverWatchLimit(0);
  ASSERT_TRUE(covered);
  EXPECT_EQ(countOf(log, "Not watched: folders past the first 1 of the folders covered one by one"), 1u) << log;
  // One inotify queue, in order: a creation in d, past the bound, would come before x's.
  inChild([&] {
    writeFileOrExit(point + "/d/y", "");
    writeFileOrExit(point + "/x", "");
  });
  ASSERT_TRUE(clone->readUntilSeen({FSE_CREATE_FILE, 0, {point + "/x"}})) << describe(clone->records());
  for (const auto& record : clone->records()) EXPECT_NE(record.paths.front(), point + "/d/y");
  platform::fanotify::setWatchFolders({});
}

// The daemon says it all: the file system it cannot watch, once; the client that
// watches a folder there (and mirvanectl watch on standard error); an unmount under
// a client's folder; and a file system mounted under it, whose first changes cannot
// be told, as records lost.
TEST_F(DeviceFileSystems, TheDaemonSaysWhatItCannotWatchAndTellsClientsOfWhatTheyMayHaveMissed) {
  Lab lab;
  std::string lower = lab.dir("lower"), upper = lab.dir("upper"), work = lab.dir("work"), overlay = lab.dir("overlay");
  lab.mount(
      {"-t", "overlay", "overlay", "-o", "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, overlay});
  // A FUSE server stopped before the daemon starts: its mount cannot be watched.
  std::string source = lab.dir("source"), merged = lab.dir("fuse");
  ChildProcess& server = lab.fuse("bindfs", {"-f", source, merged});
  server.signal(SIGSTOP);
  std::string watched = lab.dir("watched");
  MirvaneRoot root;
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("Watched folder by folder: the overlay file system at " + overlay + " "))
      << daemon.log();

  Session client(root);
  ASSERT_EQ(client.call(nlohmann::json::array({"registerClient:", "blind::" + merged}).dump()), "true");
  EXPECT_TRUE(daemon.waitForLog("Client blind watches " + merged + ", whose changes cannot be reported"))
      << daemon.log();
  ChildProcess::Options options;
  options.environment = root.environment();
  ChildProcess watch(MIRVANECTL_PATH, {"watch", "--name", "w", merged}, options);
  EXPECT_TRUE(waitFor([&] { return watch.standardError().find("cannot be reported") != std::string::npos; }, 30s))
      << watch.standardError();
  watch.signal(SIGINT);
  watch.wait();

  ASSERT_EQ(client.call(nlohmann::json::array({"registerClient:", "mine::" + watched}).dump()), "true");
  std::string inner = watched + "/inner";
  fs::create_directory(inner);
  lab.mount({"-t", "tmpfs", "tmpfs", inner});
  EXPECT_TRUE(daemon.waitForLog("Records were lost under " + watched + ":")) << daemon.log();
  nlohmann::json answer = nlohmann::json::parse(client.call(nlohmann::json::array({"getEventsList:", "mine"}).dump()));
  ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
  EXPECT_NE(answer["error"].get<std::string>().find("event records were dropped"), std::string::npos) << answer;
  EXPECT_NE(answer["error"].get<std::string>().find("rescan"), std::string::npos) << answer;

  lab.unmount(inner);
  EXPECT_TRUE(
      daemon.waitForLog("The tmpfs file system at " + inner + " was unmounted under the watch folder " + watched))
      << daemon.log();
  EXPECT_EQ(countOf(daemon.log(), "Watched folder by folder: the overlay file system"), 1u) << daemon.log();
  server.signal(SIGCONT);
}

}  // namespace

namespace {

// A user's right to list a watch folder is checked as that user, which opens it: on a
// FUSE file system whose server has stopped (perhaps the user's own, stopped on
// purpose), that open waits until the server answers. The asking client is refused
// within a bound, and no other client waits meanwhile.
TEST_F(DeviceFileSystems, AUsersFolderOnAStoppedFuseServerHoldsUpNoOtherClient) {
  constexpr uid_t kUser = 65534;
  Lab lab;
  std::string source = lab.dir("source"), point = lab.dir("fuse"), watched = lab.dir("watched");
  ChildProcess& server = lab.fuse("bindfs", {"-f", "-o", "allow_other", source, point});
  MirvaneRoot root;
  constexpr uid_t kOtherUser = 65533;
  writeFile(root / "etc/mirvane/mirvaned.conf",
            "allow-uid = " + std::to_string(kUser) + "\nallow-uid = " + std::to_string(kOtherUser) + "\n");
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session user(root, kUser), other(root);
  ASSERT_EQ(user.call(nlohmann::json::array({"registerClient:", "q::" + watched}).dump()), "true");
  server.signal(SIGSTOP);
  user.send(nlohmann::json::array({"updatePredicateWithPath:forEventQueue:recursive:", point, "q", "True"}).dump());
  user.send(nlohmann::json::array({"registerClient:", "stuck::" + point}).dump());
  EXPECT_EQ(other.call(nlohmann::json::array({"registerClient:", "mine::" + watched}).dump(), 30s), "true")
      << daemon.log();
  for (std::size_t call = 1; call <= 2; ++call) {
    const std::string answer = user.answer(call, 60s);
    EXPECT_NE(answer.find("does not answer"), std::string::npos) << answer << "\n" << daemon.log();
  }
  // Its checks still waiting on the server are its own: another user's are made.
  Session another(root, kOtherUser);
  EXPECT_EQ(another.call(nlohmann::json::array({"registerClient:", "mine::" + watched}).dump(), 30s), "true")
      << daemon.log();
  server.signal(SIGCONT);
}

}  // namespace
