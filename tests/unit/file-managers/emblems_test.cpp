// The file managers' emblems: badge identifiers as emblem names, badge images
// (only regular files of bounded size) as emblem files in a private folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Emblems.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

TEST(Emblems, EmblemNamesOnlyFromPlainIdentifiers) {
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
  for (const auto& c : cases) EXPECT_EQ(filemanagers::emblemNameForBadge(c.identifier), c.name) << c.identifier;
}

std::string be32(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
std::string entry(const std::string& type, const std::string& data) { return type + be32(8 + data.size()) + data; }
std::string icns(const std::string& body) { return "icns" + be32(8 + body.size()) + body; }
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

TEST(Emblems, LargestPngOfAnIcnsFile) {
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
  for (const auto& c : cases) EXPECT_EQ(filemanagers::pngFromIcns(c.file), c.png) << c.what;
}

// A PNG as far as its header chunk: square or not, and a tag that tells images apart.
std::string sizedPng(std::uint32_t width, std::uint32_t height, const std::string& tag) {
  return kPng + be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5) + tag;
}

// Each image goes to the theme's folder of its own size, so that GTK shows the one
// drawn for the size it asks.
TEST(Emblems, EmblemImagesBySize) {
  using Images = filemanagers::EmblemImages;
  const std::string p16 = sizedPng(16, 16, "16"), p32 = sizedPng(32, 32, "32"), p32x2 = sizedPng(32, 32, "16@2x"),
                    p20 = sizedPng(20, 20, "odd"), wide = sizedPng(64, 32, "wider than high");
  struct Case {
    const char* what;
    std::string file;
    std::optional<Images> images;
  } cases[] = {
      {"each at its size", icns(entry("icp4", p16) + entry("icp5", p32)), Images{{16, p16}, {32, p32}}},
      {"a plain entry over a high-resolution one before it", icns(entry("ic11", p32x2) + entry("icp5", p32)),
       Images{{32, p32}}},
      {"a plain entry over a high-resolution one after it", icns(entry("icp5", p32) + entry("ic11", p32x2)),
       Images{{32, p32}}},
      {"a high-resolution entry alone at its size", icns(entry("icp4", p16) + entry("ic11", p32x2)),
       Images{{16, p16}, {32, p32x2}}},
      {"the first of two plain entries", icns(entry("icp5", p32) + entry("icp5", p32 + "x")), Images{{32, p32}}},
      {"no size the theme has: the largest at 128", icns(entry("icp4", p20) + entry("ic07", wide)),
       Images{{128, wide}}},
      {"a PNG that ends inside its header", icns(entry("icp4", p16.substr(0, 20))), Images{{128, p16.substr(0, 20)}}},
      {"a non-PNG entry skipped", icns(entry("is32", "rawpixels") + entry("icp4", p16)), Images{{16, p16}}},
      {"a plain PNG file at its size", p16, Images{{16, p16}}},
      {"a plain PNG file of no theme size at 128", p20, Images{{128, p20}}},
      {"no PNG", icns(entry("is32", "rawpixels")), std::nullopt},
      {"a broken ICNS file", icns("ic07" + be32(500) + p16), std::nullopt},
      {"neither", "junk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(filemanagers::emblemImages(c.file), c.images) << c.what;
}

// The bundle's own badge images: an emblem at every size they are drawn at.
TEST(Emblems, TheBundlesBadgeImagesGiveEverySize) {
  for (const char* name : {"synced", "syncing", "error"}) {
    auto path = fs::path(FINDER_INTEGRATION_BUNDLE) / "Contents/Resources" / (std::string(name) + ".icns");
    auto images = filemanagers::badgeImageEmblems(Value{{"path", path.string()}, {"type", "icns"}});
    ASSERT_TRUE(images) << path;
    std::vector<unsigned> sizes;
    for (const auto& [size, png] : *images) sizes.push_back(size);
    EXPECT_EQ(sizes, (std::vector<unsigned>{16, 32, 64, 128, 256})) << name;
  }
}

TEST(Emblems, EmblemsAtEachSizeReplaceEarlierOnes) {
  testsupport::TempDir dir;
  using filemanagers::EmblemInstall;
  const std::string folder = (dir / "emblems").string();
  auto file = [&](unsigned size) {
    return dir / fmt::format("emblems/hicolor/{0}x{0}/emblems/emblem-mirvane-synced.png", size);
  };
  const std::string p16 = sizedPng(16, 16, "a"), p32 = sizedPng(32, 32, "a");
  ASSERT_EQ(filemanagers::installEmblems(folder, "mirvane-synced", {{16, p16}, {32, p32}}), EmblemInstall::Written);
  EXPECT_EQ(testsupport::readFile(file(16)), p16);
  EXPECT_EQ(testsupport::readFile(file(32)), p32);
  EXPECT_EQ(filemanagers::installEmblems(folder, "mirvane-synced", {{16, p16}, {32, p32}}), EmblemInstall::Unchanged);
  // A later image without a 32 px one: the old 32 px file would still be shown.
  EXPECT_EQ(filemanagers::installEmblems(folder, "mirvane-synced", {{16, p16}}), EmblemInstall::Written);
  EXPECT_FALSE(fs::exists(file(32)));
  EXPECT_EQ(filemanagers::installEmblems(folder, "mirvane-synced", {{16, p16}}), EmblemInstall::Unchanged);
  // A size the theme has no folder for, or a name no identifier makes, writes nothing.
  for (const auto& [name, images] : std::vector<std::pair<std::string, filemanagers::EmblemImages>>{
           {"mirvane-synced", {{16, p16 + "new"}, {17, p16}}}, {"../x", {{16, p16}}}, {"mirvane-synced", {}}}) {
    EXPECT_EQ(filemanagers::installEmblems(folder, name, images), EmblemInstall::Failed) << name;
  }
  EXPECT_EQ(testsupport::readFile(file(16)), p16);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "emblems"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Emblems, BadgeImagesBecomeEmblemFiles) {
  testsupport::TempDir dir;
  std::string png = kPng + "pixels";
  testsupport::writeFile(dir / "synced.icns", icns(entry("ic07", png)));
  testsupport::writeFile(dir / "plain.png", png);
  testsupport::writeFile(dir / "junk.icns", "junk");
  EXPECT_EQ(filemanagers::badgeImagePng(Value{{"path", (dir / "synced.icns").string()}, {"type", "icns"}}), png);
  EXPECT_EQ(filemanagers::badgeImagePng(Value{{"path", (dir / "plain.png").string()}, {"type", "png"}}), png);
  for (const Value& bad : {Value{{"path", (dir / "junk.icns").string()}}, Value{{"path", (dir / "none").string()}},
                           Value{{"path", 7}}, Value(), Value("x")})
    EXPECT_EQ(filemanagers::badgeImagePng(bad), std::nullopt) << bad.dump();

  fs::path folder = dir / "emblems";
  fs::create_directory(folder);
  using filemanagers::EmblemInstall;
  ASSERT_EQ(filemanagers::installEmblem(folder.string(), "mirvane-synced", png), EmblemInstall::Written);
  fs::path file = folder / "hicolor/128x128/emblems/emblem-mirvane-synced.png";
  EXPECT_EQ(testsupport::readFile(file), png);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The same content again leaves the file alone; new content replaces it.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_EQ(filemanagers::installEmblem(folder.string(), "mirvane-synced", png), EmblemInstall::Unchanged);
  struct stat same {};
  ASSERT_EQ(stat(file.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  ASSERT_EQ(filemanagers::installEmblem(folder.string(), "mirvane-synced", png + "2"), EmblemInstall::Written);
  EXPECT_EQ(testsupport::readFile(file), png + "2");
  // Names that would leave the emblem folder, or that no identifier makes, are refused.
  for (const char* name : {"", "../x", "a/b", ".hidden", "Upper"})
    EXPECT_EQ(filemanagers::installEmblem(folder.string(), name, png), EmblemInstall::Failed) << name;
  EXPECT_EQ(filemanagers::installEmblem("", "mirvane-synced", png), EmblemInstall::Failed);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir / "emblems"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

// An image path is the extension's word: whatever it names is refused at once
// unless it is a regular file of at most 4 MiB, and a link is never followed.
TEST(Emblems, BadgeImagesAreOnlyRegularFilesOfBoundedSize) {
  testsupport::TempDir dir;
  std::string png = kPng + "pixels";
  testsupport::writeFile(dir / "good.png", png);
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink(dir / "good.png", dir / "link.png");
  fs::create_directory(dir / "folder.png");
  testsupport::writeFile(dir / "big.png", png + std::string(4 * 1024 * 1024, 'x'));
  testsupport::writeFile(dir / "at-bound.png", png + std::string(4 * 1024 * 1024 - png.size(), 'x'));
  struct Case {
    fs::path path;
    bool read;
  } cases[] = {
      {dir / "good.png", true},    {dir / "at-bound.png", true}, {dir / "fifo.png", false}, {dir / "link.png", false},
      {dir / "folder.png", false}, {dir / "big.png", false},     {"/dev/zero", false},
  };
  for (const auto& c : cases) {
    // A FIFO's reader would wait for a writer for ever: the call runs aside, and
    // a writer is offered if it has not returned in time, so that the test ends.
    auto result = std::async(std::launch::async, [&] {
      return filemanagers::badgeImagePng(Value{{"path", c.path.string()}});
    });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << " made the reader wait";
      int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(result.get().has_value(), c.read) << c.path;
  }
}

TEST(Emblems, PrivateEmblemFolderLeavesTheHomeAlone) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  std::string first = filemanagers::makePrivateEmblemFolder(), second = filemanagers::makePrivateEmblemFolder();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), dir / "runtime");
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
  // Without a runtime folder of the user's own: the temporary folder, still not the home.
  unsetenv("XDG_RUNTIME_DIR");
  std::string fallback = filemanagers::makePrivateEmblemFolder();
  ASSERT_FALSE(fallback.empty());
  EXPECT_FALSE(fallback.starts_with((dir / "home").string()));
  fs::remove_all(fallback);
  EXPECT_TRUE(fs::is_empty(dir / "home"));
  unsetenv("HOME");
}

}  // namespace
