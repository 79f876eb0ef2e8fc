// What every host of the extension shares besides the link: which paths lie in a
// watched folder, badge identifiers as emblem names, badge images as emblem files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "platform/FinderSync/FinderSyncHostSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Containment goes by path components, so "/A/Syncx" is outside "/A/Sync" although the string
// starts with it. The folder itself counts as inside, and trailing slashes on the folder make no
// difference. An empty folder contains nothing, while "/" contains "/anything" but not "relative".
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
  // One containing folder is enough, and it need not come first: "/B" fails and "/A/Sync" still
  // decides.
  EXPECT_TRUE(platform::isInsideAnyFolder({"/B", "/A/Sync"}, "/A/Sync/x"));
  EXPECT_FALSE(platform::isInsideAnyFolder({}, "/A/Sync/x"));
}

// An accepted identifier is lowercased behind a fixed prefix. Letters, digits, "_" and "-" pass. A
// slash, dot, space or non-ASCII byte gives no name at all rather than a cleaned-up one, so an
// identifier cannot turn into a path. The length limit sits between 64, accepted, and 65, refused.
TEST(FinderHostSupport, EmblemNamesOnlyFromPlainIdentifiers) {
  struct Case {
    std::string identifier;
    std::optional<std::string> name;
  } cases[] = {
      {"SYNCED", "mirvane-synced"},
      {"SYNCING", "mirvane-syncing"},
      {"ERROR", "mirvane-error"},
      {"Custom_2-b", "mirvane-custom_2-b"},
      {"", std::nullopt},
      {"../../evil", std::nullopt},
      {"a/b", std::nullopt},
      {"with space", std::nullopt},
      {"\xc3\x89TAT", std::nullopt},
      {std::string(64, 'A'), "mirvane-" + std::string(64, 'a')},
      {std::string(65, 'A'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::emblemNameForBadge(c.identifier), c.name) << c.identifier;
}

// Most significant byte first, as ICNS stores its lengths: 1000 becomes the bytes 00 00 03 e8.
std::string be32(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
// The stored length counts the 8 bytes of type and length as well as the data, so the 13-byte
// `small` below is stored with length 21.
std::string entry(const std::string& type, const std::string& data) { return type + be32(8 + data.size()) + data; }
std::string icns(const std::string& body) { return "icns" + be32(8 + body.size()) + body; }
// The PNG signature alone. The tests put plain text after it, so extraction must work without
// decoding an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

// Size decides between two PNGs: `small` has 13 bytes and `large` 22. A broken structure gives no
// image even when a complete PNG was already passed, as in the truncated header case, where three
// stray bytes follow a whole entry.
TEST(FinderHostSupport, LargestPngOfAnIcnsFile) {
  std::string small = kPng + "small", large = kPng + "the larger one";
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> png;
  } cases[] = {
      {"one PNG", icns(entry("ic07", small)), small},
      {"the largest of two", icns(entry("ic07", small) + entry("ic08", large)), large},
      {"a non-PNG entry skipped", icns(entry("is32", "rawpixels") + entry("ic07", small)), small},
      {"no PNG", icns(entry("is32", "rawpixels")), std::nullopt},
      {"no entries", icns(""), std::nullopt},
      {"not ICNS", "PNG" + small, std::nullopt},
      {"empty", "", std::nullopt},
      {"total longer than the file", "icns" + be32(1000) + entry("ic07", small), std::nullopt},
      {"total shorter than its header", "icns" + be32(4), std::nullopt},
      {"entry longer than the file", icns("ic07" + be32(500) + small), std::nullopt},
      {"entry length under 8", icns("ic07" + be32(3) + small), std::nullopt},
      {"truncated entry header", icns(entry("ic07", small) + "ic0"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::pngFromIcns(c.file), c.png) << c.what;
}

TEST(FinderHostSupport, BadgeImagesBecomeEmblemFiles) {
  testsupport::TempDir dir;
  std::string png = kPng + "pixels";
  testsupport::writeFile(dir / "synced.icns", icns(entry("ic07", png)));
  testsupport::writeFile(dir / "plain.png", png);
  testsupport::writeFile(dir / "junk.icns", "junk");
  EXPECT_EQ(platform::badgeImagePng(Value{{"path", (dir / "synced.icns").string()}, {"type", "icns"}}), png);
  EXPECT_EQ(platform::badgeImagePng(Value{{"path", (dir / "plain.png").string()}, {"type", "png"}}), png);
  // Junk content, a path with no file, a numeric path, a null value and a bare string must each
  // give no image. An exception would fail the test too.
  for (const Value& bad : {Value{{"path", (dir / "junk.icns").string()}}, Value{{"path", (dir / "none").string()}},
                           Value{{"path", 7}}, Value(), Value("x")})
    EXPECT_EQ(platform::badgeImagePng(bad), std::nullopt) << bad.dump();

  // Nothing has created this folder yet, so the first install has to make the whole path down to
  // the emblem.
  fs::path theme = dir / "icons/hicolor";
  using platform::EmblemInstall;
  ASSERT_EQ(platform::installEmblem(theme.string(), "mirvane-synced", png), EmblemInstall::Written);
  fs::path file = theme / "128x128/emblems/emblem-mirvane-synced.png";
  EXPECT_EQ(testsupport::readFile(file), png);
  // Mode 0644, so other users can read the emblem. The mask leaves set-id and sticky bits out of
  // the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The same content again leaves the file alone; new content replaces it.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_EQ(platform::installEmblem(theme.string(), "mirvane-synced", png), EmblemInstall::Unchanged);
  struct stat same {};
  ASSERT_EQ(stat(file.c_str(), &same), 0);
  // The same inode shows that no new file was put in place of the old one.
  EXPECT_EQ(same.st_ino, before.st_ino);
  ASSERT_EQ(platform::installEmblem(theme.string(), "mirvane-synced", png + "2"), EmblemInstall::Written);
  EXPECT_EQ(testsupport::readFile(file), png + "2");
  // Names that would leave the emblem folder, or that no identifier makes, are refused.
  for (const char* name : {"", "../x", "a/b", ".hidden", "Upper"})
    EXPECT_EQ(platform::installEmblem(theme.string(), name, png), EmblemInstall::Failed) << name;
  EXPECT_EQ(platform::installEmblem("", "mirvane-synced", png), EmblemInstall::Failed);
  // Counted over the whole icons tree after two writes and the refusals: one file means that no
  // temporary file stayed behind and that no refused name left anything here.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir / "icons"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FinderHostSupport, ExtensionBundleFromTheSettingOrTheInstalledApplication) {
  unsetenv(platform::kExtensionBundleVariable);
  EXPECT_EQ(platform::extensionBundlePath(), platform::kInstalledExtensionBundle);
  setenv(platform::kExtensionBundleVariable, "", 1);
  EXPECT_EQ(platform::extensionBundlePath(), platform::kInstalledExtensionBundle);
  // A non-empty setting comes back exactly as given; unset and empty both fall back to the
  // installed bundle.
  setenv(platform::kExtensionBundleVariable, "/x/E.appex", 1);
  EXPECT_EQ(platform::extensionBundlePath(), "/x/E.appex");
  // The environment belongs to the whole process, so a value left here would reach tests that run
  // later.
  unsetenv(platform::kExtensionBundleVariable);
}

}  // namespace
