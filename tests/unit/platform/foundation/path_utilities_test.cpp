// Path components as the platform removes them: the launcher finds its application
// bundle four removals above its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/Foundation/NSPathUtilities.h"

using platform::stringByDeletingLastPathComponent;

// Trailing separators go before the component does, so "/tmp/lock/" gives "/tmp", and doubled ones
// collapse. A bare name has no parent and gives the empty string, while the root stays the root.
TEST(PathComponents, LastComponentGoesWithItsSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/scratch.tiff", "/tmp"},
      {"/tmp/lock/", "/tmp"},
      {"/tmp/", "/"},
      {"/tmp", "/"},
      {"/", "/"},
      {"", ""},
      {"scratch.tiff", ""},
      {"a/b", "a"},
      {"//tmp//x//", "/tmp"},
      {"///", "/"},
      {"/X/Sync.app/a/b/c/Launcher.app", "/X/Sync.app/a/b/c"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(stringByDeletingLastPathComponent(path), expected) << path;
}

TEST(PathComponents, FourRemovalsBelowTheRootEndAtTheRoot) {
  for (std::string path : {"/L.app", "/a/L.app", "/a/b/L.app", "/a/b/c/L.app"}) {
    // The root maps to itself, so surplus removals change nothing: "/a/L.app" becomes "/a", then
    // "/" three times.
    for (int i = 0; i < 4; ++i) path = stringByDeletingLastPathComponent(path);
    EXPECT_EQ(path, "/");
  }
}
