// What the sync application takes from outside as text: its settings file, and the
// paths that callers name, each made absolute and normal before it is judged.
#include <gtest/gtest.h>

#include "SettingsFile.h"

using mirvanesync::normalisedPath;
using mirvanesync::parseSettingsFile;

namespace {

TEST(SyncSettings, PathsAreMadeAbsoluteAndNormalByTheirTextAlone) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> normal;  // nullopt: refused
  };
  // "../v/./Sync" against "/home/u" drops "u" for the "..", skips the ".", and gives
  // "/home/v/Sync". A ".." at the root stays at the root, and an empty path is refused even with a
  // base.
  const Case cases[] = {
      {"/home/u/Sync", "", "/home/u/Sync"},
      {"/home/u/Sync/", "", "/home/u/Sync"},
      {"//home//u/./Sync/.", "", "/home/u/Sync"},
      {"/home/u/Sync/../../../../etc/passwd", "", "/etc/passwd"},
      {"/..", "", "/"},
      {"/", "", "/"},
      {"Sync/a", "/home/u", "/home/u/Sync/a"},
      {"../v/./Sync", "/home/u", "/home/v/Sync"},
      {"Sync", "", std::nullopt},
      {"", "/home/u", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(normalisedPath(c.path, c.base, &reason), c.normal) << c.path << " against " << c.base;
    // A reason is given exactly when the path is refused; the string is new for each case, so no
    // earlier text can satisfy this.
    EXPECT_EQ(reason.empty(), c.normal.has_value()) << c.path;
  }
  std::string reason;
  // The explicit length keeps the NUL inside the view: 10 bytes before it, itself, and 2 after
  // make 13.
  EXPECT_EQ(normalisedPath(std::string_view("/home/u/Sy\0nc", 13), "", &reason), std::nullopt);
  EXPECT_EQ(reason, "the path holds a NUL byte");
  EXPECT_EQ(normalisedPath("Sync", "", &reason), std::nullopt);
  EXPECT_EQ(reason, "the path is not absolute");
}

TEST(SyncSettings, TheSettingsFileGivesFoldersAndTheLastMirrorOrNamesTheBadLine) {
  std::string problem;
  // Blanks and the carriage return around keys and values go, the space inside "/m 2" stays, and
  // only the first "=" splits a line.
  auto contents = parseSettingsFile(
      "# synced\n\n  folder = /home/u/Sync \r\nfolder=rel/x\n\tmirror = /m1\nmirror = /m 2\nfolder = /a=b", &problem);
  ASSERT_TRUE(contents) << problem;
  EXPECT_EQ(contents->folders, (std::vector<std::string>{"/home/u/Sync", "rel/x", "/a=b"}));
  EXPECT_EQ(contents->mirror, "/m 2");

  // A valid first line precedes an unknown key, an empty value, a missing "=" and an empty key, so
  // the number reported must be 2.
  for (const char* bad :
       {"folder = /a\nwhat = ever\n", "folder = /a\nfolder =\n", "folder = /a\n/no/key\n", "folder = /a\n = /x\n"}) {
    problem.clear();
    EXPECT_FALSE(parseSettingsFile(bad, &problem)) << bad;
    EXPECT_EQ(problem, "line 2: expected \"folder = DIR\" or \"mirror = DIR\"") << bad;
  }
  EXPECT_TRUE(parseSettingsFile("", &problem));
}

}  // namespace
