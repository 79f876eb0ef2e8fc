// The folder cover on a folder of the test's own, driven one step at a time as the
// device's reader drives it: inotify's queue read when the test says, the walkers'
// reports taken up when it says. (It watches any file system; the device uses it
// where the whole-file-system mark is refused.)
#include "platform/linux/fanotify/FolderCover.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KernelRecords.h"
#include "TestSupport.h"
#include "platform/fsevents/KernelRecord.h"

using namespace std::chrono_literals;
using testsupport::KernelRecordView;

namespace {

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd one{fd, POLLIN, 0};
  return poll(&one, 1, static_cast<int>(timeout.count())) > 0;
}

class Driven {
 public:
  Driven() : cover_(everyType()) {}

  platform::fanotify::FolderCover& cover() { return cover_; }
  const std::vector<KernelRecordView>& records() const { return records_; }

  // Waits for a walker's report (a generous bound: the machine may be loaded).
  bool reported() { return readable(cover_.wakeDescriptor(), 30s); }

  // Waits for inotify to have something, then reads all it has.
  bool readQueued() {
    if (!readable(cover_.descriptor(), 30s)) return false;
    while (readable(cover_.descriptor(), 0ms))
      cover_.readEvents([&](std::string_view bytes) {
        auto records = testsupport::readKernelRecords(bytes);
        ASSERT_TRUE(records);
        records_.insert(records_.end(), records->begin(), records->end());
      });
    return true;
  }

 private:
  static std::array<bool, 9> everyType() {
    std::array<bool, 9> all;
    all.fill(true);
    return all;
  }

  platform::fanotify::FolderCover cover_;
  std::vector<KernelRecordView> records_;
};

// Folders made and removed at once, each between its watch and the moment the reader
// takes the walker's report up, leave no watch counted against the bound: a folder
// made after them is still covered.
TEST(FolderCover, FoldersRemovedBeforeTheirWatchesAreTakenUpLeaveTheBoundWhole) {
  testsupport::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  platform::fanotify::setCoverWatchLimit(2);  // the root and one folder more
  Driven driven;
  driven.cover().cover({root});
  ASSERT_TRUE(driven.reported());
  driven.cover().collect();
  ASSERT_TRUE(driven.cover().covered(root));
  for (int i = 0; i < 3; ++i) {
    const std::string folder = root + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(driven.readQueued());  // its creation: the walker watches it
    ASSERT_TRUE(driven.reported());    // and says so, not taken up yet
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_TRUE(driven.readQueued());  // its deletion, and the end of its watch
    driven.cover().collect();
  }
  const std::string last = root + "/e";
  ASSERT_EQ(mkdir(last.c_str(), 0755), 0);
  ASSERT_TRUE(driven.readQueued());
  ASSERT_TRUE(driven.reported());
  driven.cover().collect();
  testsupport::writeFile(last + "/x", "");
  EXPECT_TRUE(driven.readQueued());
  const KernelRecordView made{FSE_CREATE_FILE, 0, {last + "/x"}};
  EXPECT_NE(std::find(driven.records().begin(), driven.records().end(), made), driven.records().end());
  platform::fanotify::setCoverWatchLimit(0);
}

}  // namespace
