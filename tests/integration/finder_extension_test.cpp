// The real extension bundle under the real host (FinderSyncExtensionHost, and the
// mirvane-finder program), with a stand-in sync application: start, badges, folders,
// menus, bad answers, a sync application that goes away mid-call, an extension that
// dies or hangs, and the app sandbox around the extension's process (what it shuts,
// on this kernel and as on one whose Landlock is older, what it still reaches, and a
// service folder taken by another user).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "SyncApplicationStandIn.h"
#include "TestSupport.h"
#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSExtension.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/posix/FileDescriptor.h"

namespace {

namespace fs = std::filesystem;
using platform::FIMenuKind;
using platform::FinderSyncExtensionHost;
using platform::NSException;
using platform::Value;
using testsupport::SyncApplicationStandIn;
using testsupport::waitFor;

// The host is expected to derive the container folder from this identifier, so container() finds
// version.txt only while the bundle's own identifier and this text agree.
constexpr const char* kBundleIdentifier = "com.quorvel.Mirvane.Mirvane-Finder-Integration";
constexpr auto kItems = FIMenuKind::FIMenuKindContextualMenuForItems;

class FinderExtension : public ::testing::Test {
 protected:
  FinderExtension() {
    fs::create_directories(dir / "root/var/run");
    fs::create_directories(dir / "home");
    // Creating the subfolder creates Sync itself too, which the two files written next need as
    // their parent.
    fs::create_directories(sync / "folder");
    testsupport::writeFile(sync / "a", "a");
    testsupport::writeFile(sync / "b", "b");
    setenv("MIRVANE_ROOT", (dir / "root").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
  }
  ~FinderExtension() override {
    unsetenv("MIRVANE_ROOT");
    unsetenv("XDG_DATA_HOME");
  }

  std::unique_ptr<FinderSyncExtensionHost> startHost(const std::string& version = "14.6.0",
                                                     const std::string& bundle = FINDER_INTEGRATION_BUNDLE,
                                                     double replyTimeout = 10) {
    FinderSyncExtensionHost::Options options;
    options.bundlePath = bundle;
    options.systemVersion = version;
    options.replyTimeout = replyTimeout;
    options.logPath = logPath.string();
    auto host = std::make_unique<FinderSyncExtensionHost>(options);
    host->start();
    return host;
  }

  // A log that does not exist yet reads as empty text, so counting lines in it gives 0 instead of
  // failing. The file is read anew on each call, and it accumulates over all the hosts a test
  // starts.
  std::string log() const { return fs::exists(logPath) ? testsupport::readFile(logPath) : std::string(); }
  // Follows XDG_DATA_HOME as the constructor set it, so the two have to change together.
  fs::path container(const std::string& identifier = kBundleIdentifier) const {
    return dir / "data/Mirvane/Containers" / identifier / "Data";
  }
  // Keeps three outcomes apart: a path the extension set no badge for gives the text "(never
  // set)", a badge set to none gives a null Value, and otherwise the identifier comes back. The
  // badges are held in a local, so that the iterator and end() belong to the same map.
  static Value badgeOf(const FinderSyncExtensionHost& host, const fs::path& path) {
    auto badges = host.state().badges;
    auto it = badges.find(path.string());
    return it == badges.end() ? Value("(never set)") : it->second;
  }
  // Flattens the submenu under the menu's first item into titles, with "---" for a separator, so
  // that order and separators can be compared in one go. The menu has to have that first item and
  // submenu, and each entry a boolean "separator"; callers check that they got an object first.
  static std::vector<std::string> submenuTitles(const Value& menu) {
    std::vector<std::string> titles;
    for (const auto& item : menu["items"][0]["submenu"]["items"])
      titles.push_back(item["separator"].get<bool>() ? "---" : item["title"].get<std::string>());
    return titles;
  }

  // Has to stay ahead of sync and logPath: members are initialised in the order they are declared,
  // and both are built from dir.
  testsupport::TempDir dir;
  fs::path sync = dir / "Sync";
  fs::path logPath = dir / "extension.log";
};

// Covers what start() alone brings about, with no folder opened: the version file, the badge
// images, the registration and the watched folders.
TEST_F(FinderExtension, StartsRegistersAndWatchesTheSyncedFolders) {
  SyncApplicationStandIn app;
  ASSERT_TRUE(app.registered());
  fs::path other = dir / "Other";
  fs::create_directories(other);
  // The same folder is given twice, once with a trailing slash, and Other comes last. The expected
  // result below is {Other, Sync}: the slash is dropped, the duplicates become one, and the order
  // is by path and not as sent.
  app.setSyncingPaths(Value::array({sync.string(), sync.string() + "/", other.string()}));
  auto host = startHost();

  // The bundle is opened here as well, so that the expected version and image paths come from its
  // own Info.plist and resource folder and need no change when the bundle's version does.
  auto bundle = platform::NSBundle::bundleWithPath(FINDER_INTEGRATION_BUNDLE);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(testsupport::readFile(container() / "version.txt"),
            bundle->objectForInfoDictionaryKey("CFBundleVersion").get<std::string>());
  // Compares the whole permission mask, so a container that the group or others could enter fails
  // just as one its owner cannot use.
  EXPECT_EQ((fs::status(container()).permissions() & fs::perms::all), fs::perms::owner_all);

  auto state = host->state();
  ASSERT_EQ(state.badgeImages.size(), 3u);
  for (const auto& [identifier, label, file] :
       {std::tuple{"SYNCED", "Synced", "synced.icns"}, std::tuple{"SYNCING", "Syncing", "syncing.icns"},
        std::tuple{"ERROR", "Error", "error.icns"}}) {
    const auto& image = state.badgeImages.at(identifier);
    EXPECT_EQ(image.label, label);
    EXPECT_EQ(image.image["path"], bundle->resourcePath() + "/" + file);
    EXPECT_EQ(image.image["type"], "icns");
  }
  auto calls = app.calls();
  // Exactly two calls, in this order: the extension makes itself known first and then asks for the
  // folders. An extra or repeated call at start fails here.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].selector, "registerSyncExtension:");
  EXPECT_EQ(calls[1].selector, "getSyncingPaths");
  EXPECT_EQ(state.watchedFolders, (std::vector<std::string>{other.string(), sync.string()}));
  // The extension's failure lines checked in these tests begin with "While ", so none of them may
  // have been written during a good start.
  EXPECT_EQ(testsupport::countOf(log(), "While "), 0u) << log();
}

TEST_F(FinderExtension, StartsWithoutTheSyncApplication) {
  auto host = startHost();
  // The version is spelled out here, unlike in the test before, so this line has to follow when
  // the bundle's CFBundleVersion is raised.
  EXPECT_EQ(testsupport::readFile(container() / "version.txt"), "1.0.0");
  auto state = host->state();
  EXPECT_EQ(state.badgeImages.size(), 3u);
  EXPECT_TRUE(state.watchedFolders.empty());
  // An unregistered name is no failure worth a line.
  EXPECT_EQ(testsupport::countOf(log(), "While getting client proxy"), 0u) << log();
  // Nothing retries: a sync application that starts later hears nothing.
  SyncApplicationStandIn app;
  host->beginObservingDirectory(sync.string());
  EXPECT_TRUE(app.callsOf("registerSyncExtension:").empty());
}

TEST_F(FinderExtension, BundleWithoutAVersionLeavesAnEmptyVersionFile) {
  // Works on a copy, because the bundle under test is shared with the other tests and its
  // Info.plist is about to be rewritten.
  fs::path copy = dir / "Copy.appex";
  fs::copy(FINDER_INTEGRATION_BUNDLE, copy, fs::copy_options::recursive);
  auto info = platform::NSBundle::bundleWithPath(copy.string())->infoDictionary();
  info.erase("CFBundleVersion");
  platform::writePropertyListToFile(info, (copy / "Contents/Info.plist").string(), true);
  // The container is made in advance with an old version in it. Finding the file empty afterwards
  // therefore shows that the start overwrote it; without the old text, a start that merely created
  // the file would pass too. The copy keeps its identifier, so it uses the same container.
  fs::create_directories(container());
  testsupport::writeFile(container() / "version.txt", "0.9");
  auto host = startHost("14.6.0", copy.string());
  EXPECT_EQ(testsupport::readFile(container() / "version.txt"), "");
}

// Follows badges along both routes: the host asks about a path and the extension queries the sync
// application, or the sync application pushes a refresh that the extension filters by the observed
// folders.
TEST_F(FinderExtension, BadgesOnRequestAndOnRefresh) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setFileStatus((sync / "a").string(), "SYNCED");
  app.setFileStatus((sync / "b").string(), "ERROR");
  auto host = startHost();
  // Refreshes are accepted for observed folders, so without this call the pushes further down
  // would change nothing.
  host->beginObservingDirectory(sync.string());

  host->requestBadgeIdentifier((sync / "a").string());
  host->requestBadgeIdentifier((sync / "b").string());
  host->requestBadgeIdentifier((sync / "folder").string());
  EXPECT_EQ(badgeOf(*host, sync / "a"), "SYNCED");
  EXPECT_EQ(badgeOf(*host, sync / "b"), "ERROR");
  // An answer of no status is still passed on as a null badge, which differs from the path being
  // absent from the state.
  EXPECT_EQ(badgeOf(*host, sync / "folder"), Value());  // the sync application gave none
  auto asked = app.callsOf("getFileStatus:");
  // One query for each request, three in all: nothing is asked twice and nothing is answered from
  // memory.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].arguments, std::vector<Value>{(sync / "a").string()});

  // Refreshes: only observed paths, by raw prefix.
  fs::path sibling = dir / "Sync Old/x";
  fs::path outside = dir / "Elsewhere/y";
  app.callExtension(
      "refreshPaths:",
      {Value{{(sync / "a").string(), "SYNCING"}, {sibling.string(), "SYNCED"}, {outside.string(), "ERROR"}}});
  EXPECT_EQ(badgeOf(*host, sync / "a"), "SYNCING");
  // "Sync Old/x" is not inside "Sync", but its path begins with the same characters as the
  // observed one, so its badge is taken. "Elsewhere/y" shares no such beginning and stays unset.
  EXPECT_EQ(badgeOf(*host, sibling), "SYNCED");
  EXPECT_EQ(badgeOf(*host, outside), "(never set)");
  auto before = host->state().badges;
  app.callExtension("refreshPaths:", {Value::object()});
  // An empty refresh is valid and leaves all badges as they were; it does not clear them.
  EXPECT_EQ(host->state().badges, before);

  host->endObservingDirectory(sync.string());
  app.callExtension("refreshPaths:", {Value{{(sync / "b").string(), "SYNCED"}}});
  // The refresh to SYNCED came after the folder was closed, so b still has the ERROR it got from
  // the request above.
  EXPECT_EQ(badgeOf(*host, sync / "b"), "ERROR");

  // The synced folders as the sync application sends them later.
  app.callExtension("updateSyncingPaths:", {Value::array({sync.string(), sync.string()})});
  // The folder was sent twice and is watched once, as at start.
  EXPECT_EQ(host->state().watchedFolders, std::vector<std::string>{sync.string()});
  // A new list replaces the old one instead of adding to it, so an empty list ends all watching.
  app.callExtension("updateSyncingPaths:", {Value::array()});
  EXPECT_TRUE(host->state().watchedFolders.empty());
}

TEST_F(FinderExtension, MenuOfTheTargetOrTheFirstSelectedItem) {
  SyncApplicationStandIn app;
  // The entries are listed out of order on purpose. The submenu has to follow the numbers before
  // "::", giving 1, 2, 3, 9, 10. Sorted as text, "10::same" would come ahead of "1::share", and
  // the expected titles would then start with "Same". The value "separator" makes a separator and
  // not an item of that title.
  app.setMenu(Value{{"menu_title", "Mirvane"},
                    {"3::open", "Open in browser"},
                    {"2::line", "separator"},
                    {"1::share", "Share link"},
                    {"10::same", "Same"},
                    {"9::same", "Same"}});
  auto host = startHost();
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::string expectedPath;
  };
  // With nothing selected the menu is for the target folder. With several items it is for the
  // first as given, not the first by name: b stands ahead of a here, and b is expected.
  const Case cases[] = {
      {"nothing selected", {}, sync.string()},
      {"one selected", {(sync / "a").string()}, (sync / "a").string()},
      {"several selected", {(sync / "b").string(), (sync / "a").string()}, (sync / "b").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = app.callsOf("getMenuWithTitleForFile:").size();
    Value menu = host->menuForMenuKind(kItems, sync.string(), c.selection);
    ASSERT_TRUE(menu.is_object()) << menu;
    EXPECT_EQ(menu["title"], "Mirvane");
    EXPECT_EQ(menu["items"][0]["title"], "Mirvane");
    EXPECT_EQ(submenuTitles(menu), (std::vector<std::string>{"Share link", "---", "Open in browser", "Same", "Same"}));
    auto asked = app.callsOf("getMenuWithTitleForFile:");
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().arguments, std::vector<Value>{c.expectedPath});

    // The host picks the item by its title, and the extension turns the title back into the key
    // "3::open" and pairs it with the path of the menu shown last. A path left over from an
    // earlier case would fail the comparison.
    host->chooseMenuItem("Open in browser");
    auto performed = app.callsOf("performAction:method:");
    ASSERT_FALSE(performed.empty());
    EXPECT_EQ(performed.back().arguments, (std::vector<Value>{c.expectedPath, "3::open"}));
  }
  // Two items with one title send the same key: the first the dictionary yields.
  host->chooseMenuItem("Same");
  // Choosing goes by the dictionary and not by the order shown: "10::same" precedes "9::same" both
  // as listed and as text, although 9 stands above 10 in the menu. So the key sent can belong to
  // the other item of that title.
  EXPECT_EQ(app.callsOf("performAction:method:").back().arguments[1], "10::same");
}

// A menu item can outlive the menu it came from. The extension looks a title up in the dictionary
// it fetched last, so an item kept from an older menu finds no key there.
TEST_F(FinderExtension, ChosenTitleNoLongerInTheDictionarySendsNothing) {
  SyncApplicationStandIn app;
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::old", "Old item"}});
  auto host = startHost();
  Value first = host->menuForMenuKind(kItems, sync.string(), {});
  Value oldItem = first["items"][0]["submenu"]["items"][0];
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::new", "New item"}});
  host->menuForMenuKind(kItems, sync.string(), {});
  // The kept item goes straight to the extension's action, because the menu the host has now no
  // longer contains it.
  host->callPrincipal("performAction:", {oldItem});
  EXPECT_TRUE(app.callsOf("performAction:method:").empty());
  EXPECT_EQ(testsupport::countOf(log(), "While performing menu action: "), 1u) << log();
}

TEST_F(FinderExtension, MenuIsOfferedFromSystem10_11On) {
  SyncApplicationStandIn app;
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::a", "A"}});
  for (const auto& [version, offered] :
       {std::pair{"10.10", false}, std::pair{"10.15", true}, std::pair{"12.3", true}}) {
    SCOPED_TRACE(version);
    auto host = startHost(version);
    Value menu = host->menuForMenuKind(kItems, sync.string(), {});
    EXPECT_EQ(menu.is_object(), offered) << menu;
  }
}

TEST_F(FinderExtension, BadAnswersOfTheSyncApplicationAreLoggedAndSurvived) {
  SyncApplicationStandIn app;
  // One entry that is not text spoils the whole list: the valid folder ahead of the 3 is not
  // watched either, and the log gets one line for it.
  app.setSyncingPaths(Value::array({sync.string(), 3}));
  auto host = startHost();
  EXPECT_TRUE(host->state().watchedFolders.empty());
  EXPECT_EQ(testsupport::countOf(log(), "While registering with the client: "), 1u) << log();

  host->beginObservingDirectory(sync.string());
  app.setFileStatus((sync / "a").string(), "SYNCED");
  host->requestBadgeIdentifier((sync / "a").string());
  // An array in place of the text is a failed lookup. It leaves the badge from the good answer
  // before it and adds the single log line counted below; a null answer, by contrast, would have
  // replaced the badge.
  app.setFileStatus((sync / "a").string(), Value::array({"SYNCED"}));
  host->requestBadgeIdentifier((sync / "a").string());
  EXPECT_EQ(badgeOf(*host, sync / "a"), "SYNCED");  // keeps the badge it had
  EXPECT_EQ(testsupport::countOf(log(), "While getting file status: "), 1u) << log();

  // An answer of 5000 entries without a menu_title, "0::x" to "4999::x", which has to be refused
  // as a whole and not shown in part.
  Value huge = Value::object();
  for (int i = 0; i < 5000; ++i) huge[std::to_string(i) + "::x"] = "X";
  const Value badMenus[] = {Value{{"menu_title", 5}}, Value{{"menu_title", "M"}, {"1::a", Value::object()}},
                            Value("menu"), huge};
  // The log grows through the loop, so the number expected rises by one with each bad answer, from
  // 1 to 4. A refusal that logged nothing, or logged twice, is caught at the answer that caused
  // it.
  std::size_t logged = 0;
  for (const auto& answer : badMenus) {
    app.setMenu(answer);
    Value menu = host->menuForMenuKind(kItems, sync.string(), {});
    // A refused answer still gives a menu object: its title is null, and its one item has an empty
    // submenu. Callers can therefore look into it as into a good menu.
    EXPECT_EQ(menu["title"], Value());
    EXPECT_TRUE(menu["items"][0]["submenu"]["items"].empty());
    EXPECT_EQ(testsupport::countOf(log(), "While getting menu items: "), ++logged) << log();
  }

  // Callbacks with bad arguments raise back to the caller; the extension goes on.
  const std::pair<const char*, Value> badCallbacks[] = {
      {"updateSyncingPaths:", Value("/not/a/list")},
      {"updateSyncingPaths:", Value::array({1, 2})},
      {"refreshPaths:", Value(5)},
      {"refreshPaths:", Value::array({(sync / "a").string()})},
      {"performAction:", Value("item")},
      {"noSuchOperation:", Value()},
  };
  for (const auto& [selector, argument] : badCallbacks) {
    EXPECT_THROW(app.callExtension(selector, {argument}), NSException) << selector;
    // At least one line and not exactly one, because updateSyncingPaths: and refreshPaths: are
    // each tried twice and the log keeps the lines of the first try.
    EXPECT_GE(testsupport::countOf(log(), std::string("Call of ") + selector + " raised"), 1u) << log();
  }
  // A good callback after all the bad ones shows that the extension still serves its connection
  // and that no bad argument changed how it handles lists.
  app.callExtension("updateSyncingPaths:", {Value::array({sync.string()})});
  EXPECT_EQ(host->state().watchedFolders, std::vector<std::string>{sync.string()});
  EXPECT_FALSE(host->extensionEnded().has_value());
}

TEST_F(FinderExtension, SyncApplicationThatGoesAwayMidCall) {
  SyncApplicationStandIn app;
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::a", "A"}});
  auto host = startHost();
  host->beginObservingDirectory(sync.string());
  app.dropConnectionOn("getFileStatus:");
  app.dropConnectionOn("getMenuWithTitleForFile:");
  host->requestBadgeIdentifier((sync / "a").string());
  // A failed query sets no badge at all. A null here would mean the failure was taken for an
  // answer of no status.
  EXPECT_EQ(badgeOf(*host, sync / "a"), "(never set)");
  EXPECT_EQ(testsupport::countOf(log(), "While getting file status: "), 1u) << log();
  Value menu = host->menuForMenuKind(kItems, sync.string(), {});
  EXPECT_TRUE(menu["items"][0]["submenu"]["items"].empty());
  EXPECT_EQ(testsupport::countOf(log(), "While getting menu items: "), 1u) << log();
  EXPECT_FALSE(host->extensionEnded().has_value());
}

// The probe bundle stands in for the real extension here, because it has operations that end or
// stall its own process on demand.
TEST_F(FinderExtension, HostReportsAnExtensionThatDiesAndKeepsServing) {
  auto host = startHost("14.6.0", SANDBOX_PROBE_BUNDLE);
  EXPECT_THROW(host->callPrincipal("exit:", {3}), NSException);
  // The failed call and the process's end are noticed separately, so the end may be recorded a
  // little after the call has thrown.
  ASSERT_TRUE(waitFor([&] { return host->extensionEnded().has_value(); }));
  EXPECT_EQ(*host->extensionEnded(), "exit status 3");
  // Caught by hand and not with EXPECT_THROW, because the message matters: it has to say that the
  // extension ended, so that a timeout or a broken connection does not pass for it.
  try {
    host->callPrincipal("home", {});
    ADD_FAILURE() << "a call of an ended extension returned";
  } catch (const NSException& e) {
    EXPECT_NE(std::string(e.what()).find("ended"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(host->state().badges.empty());
}

// How often the threads named went to sleep between two counts: threads that are new
// in the second count in whole, threads that ended meanwhile not at all.
unsigned long sleepsBetween(const std::map<pid_t, unsigned long>& before, const std::map<pid_t, unsigned long>& after,
                            const std::function<bool(pid_t)>& counted) {
  unsigned long total = 0;
  for (const auto& [tid, sleeps] : after) {
    if (!counted(tid)) continue;
    auto was = before.find(tid);
    // With {10: 5} before and {10: 7, 11: 3} after, the result is 2 + 3 = 5: thread 10 counts by
    // its difference, and thread 11, being new, in full.
    total += sleeps - (was == before.end() ? 0 : was->second);
  }
  return total;
}

// Left alone, the host and its extension sleep: no thread of the host, nor the
// extension's, wakes to look for anything (the extension's end is waited for on its
// pidfd, a call on its answer). Read from the kernel's count of each thread's sleeps
// over a few quiet seconds.
TEST_F(FinderExtension, AnIdleHostAndItsExtensionSleep) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setFileStatus((sync / "a").string(), "SYNCED");
  // The threads that are not the host's: the test's, the stand-in's, a sanitizer's.
  const auto others = testsupport::voluntarySwitchesOfThreads(getpid());
  auto host = startHost();
  host->beginObservingDirectory(sync.string());
  host->requestBadgeIdentifier((sync / "a").string());
  // The start has to be finished before the counting begins, or late badges and folders would show
  // up as wake-ups in the quiet time.
  ASSERT_TRUE(waitFor([&] {
    auto state = host->state();
    return badgeOf(*host, sync / "a") == "SYNCED" && state.badgeImages.size() == 3 && !state.watchedFolders.empty();
  })) << log();
  const pid_t extension = host->extensionPid();
  auto hostThread = [&](pid_t tid) { return !others.contains(tid); };
  auto extensionThread = [&](pid_t tid) { return tid == extension; };  // its own, not a sanitizer's
  const auto hostBefore = testsupport::voluntarySwitchesOfThreads(getpid());
  const auto extensionBefore = testsupport::voluntarySwitchesOfThreads(extension);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the quiet time measured
  // Something that looked around once a second would go to sleep about three times in the three
  // seconds, which is over both limits. The small allowance covers a stray wake-up that is not
  // part of a loop.
  EXPECT_LE(sleepsBetween(hostBefore, testsupport::voluntarySwitchesOfThreads(getpid()), hostThread), 2u);
  EXPECT_LE(sleepsBetween(extensionBefore, testsupport::voluntarySwitchesOfThreads(extension), extensionThread), 1u);
  EXPECT_FALSE(host->extensionEnded().has_value());
}

// The probe sleeps for 60 against a reply timeout of 0.5, so the call can come back in time only
// by being given up.
TEST_F(FinderExtension, HostDoesNotWaitForAHungExtensionForever) {
  auto host = startHost("14.6.0", SANDBOX_PROBE_BUNDLE, 0.5);
  try {
    host->callPrincipal("sleepFor:", {60});
    ADD_FAILURE() << "the call returned";
  } catch (const NSException& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
  }
  // Giving up on a call does not end the extension: its process counts as running, and the host
  // can still be asked for its state.
  EXPECT_FALSE(host->extensionEnded().has_value());
  EXPECT_EQ(host->state().badgeImages.size(), 0u);  // the host itself still answers
}

TEST_F(FinderExtension, SandboxLetsTheExtensionWriteOnlyInItsContainers) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  testsupport::writeFile(dir / "home/readme", "user file");
  auto host = startHost("14.6.0", SANDBOX_PROBE_BUNDLE);
  // The probe has an identifier of its own and thus another container. The extension sees that
  // container as its home, not the HOME of this process.
  fs::path probeHome = container("com.quorvel.Mirvane.SandboxProbe");
  EXPECT_EQ(host->callPrincipal("home", {}), probeHome.string());

  fs::path group = dir / "data/Mirvane/Group Containers/com.quorvel.mirvane";
  // The two allowed targets are the extension's own container and the group container.
  // data/escape.txt lies in the folder above both, so it shows that the permission covers the
  // containers and not the whole data folder.
  const std::pair<fs::path, bool> writes[] = {
      {probeHome / "inside.txt", true},  {group / "shared.txt", true}, {dir / "outside.txt", false},
      {dir / "home/written.txt", false}, {sync / "a", false},          {dir / "data/escape.txt", false},
  };
  for (const auto& [path, allowed] : writes) {
    Value result = host->callPrincipal("writeFile:contents:", {path.string(), "x"});
    EXPECT_EQ(result["ok"], allowed) << path << " " << result;
  }
  // Looks from outside the sandbox as well: a write reported as refused must not have emptied or
  // changed the file first.
  EXPECT_EQ(testsupport::readFile(sync / "a"), "a");
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  // Only writing is held to the containers; a file in the user's home can still be read.
  EXPECT_EQ(host->callPrincipal("readFile:", {(dir / "home/readme").string()})["detail"], "user file");
  // Remote messaging still reaches services after confinement.
  Value looked =
      host->callPrincipal("call:selector:", {SyncApplicationStandIn::serviceNameForThisUser(), "getSyncingPaths"});
  EXPECT_EQ(looked["ok"], true) << looked;
  // The probe returns the service's answer as JSON text in "detail", so it has to be parsed before
  // it can be compared with the list.
  EXPECT_EQ(Value::parse(looked["detail"].get<std::string>()), Value::array({sync.string()}));
}

// A socket of `type` bound on the loopback address, and its port.
platform::FileDescriptor boundToLoopback(int type, int& port) {
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname then
  // reads which it was. So tests running side by side do not compete for a fixed port. The checks
  // are EXPECT because ASSERT cannot be used in a function that returns a value.
  platform::FileDescriptor fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof loopback;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0) << strerror(errno);
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&loopback), &size), 0);
  port = ntohs(loopback.sin_port);
  return fd;
}

// With a null attribute, size 0 and this flag, the call creates no ruleset but returns the highest
// ABI the kernel supports. Without Landlock it returns -1, which is below any limit the tests
// compare with, so they are skipped there too.
int landlockAbi() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* LANDLOCK_CREATE_RULESET_VERSION */));
}

// What an extension without network entitlements may not reach once it has
// confined itself, each made reachable by this process first; and what it still
// reaches: its host (every call here travels that way) and the sync application.
TEST_F(FinderExtension, SandboxShutsTCPAbstractSocketsAndSignalsButNotTheHostOrTheSyncApplication) {
  if (landlockAbi() < 6) GTEST_SKIP() << "the kernel's Landlock is ABI " << landlockAbi() << "; the scopes need 6";
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  int tcpPort = 0;
  platform::FileDescriptor tcp = boundToLoopback(SOCK_STREAM, tcpPort);
  ASSERT_EQ(listen(tcp.get(), 8), 0);
  const std::string abstractName = fmt::format("mirvane-probe-test-{}", getpid());
  platform::FileDescriptor abstract(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un abstractAddress{};
  abstractAddress.sun_family = AF_UNIX;
  std::memcpy(abstractAddress.sun_path + 1, abstractName.data(), abstractName.size());
  // An abstract name starts after a zero byte and consists of exactly the bytes the length covers.
  // The length is therefore counted out: passing sizeof would make the trailing zeros part of the
  // name, and a client using the plain name would not find the socket.
  ASSERT_EQ(bind(abstract.get(), reinterpret_cast<sockaddr*>(&abstractAddress),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
            0);
  ASSERT_EQ(listen(abstract.get(), 8), 0);
  // A process for the probe to send SIGTERM to. It sleeps far longer than the test needs, so
  // finding it running at the end means that the signal did not arrive.
  testsupport::ChildProcess other("/bin/sleep", {"120"});

  auto host = startHost("14.6.0", SANDBOX_PROBE_BUNDLE);
  // The reasons are compared too, since a refusal must come from the sandbox: a port without a
  // listener would give "Connection refused" instead. Landlock answers its TCP rules with
  // "Permission denied" and its scopes, for abstract sockets and signals, with "Operation not
  // permitted".
  const std::tuple<const char*, std::vector<Value>, const char*> refused[] = {
      {"connectToLoopbackPort:", {tcpPort}, "Permission denied"},
      {"bindToLoopback", {}, "Permission denied"},
      {"connectToAbstractSocket:", {abstractName}, "Operation not permitted"},
      {"signal:process:", {SIGTERM, other.pid()}, "Operation not permitted"},
  };
  for (const auto& [selector, arguments, reason] : refused) {
    Value result = host->callPrincipal(selector, arguments);
    EXPECT_EQ(result["ok"], false) << selector << " " << result;
    EXPECT_EQ(result["detail"], reason) << selector;
  }
  EXPECT_TRUE(other.running());
  Value looked =
      host->callPrincipal("call:selector:", {SyncApplicationStandIn::serviceNameForThisUser(), "getSyncingPaths"});
  EXPECT_EQ(looked["ok"], true) << looked;
  EXPECT_EQ(testsupport::countOf(log(), "cannot shut"), 0u) << log();
}

// Variables of this process's environment (which the host passes on), set for one
// scope, whatever way it is left.
class ScopedEnvironment {
 public:
  // Overwrites the variables given. The destructor removes them and does not bring back earlier
  // values, so it suits names that need no value after the scope.
  explicit ScopedEnvironment(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : variables_) unsetenv(name.c_str());
  }
  // Not copyable, because the destructor of a copy would unset the variables while the original's
  // scope still counts on them.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::string> variables_;
};

// A private session bus, with one activatable service whose activation shows: it
// writes a file. It is a desktop session's bus (the system's session settings), on a
// socket of its own.
class SessionBus {
 public:
  // folder_ is initialised before the body runs, which address() and activationMark() rely on. The
  // constructor returns even if the daemon did not come up, so a test has to check ready() before
  // using the bus.
  explicit SessionBus(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder / "data/dbus-1/services");
    testsupport::writeFile(folder / "data/dbus-1/services/com.quorvel.test.Activated.service",
                           fmt::format("[D-BUS Service]\nName=com.quorvel.test.Activated\n"
                                       "Exec=/bin/sh -c 'echo activated > {}'\n",
                                       activationMark().string()));
    testsupport::ChildProcess::Options services;
    // The daemon finds activatable services through these folders. Pointing the second at a folder
    // that does not exist keeps the services of the machine and of the user out, so the one
    // written above is what it can start.
    services.environment = {{"XDG_DATA_DIRS", (folder / "data").string()},
                            {"XDG_DATA_HOME", (folder / "none").string()}};
    // With --nofork the daemon stays the child that the destructor signals and waits for. It
    // prints its address on standard output, and that first full line is taken as the sign that
    // clients can connect.
    daemon_ = std::make_unique<testsupport::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=/usr/share/dbus-1/session.conf", "--address=" + address(), "--nofork",
                                 "--print-address=1"},
        services);
    ready_ =
        waitFor([&] { return daemon_->standardOutput().find('\n') != std::string::npos; }, std::chrono::seconds(30));
  }
  ~SessionBus() {
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(20));
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + socket().string(); }
  fs::path socket() const { return folder_ / "bus"; }
  fs::path activationMark() const { return folder_ / "activated"; }
  // A call of the bus's own, and the call that starts the service, as dbus-send's
  // arguments.
  std::vector<std::string> call(const std::string& method, std::vector<std::string> arguments = {}) const {
    std::vector<std::string> words{"--bus=" + address(),    "--print-reply",
                                   "--reply-timeout=5000",  "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus." + method};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
  // The service's command writes its mark and exits without taking its name on the bus, so the
  // reply to this call says little. Whether the activation happened is to be read from the mark.
  std::vector<std::string> startServiceCall() const {
    return call("StartServiceByName", {"string:com.quorvel.test.Activated", "uint32:0"});
  }

 private:
  fs::path folder_;
  std::unique_ptr<testsupport::ChildProcess> daemon_;
  bool ready_ = false;
};

// An X server that admits every process of this user, as a desktop's does
// (si:localuser), and others only with its cookie.
class XServer {
 public:
  // Each step can fail and leave the constructor early, with admitted_ still false; a test asks
  // admitsTheUser() before it uses the display.
  explicit XServer(const fs::path& folder) : authority_(folder / "xauthority") {
    fs::create_directories(folder);
    // One cookie for any display of this host (family 0xffff, no address, no number).
    std::random_device random;
    std::string cookie(16, '\0');
    for (auto& byte : cookie) byte = static_cast<char>(random());
    // The authority file stores each field behind its length in two bytes, high byte first.
    // "MIT-MAGIC-COOKIE-1" has 18 characters and gets 00 12 in hexadecimal; the cookie of 16 bytes
    // gets 00 10.
    auto field = [](const std::string& text) {
      return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} + text;
    };
    testsupport::writeFile(
        authority_, std::string("\xff\xff") + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie));
    // The server picks a free display itself and writes its number to standard output, so displays
    // already in use do not matter. Without -noreset it would reset when its last client leaves,
    // and the admission that xhost adds below would go with xhost's own connection.
    server_ = std::make_unique<testsupport::ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-auth",
                                                  authority_.string(), "-screen", "0", "64x64x16"});
    if (!waitFor([&] { return server_->standardOutput().find('\n') != std::string::npos; }, std::chrono::seconds(60)))
      return;
    number_ = std::stoi(server_->standardOutput());
    const passwd* user = getpwuid(geteuid());
    if (user == nullptr) return;
    testsupport::ChildProcess::Options withCookie;
    // xhost needs the cookie to be let in, as the user is not admitted yet. Once it has succeeded,
    // processes of this user get in without one.
    withCookie.environment = {{"DISPLAY", display()}, {"XAUTHORITY", authority_.string()}};
    admitted_ =
        testsupport::run("/usr/bin/xhost", {fmt::format("+si:localuser:{}", user->pw_name)}, withCookie).status == 0;
  }
  ~XServer() {
    // Let it remove its socket and lock file from the shared /tmp.
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(20));
  }
  bool admitsTheUser() const { return admitted_; }
  std::string display() const { return fmt::format(":{}", number_); }
  fs::path socket() const { return fmt::format("/tmp/.X11-unix/X{}", number_); }
  const fs::path& authority() const { return authority_; }

 private:
  fs::path authority_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  int number_ = -1;
  bool admitted_ = false;
};

// The extension, with no network entitlement, reaches its host and the sync
// application and nothing else: no UDP, no pathname socket of anyone else's, not the
// session bus (nor through it an activated service), not the display; none of the
// session's addresses is in its environment. So on this kernel, and as on one whose
// Landlock is Debian 12's (ABI 2), where namespaces of its own stand in for the
// rules that Landlock lacks.
TEST_F(FinderExtension, SandboxReachesNothingButTheHostAndTheSyncApplication) {
  if (landlockAbi() < 10) GTEST_SKIP() << "the kernel's Landlock is ABI " << landlockAbi() << "; UDP rules need 10";
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  SessionBus bus(dir / "session");
  ASSERT_TRUE(bus.ready());
  XServer x(dir / "x");
  ASSERT_TRUE(x.admitsTheUser());
  // Outside the sandbox, the bus answers and the display admits this user without
  // the cookie (the service is started at the end, once the extension has tried).
  auto answered = testsupport::run("/usr/bin/dbus-send", bus.call("GetId"));
  // Shows that the bus works for a process outside the sandbox; otherwise a broken bus would look
  // like a successful refusal further down.
  ASSERT_EQ(answered.status, 0) << answered.err;
  testsupport::ChildProcess::Options noCookie;
  // An empty authority file takes the cookie away, so success here rests on the user's admission
  // alone. The extension runs as the same user, so its failure later cannot be put down to a
  // missing cookie.
  noCookie.environment = {{"XAUTHORITY", "/dev/null"}};
  auto shown = testsupport::run("/usr/bin/xdpyinfo", {"-display", x.display()}, noCookie);
  ASSERT_EQ(shown.status, 0) << shown.err;
  int udpPort = 0;
  platform::FileDescriptor udp = boundToLoopback(SOCK_DGRAM, udpPort);
  fs::path other = dir / "other.sock";
  platform::FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, other.c_str(), other.string().size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  // The file manager's session, as the host inherits it.
  const std::map<std::string, std::string> session = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", x.display()},
      {"XAUTHORITY", x.authority().string()},      {"WAYLAND_DISPLAY", "wayland-0"},
      {"SSH_AUTH_SOCK", other.string()},           {"XDG_SESSION_TYPE", "x11"},
      {"AT_SPI_BUS_ADDRESS", bus.address()},       {"PULSE_SERVER", "unix:" + other.string()}};
  // Held in an optional so that it can be ended by hand after the loop. It has to be in place
  // before each host starts, since the extension's environment derives from the host's.
  std::optional<ScopedEnvironment> inherited(std::in_place, session);
  struct Kernel {
    const char* label;
    const char* abiLimit;
  };
  for (const Kernel kernel : {Kernel{"this kernel", ""}, Kernel{"as Debian 12's kernel", "2"}}) {
    SCOPED_TRACE(kernel.label);
    // Set before the host starts and gone at the end of each round, so the limit of one round does
    // not leak into the next.
    ScopedEnvironment limit(std::map<std::string, std::string>{{platform::kLandlockAbiLimitVariable, kernel.abiLimit}});
    // Both rounds write to the same path, so the old log has to go for the counts below to belong
    // to one round.
    fs::remove(logPath);
    // The probe runs whole programs here, and dbus-send alone may wait five seconds for its reply,
    // so the call gets a longer timeout than the default; a call given up would throw instead of
    // giving a refusal.
    auto host = startHost("14.6.0", SANDBOX_PROBE_BUNDLE, 60);
    for (const auto& [name, value] : session) EXPECT_EQ(host->callPrincipal("environment:", {name}), Value()) << name;
    // The counterpart of the loop above: the environment is filtered and not emptied, since the
    // extension needs this variable to find the services.
    EXPECT_EQ(host->callPrincipal("environment:", {"MIRVANE_ROOT"}), (dir / "root").string());
    // Each target was bound, or shown to answer, before the host started, so a refusal means the
    // sandbox and not an absent peer. Only "ok" is compared, for both kernels, without the reason.
    // The last two run ordinary clients, which shows that programs the extension starts are
    // confined with it.
    const std::pair<const char*, std::vector<Value>> refused[] = {
        {"sendDatagramToLoopbackPort:", {udpPort}},
        {"connectDatagramToLoopbackPort:", {udpPort}},
        {"connectToSocket:", {other.string()}},
        // The same socket through the file tree of a process outside.
        {"connectToSocket:", {fmt::format("/proc/{}/root{}", getpid(), other.string())}},
        {"connectToSocket:", {bus.socket().string()}},
        {"connectToSocket:", {x.socket().string()}},
        {"run:arguments:", {"/usr/bin/dbus-send", Value(bus.startServiceCall())}},
        {"run:arguments:", {"/usr/bin/xdpyinfo", Value::array({"-display", x.display()})}},
    };
    for (const auto& [selector, arguments] : refused) {
      Value result = host->callPrincipal(selector, arguments);
      EXPECT_EQ(result["ok"], false) << selector << " " << Value(arguments) << " " << result;
    }
    // Has to be checked before the activation from outside at the end of the test, which leaves
    // this same mark.
    EXPECT_FALSE(fs::exists(bus.activationMark()));
    Value looked =
        host->callPrincipal("call:selector:", {SyncApplicationStandIn::serviceNameForThisUser(), "getSyncingPaths"});
    EXPECT_EQ(looked["ok"], true) << looked;
    // Ends the host before the log is read, so the lines counted are those of the whole round.
    host.reset();
    std::string lines = log();
    if (kernel.abiLimit[0] == '\0') {
      EXPECT_EQ(testsupport::countOf(lines, "older than the app sandbox"), 0u) << lines;
    } else {
      EXPECT_EQ(testsupport::countOf(lines, "namespaces of the extension's own shut"), 1u) << lines;
      // The line names just the gaps of ABI 3, 5 and 6. The sockets, the bus and the display tried
      // above are not in it, because they have to be refused in this round too.
      EXPECT_EQ(testsupport::countOf(lines,
                                     "it cannot shut truncating files it may not write (ABI 3), ioctl on "
                                     "devices (ABI 5), signals to processes outside the sandbox (ABI 6)\n"),
                1u)
          << lines;
    }
  }
  inherited.reset();
  // Outside the sandbox the activation shows: the service writes its mark.
  auto started = testsupport::run("/usr/bin/dbus-send", bus.startServiceCall());
  // Judged by the mark and not by the exit status of dbus-send. It also proves the earlier check:
  // the service does leave a mark when the bus is reached.
  EXPECT_TRUE(waitFor([&] { return fs::exists(bus.activationMark()); }, std::chrono::seconds(30))) << started.err;
}

// On a kernel whose Landlock is Debian 12's, the real extension still reaches its
// host and the sync application through its namespaces: badges and folders arrive.
TEST_F(FinderExtension, BadgesArriveThroughTheSandboxOfAnOlderKernel) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setFileStatus((sync / "a").string(), "SYNCED");
  // The limit has to be there only while the extension's process is started, so it lives in the
  // lambda and is unset again as soon as the host is returned.
  auto host = [&] {
    ScopedEnvironment limit(std::map<std::string, std::string>{{platform::kLandlockAbiLimitVariable, "2"}});
    return startHost();
  }();
  host->beginObservingDirectory(sync.string());
  host->requestBadgeIdentifier((sync / "a").string());
  EXPECT_EQ(badgeOf(*host, sync / "a"), "SYNCED");
  EXPECT_EQ(host->state().watchedFolders, std::vector<std::string>{sync.string()});
  // The request above went from the host outward; this one comes from the sync application, so
  // both directions are tried through the namespaces.
  app.callExtension("refreshPaths:", {Value{{(sync / "a").string(), "SYNCING"}}});
  EXPECT_EQ(badgeOf(*host, sync / "a"), "SYNCING");
  EXPECT_EQ(testsupport::countOf(log(), "namespaces of the extension's own shut"), 1u) << log();
}

// Another user makes the user's /tmp fallback folder first (no runtime folder,
// XDG_RUNTIME_DIR unset). The sync application and the host register beside it and
// say so; the sandboxed extension, which cannot list /tmp, still finds both.
TEST_F(FinderExtension, AFallbackFolderTakenByAnotherUserDoesNotStopTheExtension) {
  // Two ordinary user ids that own nothing else in the test. Starting processes as them and giving
  // folders away needs the test itself to run with the rights to do so.
  constexpr uid_t kVictim = 65534, kAttacker = 65533;
  unsetenv("XDG_RUNTIME_DIR");
  fs::create_directories(dir / "root/tmp");
  // World-writable with the sticky bit, like a real /tmp: the second user may add entries but
  // cannot remove or rename the folder that the first one made.
  chmod((dir / "root/tmp").c_str(), 01777);
  fs::path squat = dir / "root/tmp" / fmt::format("mirvane-{}", kVictim);
  testsupport::ChildProcess::Options attacker;
  attacker.runAsUser = kAttacker;
  attacker.runAsGroup = kAttacker;
  // Mode 0777 leaves the folder writable for its intended user. So it has to be turned down for
  // its owner, not because writing to it would fail.
  ASSERT_EQ(testsupport::run("/bin/mkdir", {"-m", "0777", squat.string()}, attacker).status, 0);

  fs::path home = dir / "victim";
  fs::create_directories(home / "Sync");
  // This process made the folders, so they are handed over; otherwise the victim's programs could
  // not create their data folder in that home.
  for (const fs::path& folder : {home, home / "Sync"}) chown(folder.c_str(), kVictim, kVictim);
  testsupport::ChildProcess::Options victim;
  victim.runAsUser = kVictim;
  victim.runAsGroup = kVictim;
  victim.environment = {
      {"MIRVANE_ROOT", (dir / "root").string()}, {"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}};
  auto appOptions = victim;
  appOptions.keepStdinOpen = true;
  testsupport::ChildProcess app(SYNC_APP_STANDIN_PATH, {}, appOptions);
  ASSERT_TRUE(waitFor([&] { return app.standardOutput().find("\"registered\":true") != std::string::npos; }))
      << app.standardOutput() << app.standardError();
  EXPECT_NE(app.standardError().find(squat.string() + " belongs to another user"), std::string::npos)
      << app.standardError();
  app.writeInput(Value::array({"paths", Value::array({(home / "Sync").string()})}).dump() + "\n");

  // The session gets a single command and then the end of its input, which ends the program and
  // lets run() return with the answer.
  victim.standardInput = "[\"state\"]\n";
  auto session = testsupport::run(MIRVANE_FINDER_PATH, {"session", FINDER_INTEGRATION_BUNDLE}, victim);
  ASSERT_EQ(session.status, 0) << session.err;
  Value state = Value::parse(session.out, nullptr, false);
  // A running extension, the watched folder and the three images together show that it found both
  // the host and the sync application, despite the folder that was taken.
  EXPECT_EQ(state["extension"], "running") << session.out;
  EXPECT_EQ(state["watched"], Value::array({(home / "Sync").string()})) << session.out;
  EXPECT_EQ(state["badgeImages"].size(), 3u) << session.out;
  EXPECT_EQ(testsupport::readFile(home / "data/Mirvane/Containers" / kBundleIdentifier / "Data/version.txt"),
            platform::NSBundle::bundleWithPath(FINDER_INTEGRATION_BUNDLE)
                ->objectForInfoDictionaryKey("CFBundleVersion")
                .get<std::string>());
  // Nothing of the victim's went into the taken folder.
  EXPECT_TRUE(fs::is_empty(squat));
}

TEST_F(FinderExtension, SessionProgramShowsBadgesAndMenus) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setFileStatus((sync / "a").string(), "SYNCED");
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::share", "Share link"}});
  // Seven lines go in and seven JSON answers are expected, one for each in the same order. The
  // "open" comes first so that the folder is observed, and the "menu" has to precede the "choose"
  // that picks from it.
  std::string input = "[\"open\", \"" + sync.string() + "\"]\n" + "[\"list\", \"" + sync.string() + "\"]\n" +
                      "[\"menu\", \"" + sync.string() + "\", [\"" + (sync / "a").string() + "\"]]\n" +
                      "[\"choose\", \"Share link\"]\n" + "[\"choose\", \"No such item\"]\n" + "not json\n" +
                      "[\"watched\"]\n";
  testsupport::ChildProcess::Options options;
  options.standardInput = input;
  auto result = testsupport::run(MIRVANE_FINDER_PATH, {"session", FINDER_INTEGRATION_BUNDLE}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<Value> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) lines.push_back(Value::parse(line));
  ASSERT_EQ(lines.size(), 7u) << result.out;
  EXPECT_EQ(lines[0], Value());
  // The folder's entries come sorted by name, each with its badge, and null where the sync
  // application has no status. The doubled braces are fmt's way of writing single ones.
  EXPECT_EQ(lines[1],
            Value::parse(fmt::format(R"([{{"path":"{0}/a","badge":"SYNCED"}},{{"path":"{0}/b","badge":null}},)"
                                     R"({{"path":"{0}/folder","badge":null}}])",
                                     sync.string())));
  EXPECT_EQ(lines[2]["items"][0]["submenu"]["items"][0]["title"], "Share link");
  EXPECT_EQ(lines[3], Value());
  // The unknown item and the line that is not JSON are each answered with an error, and the
  // session goes on: the seventh answer is still a normal one.
  EXPECT_TRUE(lines[4].contains("error"));
  EXPECT_TRUE(lines[5].contains("error"));
  EXPECT_EQ(lines[6], Value::array({sync.string()}));
  EXPECT_EQ(app.callsOf("performAction:method:").back().arguments,
            (std::vector<Value>{(sync / "a").string(), "1::share"}));

  auto missing = testsupport::run(MIRVANE_FINDER_PATH, {"session", (dir / "nothing.appex").string()}, {});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("is not a bundle"), std::string::npos) << missing.err;
  // show keeps an extension that has run; one that cannot start at all is the end.
  auto missingShown =
      testsupport::run(MIRVANE_FINDER_PATH, {"show", (dir / "nothing.appex").string(), sync.string()}, {});
  EXPECT_EQ(missingShown.status, 2);
  EXPECT_NE(missingShown.err.find("is not a bundle"), std::string::npos) << missingShown.err;
  for (const char* form : {"session", "show"})
    EXPECT_EQ(testsupport::run(MIRVANE_FINDER_PATH, {form, "--help"}, {}).status, 0) << form;
  // "ten" is no version number, so the program has to refuse the option although the bundle after
  // it is good.
  EXPECT_NE(testsupport::run(MIRVANE_FINDER_PATH, {"session", "--system-version", "ten", FINDER_INTEGRATION_BUNDLE}, {})
                .status,
            0);
}

TEST_F(FinderExtension, ShowProgramPrintsBadgesLive) {
  SyncApplicationStandIn app;
  app.setFileStatus((sync / "a").string(), "SYNCED");
  testsupport::ChildProcess show(MIRVANE_FINDER_PATH, {"show", FINDER_INTEGRATION_BUNDLE, sync.string()});
  // The folder holds a, b and folder, so showing it asks three times. Waiting for the queries and
  // then for three full lines makes the next line the refresh's own.
  ASSERT_TRUE(app.waitForCalls("getFileStatus:", 3)) << show.standardError();
  ASSERT_TRUE(waitFor([&] { return testsupport::countOf(show.standardOutput(), "\n") >= 3; })) << show.standardError();
  app.callExtension("refreshPaths:", {Value{{(sync / "b").string(), "SYNCING"}}});
  ASSERT_TRUE(waitFor([&] { return testsupport::countOf(show.standardOutput(), "\n") >= 4; })) << show.standardError();
  std::istringstream out(show.standardOutput());
  std::vector<Value> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(Value::parse(line));
  EXPECT_EQ(lines[0], (Value{{"path", (sync / "a").string()}, {"badge", "SYNCED"}}));
  // The index is the point of the check: the refresh comes as a fourth line of its own and does
  // not change one of the first three.
  EXPECT_EQ(lines[3], (Value{{"path", (sync / "b").string()}, {"badge", "SYNCING"}}));
  // An interrupt is the regular way to end show, so it has to give exit status 0 and not death by
  // a signal.
  show.signal(SIGINT);
  EXPECT_EQ(show.wait(), 0);
}

// `show` sleeps until a stop signal or the extension's end, and tells the end as it
// comes: its main thread waits on both at once.
TEST_F(FinderExtension, ShowProgramSleepsUntilASignalAndOutlivesItsExtension) {
  SyncApplicationStandIn app;
  app.setFileStatus((sync / "a").string(), "SYNCED");
  testsupport::ChildProcess show(MIRVANE_FINDER_PATH, {"show", FINDER_INTEGRATION_BUNDLE, sync.string()});
  ASSERT_TRUE(waitFor([&] { return testsupport::countOf(show.standardOutput(), "\n") >= 3; })) << show.standardError();
  auto mainThread = [&](pid_t tid) { return tid == show.pid(); };
  // Done with its start once its main thread waits in poll (where the kernel says it sleeps).
  ASSERT_TRUE(waitFor([&] {
    return testsupport::readFile(fmt::format("/proc/{}/wchan", show.pid())) == "do_sys_poll";
  })) << show.standardError();
  const auto before = testsupport::voluntarySwitchesOfThreads(show.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the quiet time measured
  // The same measure as for the host: looking around once a second would give about three sleeps
  // in this time, above the one allowed. Only the main thread is counted.
  EXPECT_LE(sleepsBetween(before, testsupport::voluntarySwitchesOfThreads(show.pid()), mainThread), 1u);

  // The extension is the child of one of its threads.
  pid_t extension = -1;
  // The kernel lists children under the thread that started them, so each thread's list is read
  // until one yields a process id.
  for (const auto& [tid, ignored] : testsupport::voluntarySwitchesOfThreads(show.pid())) {
    std::istringstream children(testsupport::readFile(fmt::format("/proc/{}/task/{}/children", show.pid(), tid)));
    if (children >> extension) break;
  }
  // Guards the kill below as well as the search: with 0 or -1 in place of a process id, kill would
  // signal a whole group or every process it may reach.
  ASSERT_GT(extension, 0);
  ASSERT_EQ(kill(extension, SIGKILL), 0);
  // Its end is said, and show goes on: the keeper starts the extension again (a
  // minute after its last start). A stop signal still ends it at once.
  ASSERT_TRUE(waitFor([&] { return show.standardError().find("is gone") != std::string::npos; }))
      << show.standardError();
  EXPECT_TRUE(show.running());
  // Sent while the keeper waits to start the extension again, which can take up to a minute.
  // Ending within the 20 seconds allowed below shows that the signal cuts that wait short.
  ASSERT_EQ(kill(show.pid(), SIGTERM), 0);
  auto status = show.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << show.standardError();
  EXPECT_EQ(*status, 0);
}

}  // namespace
