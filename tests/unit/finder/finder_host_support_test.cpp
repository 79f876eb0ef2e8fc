// What every host of the extension shares besides the link: which paths lie in a
// watched folder, the badge bound, where the extension's bundle is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "TestSupport.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"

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

}  // namespace
