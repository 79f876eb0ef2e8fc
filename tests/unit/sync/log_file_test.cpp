// The sync application's log file: every line of the system log lands in it besides
// standard error, it stays within its bound by one rotation, and it never writes
// through a link put at its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "LogFile.h"
#include "TestSupport.h"
#include "platform/Foundation/NSLog.h"

namespace fs = std::filesystem;
using mirvanesync::LogFile;
using testsupport::countOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

TEST(LogFile, TheSystemLogsLinesLandInTheFolderItMakesForTheUserAlone) {
  TempDir dir;
  const fs::path folder = dir / "state/mirvane";
  LogFile log(folder.string());
  ASSERT_TRUE(log.valid()) << log.problem();
  // NSLog is given no log object, so the target set here is shared state; it is cleared below
  // while `log` still lives, and the third line shows that nothing lands in the file after that.
  LogFile::logTo(&log);
  NSLog("first line {}", 1);
  NSLog("second line");
  LogFile::logTo(nullptr);
  NSLog("not in the file");
  const std::string text = readFile(folder / "mirvane-sync.log");
  // The newline in the text sought shows that the line was ended, and the count of one that it was
  // not written twice.
  EXPECT_EQ(countOf(text, "first line 1\n"), 1u) << text;
  EXPECT_EQ(countOf(text, "second line\n"), 1u) << text;
  EXPECT_EQ(countOf(text, "not in the file"), 0u) << text;
  // The mask drops the set-id and sticky bits, so only the 0700 part is compared.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "mirvane-sync.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogFile, PastItsBoundTheFileIsRotatedOnceAndTheOldestLinesGo) {
  TempDir dir;
  constexpr std::size_t kBound = 1000;
  LogFile log(dir.path().string(), kBound);
  ASSERT_TRUE(log.valid()) << log.problem();
  const fs::path file = dir / "mirvane-sync.log", older = dir / "mirvane-sync.log.1";
  // Lines of 100 bytes: ten fill a file, the eleventh begins the next.
  auto line = [](int n) { return fmt::format("{:099}\n", n); };
  for (int n = 0; n < 25; ++n) log.write(line(n));
  EXPECT_LE(fs::file_size(file), kBound);
  EXPECT_LE(fs::file_size(older), kBound);
  const std::string current = readFile(file), before = readFile(older);
  EXPECT_EQ(countOf(current, line(24)), 1u);
  EXPECT_EQ(countOf(before, line(19)), 1u);
  EXPECT_EQ(countOf(before + current, line(9)), 0u) << "the first rotation's file is gone";
}

TEST(LogFile, ALinkOrAFolderAtItsNameIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    // Puts the obstacle at the log's name before the log is opened; `elsewhere` is the file a link
    // leads to.
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    writeFile(elsewhere, "kept\n");
    c.plant(dir / "mirvane-sync.log", elsewhere);
    LogFile log(dir.path().string());
    EXPECT_FALSE(log.valid());
    EXPECT_NE(log.problem().find((dir / "mirvane-sync.log").string()), std::string::npos) << log.problem();
    // Writing to a refused log must do no harm: through a followed link, this line would end up in
    // `elsewhere`.
    log.write("a line\n");
    EXPECT_EQ(readFile(elsewhere), "kept\n");
  }
}

}  // namespace
