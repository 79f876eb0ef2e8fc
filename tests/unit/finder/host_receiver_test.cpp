// The receiving side of an extension host, driven by the extension's calls as they
// arrive: the lengths it takes, the bytes it keeps of one extension, which it drops
// first, and that each bound is logged once for a run of the extension.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "TestSupport.h"
#include "platform/FinderSyncHost/ExtensionProcess.h"
#include "platform/FinderSyncHost/HostReceiver.h"
#include "platform/Foundation/NSURL.h"

namespace {

using platform::HostReceiver;
using platform::NSException;
using platform::Value;

Value url(const std::string& path) { return platform::NSURL::fileURLWithPath(path, false).value(); }

// A path of exactly `bytes` bytes below /s, ending in `tag`.
std::string pathOf(std::size_t bytes, const std::string& tag = "") {
  std::string path = "/s/" + tag;
  path.insert(3, bytes - path.size(), 'p');
  return path;
}

class Receiver : public ::testing::Test {
 protected:
  Value call(const std::string& selector, std::vector<Value> arguments) {
    return receiver.performSelector(selector, arguments);
  }
  Value setBadge(const std::string& path, Value identifier = "SYNCED") {
    return call("setBadgeIdentifier:forURL:", {std::move(identifier), url(path)});
  }

  testsupport::TempDir dir;
  testsupport::StandardErrorCapture log{dir / "host.log"};
  platform::ExtensionProcess process;  // never started: the test makes the extension's calls
  HostReceiver receiver{"/x/E.appex", 10, process};
};

TEST_F(Receiver, StringsPastTheirBoundsAreRefusedWithOneLine) {
  const std::string mebibyte(1 << 20, 'm');
  const Value image{{"name", "synced"}, {"path", "/b/synced.icns"}, {"type", "icns"}};
  auto imageWith = [&](const char* key, const std::string& text) {
    Value changed = image;
    changed[key] = text;
    return changed;
  };
  struct Case {
    const char* name;
    const char* selector;
    std::vector<Value> arguments;
    bool refused;
  } cases[] = {
      {"a path of 4096 bytes", "setBadgeIdentifier:forURL:", {"SYNCED", url(pathOf(4096))}, false},
      {"a path of 4097 bytes", "setBadgeIdentifier:forURL:", {"SYNCED", url(pathOf(4097))}, true},
      {"a path of 1 MiB", "setBadgeIdentifier:forURL:", {"SYNCED", url("/s/" + mebibyte)}, true},
      {"an identifier of 256 bytes", "setBadgeIdentifier:forURL:", {std::string(256, 'I'), url("/s/i")}, false},
      {"an identifier of 257 bytes", "setBadgeIdentifier:forURL:", {std::string(257, 'I'), url("/s/j")}, true},
      {"a badge label of 1 MiB", "setBadgeImage:label:forBadgeIdentifier:", {image, mebibyte, "SYNCED"}, true},
      {"an image's identifier of 257 bytes",
       "setBadgeImage:label:forBadgeIdentifier:",
       {image, "Synced", std::string(257, 'I')},
       true},
      {"an image's path of 1 MiB",
       "setBadgeImage:label:forBadgeIdentifier:",
       {imageWith("path", "/" + mebibyte), "Synced", "SYNCED"},
       true},
      {"an image's type of 257 bytes",
       "setBadgeImage:label:forBadgeIdentifier:",
       {imageWith("type", std::string(257, 't')), "Synced", "SYNCED"},
       true},
      {"a folder of 1 MiB", "setDirectoryURLs:", {Value::array({url("/s"), url("/" + mebibyte)})}, true},
      {"labels, identifiers and paths within the bounds",
       "setBadgeImage:label:forBadgeIdentifier:",
       {imageWith("path", pathOf(4096)), std::string(256, 'L'), std::string(256, 'I')},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused)
      EXPECT_THROW(call(c.selector, c.arguments), NSException);
    else
      EXPECT_NO_THROW(call(c.selector, c.arguments));
  }
  auto state = receiver.state();
  EXPECT_EQ(state.badges.size(), 2u);  // the 4096-byte path and the 256-byte identifier
  EXPECT_TRUE(state.badges.contains(pathOf(4096)));
  EXPECT_TRUE(state.watchedFolders.empty());
  EXPECT_EQ(state.badgeImages.size(), 1u);
  EXPECT_EQ(log.lines("longer than the"), 1u) << log.text();
  // What is kept is what was taken, not what was sent.
  EXPECT_LT(receiver.heldBytes(), 3 * 4096u + 3 * platform::kHeldEntryBytes + 1024);
}

TEST_F(Receiver, AnImageKeepsOnlyWhatAnImageHolds) {
  Value image{{"name", "synced"}, {"path", "/b/synced.icns"}, {"type", "icns"}, {"junk", std::string(1 << 20, 'j')}};
  call("setBadgeImage:label:forBadgeIdentifier:", {image, "Synced", "SYNCED"});
  image.erase("junk");
  EXPECT_EQ(receiver.state().badgeImages.at("SYNCED").image, image);
  EXPECT_LT(receiver.heldBytes(), 4096u);
  EXPECT_THROW(call("setBadgeImage:label:forBadgeIdentifier:", {Value{{"path", 7}}, "Synced", "SYNCED"}), NSException);
}

TEST_F(Receiver, KeepsAtMostItsBytesDroppingTheBadgesSetLongestAgoFirst) {
  // Everything but badges at its largest: as many folders and images as a host
  // takes, on the longest paths and labels.
  Value folders = Value::array();
  for (std::size_t i = 0; i < platform::kMaxWatchedFolders; ++i)
    folders.push_back(url(pathOf(4096, fmt::format("{}", i))));
  call("setDirectoryURLs:", {folders});
  for (std::size_t i = 0; i < platform::kMaxBadgeImages; ++i)
    call("setBadgeImage:label:forBadgeIdentifier:",
         {Value{{"name", std::string(256, 'n')}, {"path", pathOf(4096)}, {"type", std::string(256, 't')}},
          std::string(256, 'L'), fmt::format("{:0>256}", i)});
  const std::size_t others = receiver.heldBytes();
  ASSERT_LT(others, platform::kMaxHeldBytes);

  // Badges on 4,000-byte paths, twice as many bytes as the bound allows beside them.
  auto flooded = [](std::size_t i) { return pathOf(4000, fmt::format("{:06}", i)); };
  const std::size_t total = 2 * (platform::kMaxHeldBytes - others) / 8000;
  for (std::size_t i = 0; i < total; ++i) ASSERT_NO_THROW(setBadge(flooded(i))) << i;
  EXPECT_LE(receiver.heldBytes(), platform::kMaxHeldBytes);
  EXPECT_GT(receiver.heldBytes(), platform::kMaxHeldBytes - 10000);  // the room is used
  auto state = receiver.state();
  EXPECT_EQ(state.watchedFolders.size(), platform::kMaxWatchedFolders);
  EXPECT_EQ(state.badgeImages.size(), platform::kMaxBadgeImages);
  // The badges kept are the newest ones, all of them.
  const std::size_t kept = state.badges.size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, total);
  for (std::size_t i = total - kept; i < total; ++i) EXPECT_TRUE(state.badges.contains(flooded(i))) << i;
  EXPECT_EQ(log.lines("the badges set longest ago are dropped"), 1u) << log.text();

  // A badge set again is the newest and counted once; the next to go is the oldest other.
  const std::size_t held = receiver.heldBytes();
  const std::size_t oldest = total - kept;
  setBadge(flooded(oldest), "SYNCED");
  EXPECT_EQ(receiver.heldBytes(), held);
  setBadge(flooded(total));
  state = receiver.state();
  EXPECT_TRUE(state.badges.contains(flooded(oldest)));
  EXPECT_FALSE(state.badges.contains(flooded(oldest + 1)));

  // Fewer folders free their bytes, and an ordinary badge is kept as before.
  call("setDirectoryURLs:", {Value::array({url("/s")})});
  EXPECT_LT(receiver.heldBytes(), held - platform::kMaxWatchedFolders * 4096);
  setBadge("/s/a", "ERROR");
  EXPECT_EQ(receiver.badge("/s/a"), Value("ERROR"));
  EXPECT_EQ(log.lines("the badges set longest ago are dropped"), 1u);
}

}  // namespace
