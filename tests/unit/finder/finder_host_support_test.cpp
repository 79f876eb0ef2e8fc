// What every host of the extension shares besides the link: which paths lie in a
// watched folder, the badge bound, where the extension's bundle is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/linux/remote/RemoteServiceFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

TEST(FinderHostSupport, InsideFolderByWholeComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  } cases[] = {
      {"/A/Sync", "/A/Sync", true},
      {"/A/Sync", "/A/Sync/x", true},
      {"/A/Sync/", "/A/Sync/x/y", true},
      {"/A/Sync//", "/A/Sync", true},
      {"/A/Sync", "/A/Sync Old/x", false},  // a sibling whose name extends the folder's
      {"/A/Sync", "/A/Syncx", false},
      {"/A/Sync", "/a/sync/x", false},  // case counts
      {"/A/Sync", "/A", false},
      {"/A/Sync", "", false},
      {"", "/A/Sync", false},
      {"/", "/anything", true},
      {"/", "relative", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::isInsideFolder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
  EXPECT_TRUE(platform::isInsideAnyFolder({"/B", "/A/Sync"}, "/A/Sync/x"));
  EXPECT_FALSE(platform::isInsideAnyFolder({}, "/A/Sync/x"));
}

TEST(FinderHostSupport, BadgeRecencyKeepsThePathsSetLast) {
  platform::BadgeRecency recency(3);
  std::map<std::string, Value> badges;
  EXPECT_EQ(recency.set(badges, "/a", "SYNCED"), std::nullopt);
  EXPECT_EQ(recency.set(badges, "/b", "SYNCED"), std::nullopt);
  EXPECT_EQ(recency.set(badges, "/c", "SYNCED"), std::nullopt);
  // Setting /a again makes it the newest: /b is the oldest now.
  EXPECT_EQ(recency.set(badges, "/a", "ERROR"), std::nullopt);
  EXPECT_EQ(recency.set(badges, "/d", "SYNCED"), "/b");
  EXPECT_EQ(badges, (std::map<std::string, Value>{{"/a", "ERROR"}, {"/c", "SYNCED"}, {"/d", "SYNCED"}}));
  recency.erase(badges, "/c");
  EXPECT_EQ(recency.set(badges, "/e", Value()), std::nullopt);  // the room /c left
  EXPECT_EQ(recency.set(badges, "/f", "SYNCED"), "/a");
  EXPECT_EQ(badges.size(), 3u);
  EXPECT_EQ(recency.size(), 3u);
  badges.clear();
  recency.clear();
  EXPECT_EQ(recency.set(badges, "/g", "SYNCED"), std::nullopt);
  EXPECT_EQ(recency.size(), 1u);
}

TEST(FinderHostSupport, ExtensionBundleFromTheSettingOrTheInstalledApplication) {
  unsetenv(platform::kExtensionBundleVariable);
  EXPECT_EQ(platform::extensionBundlePath(), platform::kInstalledExtensionBundle);
  setenv(platform::kExtensionBundleVariable, "", 1);
  EXPECT_EQ(platform::extensionBundlePath(), platform::kInstalledExtensionBundle);
  setenv(platform::kExtensionBundleVariable, "/x/E.appex", 1);
  EXPECT_EQ(platform::extensionBundlePath(), "/x/E.appex");
  unsetenv(platform::kExtensionBundleVariable);
}

TEST(FinderHostSupport, ANewRegistrationIsSeenOnceAndAChangedModeIsNone) {
  // A service sets its socket's mode just after binding it; a look between the two
  // must not take the second for a new registration. A restart is one, even when
  // the new socket gets the old one's inode.
  testsupport::TempDir root;
  setenv("MIRVANE_ROOT", root.path().c_str(), 1);
  std::string error;
  auto folder = platform::remote::prepareServiceFolder(getuid(), error);
  ASSERT_TRUE(folder) << error;
  const std::string name = "com.example.watched";
  platform::remote::Claim claim;
  ASSERT_EQ(platform::remote::claimName(*folder, name, claim, error), platform::remote::ClaimResult::Claimed) << error;
  struct statx st {};
  ASSERT_EQ(statx(AT_FDCWD, claim.socketPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st), 0);

  std::atomic<int> seen{0};
  {
    platform::ServiceRegistrationWatch watch(name, [&] { ++seen; });
    if ((st.stx_mask & STATX_BTIME) != 0) {
      for (mode_t mode : {0600, 0666, 0644, 0666}) {
        ASSERT_EQ(chmod(claim.socketPath.c_str(), mode), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      EXPECT_EQ(seen.load(), 0) << "a changed mode is no new registration";
    }
    platform::remote::releaseClaim(claim);
    platform::remote::Claim again;
    ASSERT_EQ(platform::remote::claimName(*folder, name, again, error), platform::remote::ClaimResult::Claimed)
        << error;
    EXPECT_TRUE(testsupport::waitFor([&] { return seen.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.load(), 1) << "one registration, seen once";
    platform::remote::releaseClaim(again);
  }
  unsetenv("MIRVANE_ROOT");
}

// The watched folder itself goes (a cleaner of /tmp, a user's rm -r) and is made
// again by the next registration: the watch follows it to the new folder.
TEST(FinderHostSupport, ARegistrationInAServiceFolderMadeAgainIsSeen) {
  testsupport::TempDir root;
  setenv("MIRVANE_ROOT", root.path().c_str(), 1);
  std::string error;
  auto folder = platform::remote::prepareServiceFolder(getuid(), error);
  ASSERT_TRUE(folder) << error;
  const std::string name = "com.example.watched";
  std::atomic<int> seen{0};
  {
    platform::ServiceRegistrationWatch watch(name, [&] { ++seen; });
    std::filesystem::remove_all(*folder);
    auto again = platform::remote::prepareServiceFolder(getuid(), error);
    ASSERT_EQ(again, folder) << error;
    platform::remote::Claim claim;
    ASSERT_EQ(platform::remote::claimName(*again, name, claim, error), platform::remote::ClaimResult::Claimed) << error;
    EXPECT_TRUE(testsupport::waitFor([&] { return seen.load() == 1; }, std::chrono::seconds(30)));
    platform::remote::releaseClaim(claim);
  }
  EXPECT_EQ(seen.load(), 1);
  unsetenv("MIRVANE_ROOT");
}

}  // namespace
