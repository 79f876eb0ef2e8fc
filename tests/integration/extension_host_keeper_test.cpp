// The keeper that hosts the real extension bundle for a file manager that must never
// wait: answers arrive as events while the caller goes on, a hung sync application
// holds up nothing but the keeper's queue, menus and choices reach the sync
// application, and an extension that dies is started again at most once per interval.
// What an extension can make a host hold is bounded: a flood of badges keeps the
// newest, and a badge image that is a FIFO holds up nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "Emblems.h"
#include "SyncApplicationStandIn.h"
#include "TestSupport.h"
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSURL.h"

namespace {

namespace fs = std::filesystem;
using platform::ExtensionHostKeeper;
using platform::FIMenuKind;
using platform::Value;
using testsupport::SyncApplicationStandIn;
using Clock = std::chrono::steady_clock;
using Kind = ExtensionHostKeeper::Event::Kind;

class Events {
 public:
  void add(const ExtensionHostKeeper::Event& event) {
    {
      std::lock_guard guard(lock_);
      events_.push_back({event, Clock::now()});
    }
    changed_.notify_all();
  }
  // The first event from `from` on that `match` accepts, waiting at most `bound`.
  std::optional<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> wait(
      const std::function<bool(const ExtensionHostKeeper::Event&)>& match, std::size_t from = 0,
      std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    std::optional<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> found;
    changed_.wait_for(guard, bound, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (match(events_[i].first)) return found = events_[i], true;
      return false;
    });
    return found;
  }
  std::vector<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> all() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return events_.size();
  }
  std::size_t count(Kind kind, const std::string& path = {}) const {
    std::lock_guard guard(lock_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const auto& e) { return e.first.kind == kind && (path.empty() || e.first.path == path); });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> events_;
};

auto kindIs(Kind kind) {
  return [kind](const ExtensionHostKeeper::Event& e) { return e.kind == kind; };
}

class Keeper : public ::testing::Test {
 protected:
  Keeper() {
    fs::create_directories(dir / "root/var/run");
    fs::create_directories(dir / "home");
    fs::create_directories(sync);
    for (const char* name : {"a", "b", "c"}) testsupport::writeFile(sync / name, name);
    setenv("MIRVANE_ROOT", (dir / "root").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
  }
  ~Keeper() override {
    unsetenv("MIRVANE_ROOT");
    unsetenv("XDG_DATA_HOME");
  }

  // `observer` sees each event before it is kept (a badge event is kept unless
  // `keepBadges` is false: a flood would hold hundreds of thousands).
  std::unique_ptr<ExtensionHostKeeper> startKeeper(std::chrono::milliseconds interval = std::chrono::minutes(1),
                                                   const std::string& bundle = FINDER_INTEGRATION_BUNDLE,
                                                   ExtensionHostKeeper::Observer observer = {}, bool keepBadges = true,
                                                   double replyTimeout = 10) {
    ExtensionHostKeeper::Options options;
    options.host.bundlePath = bundle;
    options.host.replyTimeout = replyTimeout;
    options.host.logPath = (dir / "extension.log").string();
    options.restartInterval = interval;
    auto keeper = std::make_unique<ExtensionHostKeeper>(options, [this, observer, keepBadges](const auto& e) {
      if (observer) observer(e);
      if (keepBadges || e.kind != Kind::BadgeSet) events.add(e);
    });
    keeper->start();
    return keeper;
  }
  std::string path(const char* name) const { return (sync / name).string(); }
  std::string log() const {
    return fs::exists(dir / "extension.log") ? testsupport::readFile(dir / "extension.log") : std::string();
  }

  testsupport::TempDir dir;
  fs::path sync = dir / "Sync";
  Events events;
};

TEST_F(Keeper, AnswersArriveAsEventsWhileAHungSyncApplicationHoldsOnlyTheQueue) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setFileStatus(path("a"), "SYNCED");
  app.setFileStatus(path("b"), "ERROR");
  auto keeper = startKeeper();
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  EXPECT_EQ(keeper->state().badgeImages.size(), 3u);
  EXPECT_TRUE(keeper->isWatched(path("a")));
  EXPECT_TRUE(keeper->isWatched(sync.string()));
  EXPECT_FALSE(keeper->isWatched(sync.string() + " Old/a"));

  keeper->beginObservingDirectory(sync.string());
  app.holdAnswersOf("getFileStatus:");
  keeper->requestBadgeIdentifier(path("a"));
  ASSERT_TRUE(app.waitForCalls("getFileStatus:", 1));
  // While the sync application hangs, more requests only queue; a request for an
  // item whose request is still queued is not queued twice.
  for (int i = 0; i < 3; ++i) keeper->requestBadgeIdentifier(path("b"));
  EXPECT_EQ(events.count(Kind::BadgeSet), 0u);
  EXPECT_EQ(keeper->state().badges.size(), 0u);

  app.releaseAnswers();
  auto a = events.wait([&](const auto& e) { return e.kind == Kind::BadgeSet && e.path == path("a"); });
  auto b = events.wait([&](const auto& e) { return e.kind == Kind::BadgeSet && e.path == path("b"); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first.value, "SYNCED");
  EXPECT_EQ(b->first.value, "ERROR");
  // Each badge inside the watched folder names its item for the file manager to show again.
  EXPECT_EQ(a->first.showAgain, std::vector<std::string>{path("a")});
  EXPECT_EQ(b->first.showAgain, std::vector<std::string>{path("b")});
  EXPECT_EQ(app.callsOf("getFileStatus:").size(), 2u);
  EXPECT_EQ(keeper->state().badges.at(path("b")), "ERROR");

  // The observed folder reached the extension (its call was queued before the
  // requests that have been answered): a refresh inside it is a badge.
  app.callExtension("refreshPaths:", {Value{{path("c"), "SYNCING"}}});
  auto c = events.wait([&](const auto& e) { return e.kind == Kind::BadgeSet && e.path == path("c"); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.value, "SYNCING");
}

TEST_F(Keeper, MenusAndChoicesReachTheSyncApplication) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setMenu(Value{
      {"menu_title", "Mirvane"}, {"2::share", "Share link"}, {"1::sep", "separator"}, {"0::open", "Open in browser"}});
  auto keeper = startKeeper();
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));

  ExtensionHostKeeper::MenuRequest items{
      FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {path("b"), path("a")}};
  keeper->requestMenu(items);
  auto menu = events.wait(kindIs(Kind::MenuReady));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->first.menu, items);
  const Value& top = menu->first.value["items"][0];
  EXPECT_EQ(top["title"], "Mirvane");
  std::vector<std::string> titles;
  for (const auto& item : top["submenu"]["items"])
    titles.push_back(item["separator"].get<bool>() ? "---" : item["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"Open in browser", "---", "Share link"}));

  // A background menu asked for in between does not change what the choice means.
  ExtensionHostKeeper::MenuRequest background{FIMenuKind::FIMenuKindContextualMenuForContainer, sync.string(), {}};
  keeper->requestMenu(background);
  keeper->chooseMenuItem(items, "Share link");
  auto chosen = events.wait(kindIs(Kind::ItemChosen));
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->first.value.is_null()) << chosen->first.value;
  ASSERT_TRUE(app.waitForCalls("performAction:method:", 1));
  EXPECT_EQ(app.callsOf("performAction:method:")[0].arguments, (std::vector<Value>{path("b"), "2::share"}));

  keeper->chooseMenuItem(background, "Open in browser");
  ASSERT_TRUE(app.waitForCalls("performAction:method:", 2));
  EXPECT_EQ(app.callsOf("performAction:method:")[1].arguments, (std::vector<Value>{sync.string(), "0::open"}));

  // A title the menu does not hold is a failure the event carries; nothing is sent.
  ASSERT_TRUE(testsupport::waitFor([&] { return events.count(Kind::ItemChosen) == 2; }));
  std::size_t from = events.size();
  keeper->chooseMenuItem(items, "No such item");
  auto failed = events.wait(kindIs(Kind::ItemChosen), from);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->first.value.is_string());
  EXPECT_EQ(app.callsOf("performAction:method:").size(), 2u);
}

// A file manager that builds a menu once, as it opens, waits a moment for a menu
// not given yet: the answer is its first menu, and no second question follows; an
// answer later than the wait is a change, as for any other caller.
TEST_F(Keeper, AMenuNotGivenYetIsWaitedForABoundedMoment) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"0::open", "Open in browser"}});
  auto keeper = startKeeper();
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  // The watched folders' arrival asks for every menu again, once.
  ASSERT_TRUE(events.wait(kindIs(Kind::WatchedFoldersSet)));
  ASSERT_TRUE(events.wait(kindIs(Kind::MenusChanged)));
  const std::size_t menusChanged = events.count(Kind::MenusChanged);

  ExtensionHostKeeper::MenuRequest items{FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {path("a")}};
  Value first = keeper->menuFor(items, std::chrono::seconds(20));
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["items"][0]["title"], "Mirvane");
  ASSERT_TRUE(events.wait(kindIs(Kind::MenuReady)));
  EXPECT_EQ(keeper->menuFor(items), first);
  ASSERT_TRUE(testsupport::waitFor([&] { return events.count(Kind::MenuReady) == 2; }));
  EXPECT_EQ(events.count(Kind::MenusChanged), menusChanged);

  // A sync application that does not answer holds the caller no longer than its wait.
  app.holdAnswersOf("getMenuWithTitleForFile:");
  ExtensionHostKeeper::MenuRequest other{FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {path("b")}};
  EXPECT_TRUE(keeper->menuFor(other, std::chrono::milliseconds(100)).is_null());
  app.releaseAnswers();
  ASSERT_TRUE(events.wait([&](const auto& e) { return e.kind == Kind::MenuReady && e.menu == other; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return events.count(Kind::MenusChanged) == menusChanged + 1; }));
  EXPECT_TRUE(keeper->menuFor(other).is_object());
}

// A file manager may activate one item twice for one click: the same choice made
// again while the first is queued or carried out is that click, once.
TEST_F(Keeper, TheSameChoiceMadeAgainBeforeTheFirstIsCarriedOutIsOneAction) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  app.setMenu(Value{{"menu_title", "Mirvane"}, {"1::share", "Share link"}, {"2::open", "Open in browser"}});
  auto keeper = startKeeper();
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  ExtensionHostKeeper::MenuRequest items{FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {path("a")}};

  app.holdAnswersOf("performAction:method:");
  keeper->chooseMenuItem(items, "Share link");
  ASSERT_TRUE(app.waitForCalls("performAction:method:", 1));
  keeper->chooseMenuItem(items, "Share link");       // while the first is carried out
  keeper->chooseMenuItem(items, "Open in browser");  // another item: another click
  keeper->chooseMenuItem(items, "Open in browser");  // while that one is queued
  app.releaseAnswers();
  ASSERT_TRUE(testsupport::waitFor([&] { return events.count(Kind::ItemChosen) == 2; }));
  std::vector<Value> keys;
  for (const auto& call : app.callsOf("performAction:method:")) keys.push_back(call.arguments.at(1));
  EXPECT_EQ(keys, (std::vector<Value>{"1::share", "2::open"}));

  // Once carried out, the same item chosen again is a new click.
  keeper->chooseMenuItem(items, "Share link");
  ASSERT_TRUE(app.waitForCalls("performAction:method:", 3));
  ASSERT_TRUE(testsupport::waitFor([&] { return events.count(Kind::ItemChosen) == 3; }));
  EXPECT_EQ(app.callsOf("performAction:method:").size(), 3u);
}

TEST_F(Keeper, AnExtensionThatDiesIsStartedAgainAtMostOncePerInterval) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  const auto interval = std::chrono::milliseconds(2500);
  auto keeper = startKeeper(interval);
  auto first = events.wait(kindIs(Kind::Started));
  ASSERT_TRUE(first);
  keeper->beginObservingDirectory(sync.string());
  keeper->requestBadgeIdentifier(path("a"));
  ASSERT_TRUE(events.wait(kindIs(Kind::BadgeSet)));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t from = events.size();
    pid_t pid = keeper->extensionPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto ended = events.wait(kindIs(Kind::Ended), from);
    ASSERT_TRUE(ended);
    // Until it is back the host holds nothing of it, and requests go nowhere.
    EXPECT_TRUE(keeper->state().badges.empty());
    EXPECT_FALSE(keeper->isWatched(path("a")));
    keeper->requestBadgeIdentifier(path("b"));

    auto again = events.wait(kindIs(Kind::Started), from);
    ASSERT_TRUE(again);
    EXPECT_EQ(keeper->starts(), static_cast<unsigned>(round + 1));
    EXPECT_TRUE(keeper->isWatched(path("a")));
    EXPECT_NE(keeper->extensionPid(), pid);
    // The new extension knows the observed folder again.
    app.callExtension("refreshPaths:", {Value{{path("c"), "ERROR"}}});
    ASSERT_TRUE(events.wait(
        [&](const auto& e) { return e.kind == Kind::BadgeSet && e.path == path("c") && e.value == "ERROR"; }, from));
  }
  // Each death came soon after a start: the next start waited out the interval
  // from the one before it (the times are those of the events, which follow each
  // start by the extension's start-up time).
  std::vector<Clock::time_point> starts;
  for (const auto& [event, when] : events.all())
    if (event.kind == Kind::Started) starts.push_back(when);
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], interval - std::chrono::milliseconds(500)) << i;
}

TEST_F(Keeper, AnExtensionThatCannotStartIsTriedAgainLater) {
  auto keeper = startKeeper(std::chrono::minutes(1), (dir / "Missing.appex").string());
  auto failed = events.wait(kindIs(Kind::StartFailed));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->first.value.get<std::string>().find("Missing.appex"), std::string::npos);
  EXPECT_FALSE(keeper->running());
  // Requests without an extension are dropped, not queued for ever or raised.
  keeper->requestBadgeIdentifier(path("a"));
  keeper->requestMenu({});
  keeper->chooseMenuItem({}, "x");
  EXPECT_EQ(keeper->starts(), 1u);
}

TEST_F(Keeper, ABadBadgeInARefreshCostsOnlyItself) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  auto keeper = startKeeper();
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  keeper->beginObservingDirectory(sync.string());
  // The observed folder has reached the extension once a request queued after it is answered.
  keeper->requestBadgeIdentifier(path("a"));
  ASSERT_TRUE(events.wait(kindIs(Kind::BadgeSet)));

  app.callExtension(
      "refreshPaths:",
      {Value{{path("a"), "SYNCED"}, {path("b"), Value()}, {path("c"), 7}, {sync.string() + "/d", "ERROR"}}});
  auto d = events.wait([&](const auto& e) { return e.kind == Kind::BadgeSet && e.path == sync.string() + "/d"; });
  ASSERT_TRUE(d);
  auto badges = keeper->state().badges;
  EXPECT_EQ(badges.at(path("a")), "SYNCED");
  EXPECT_EQ(badges.at(sync.string() + "/d"), "ERROR");
  EXPECT_FALSE(badges.contains(path("b")));
  EXPECT_FALSE(badges.contains(path("c")));
  // One line for the call, naming how many entries were left out.
  std::string text = log();
  std::size_t lines = 0;
  for (std::size_t at = text.find("refreshPaths: skipped"); at != std::string::npos;
       at = text.find("refreshPaths: skipped", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("skipped 2 of 4 entries"), std::string::npos) << text;
}

TEST_F(Keeper, ABadgeFloodKeepsTheNewestBadges) {
  SyncApplicationStandIn app;
  app.setSyncingPaths(Value::array({sync.string()}));
  std::atomic<std::size_t> badgeEvents{0};
  auto keeper = startKeeper(
      std::chrono::minutes(1), FINDER_INTEGRATION_BUNDLE,
      [&](const ExtensionHostKeeper::Event& e) {
        if (e.kind == Kind::BadgeSet) ++badgeEvents;
      },
      false);
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  keeper->beginObservingDirectory(sync.string());
  keeper->requestBadgeIdentifier(path("a"));
  ASSERT_TRUE(testsupport::waitFor([&] { return badgeEvents > 0; }));

  // 400,000 distinct paths, in refreshes of a size the extension sets within its reply time.
  const std::size_t total = 400000, chunk = 10000;
  auto flooded = [&](std::size_t i) { return fmt::format("{}/flood/{:06}", sync.string(), i); };
  for (std::size_t from = 0; from < total; from += chunk) {
    Value refresh = Value::object();
    for (std::size_t i = from; i < from + chunk; ++i) refresh[flooded(i)] = "SYNCING";
    app.callExtension("refreshPaths:", {std::move(refresh)});
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return keeper->state().badges.contains(flooded(total - 1)); },
                                   std::chrono::seconds(60)));
  auto badges = keeper->state().badges;
  EXPECT_EQ(badges.size(), platform::kMaxHeldBadges);
  // The newest are those kept, the oldest those dropped.
  std::size_t newest = 0;
  for (std::size_t i = total - platform::kMaxHeldBadges; i < total; ++i) newest += badges.contains(flooded(i));
  EXPECT_EQ(newest, platform::kMaxHeldBadges);
  EXPECT_FALSE(badges.contains(flooded(0)));
  EXPECT_FALSE(badges.contains(path("a")));

  // Watched folders past the bound are refused whole; those set before stay.
  Value folders = Value::array();
  for (std::size_t i = 0; i <= platform::kMaxWatchedFolders; ++i) folders.push_back(fmt::format("/F/{}", i));
  EXPECT_THROW(app.callExtension("updateSyncingPaths:", {folders}), platform::NSException);
  EXPECT_EQ(keeper->state().watchedFolders, std::vector<std::string>{sync.string()});
}

// An extension that sends what no extension should: strings of 1 MiB, many large
// images, more bytes of badges than a host keeps, menus of 100,000 items and of too
// many bytes. What the host keeps stays within its bounds, each bound is logged once
// for a run of the extension, and ordinary badges and menus go on working.
TEST_F(Keeper, WhatAnExtensionSendsIsBoundedInLengthAndBytes) {
  SyncApplicationStandIn app;
  testsupport::StandardErrorCapture hostLog(dir / "host.log");
  // A menu of 100,000 items takes its time to make and send, on a loaded machine under
  // a sanitizer: the host waits for it, and the test for its answer, with a wide margin.
  auto keeper = startKeeper(std::chrono::milliseconds(500), HOST_PROBE_BUNDLE, {}, false, 120);
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  ASSERT_TRUE(app.waitForCalls("registerSyncExtension:", 1));
  // A call of the host as the extension makes it: refused or not.
  auto refused = [&](const std::string& selector, std::vector<Value> arguments) {
    Value answer = app.callExtension("callHost:arguments:", {selector, Value(std::move(arguments))});
    return answer.is_object() && answer.contains("refused");
  };
  auto url = [](const std::string& path) { return platform::NSURL::fileURLWithPath(path, false).value(); };
  const std::string mebibyte(1 << 20, 'm');
  ASSERT_FALSE(refused("setDirectoryURLs:", {Value::array({url(sync.string())})}));

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(refused("setBadgeIdentifier:forURL:", {"SYNCED", url(sync.string() + "/" + mebibyte)}));
    EXPECT_TRUE(refused("setBadgeIdentifier:forURL:", {mebibyte, url(path("a"))}));
    EXPECT_TRUE(refused("setBadgeImage:label:forBadgeIdentifier:", {Value(), mebibyte, "SYNCED"}));
    EXPECT_TRUE(refused("setDirectoryURLs:", {Value::array({url("/" + mebibyte)})}));
  }
  EXPECT_EQ(keeper->state().watchedFolders, std::vector<std::string>{sync.string()});
  EXPECT_TRUE(keeper->state().badges.empty());

  // As many images as a host takes, each as large as it takes them, then one more.
  const std::string longPath = "/" + std::string(platform::kMaxPathBytes - 1, 'p');
  auto image = [&](std::size_t i) {
    return std::vector<Value>{
        Value{{"name", std::string(platform::kMaxLabelBytes, 'n')}, {"path", longPath}, {"type", "icns"}},
        std::string(platform::kMaxLabelBytes, 'L'), fmt::format("{:0>256}", i)};
  };
  for (std::size_t i = 0; i < platform::kMaxBadgeImages; ++i)
    ASSERT_FALSE(refused("setBadgeImage:label:forBadgeIdentifier:", image(i)));
  EXPECT_TRUE(refused("setBadgeImage:label:forBadgeIdentifier:", image(platform::kMaxBadgeImages)));

  // Badges on 4,000-byte paths, twice the bytes a host keeps, in chunks of a size the
  // extension sets within its reply time; each chunk in a folder of its own.
  const std::size_t chunk = 500, chunks = 2 * platform::kMaxHeldBytes / (chunk * 8000) + 1;
  auto folder = [&](std::size_t c) { return fmt::format("{}/flood{}", sync.string(), c); };
  for (std::size_t c = 0; c < chunks; ++c)
    ASSERT_EQ(app.callExtension("floodBadges:folder:count:pathBytes:", {"SYNCING", folder(c), chunk, 4000}), 0) << c;
  EXPECT_LE(keeper->heldBytes(), platform::kMaxHeldBytes);
  auto state = keeper->state();
  EXPECT_EQ(state.badgeImages.size(), platform::kMaxBadgeImages);
  std::size_t last = 0, first = 0;
  for (const auto& [path, badge] : state.badges) {
    last += path.starts_with(folder(chunks - 1) + "/");
    first += path.starts_with(folder(0) + "/");
  }
  EXPECT_EQ(last, chunk);  // the newest are kept...
  EXPECT_EQ(first, 0u);    // ...and the oldest dropped
  // Nothing here shows those items, so the keeper holds every answer it got, within
  // its bound.
  EXPECT_GT(keeper->answeredBytes(), 0u);
  EXPECT_LE(keeper->answeredBytes(), 8u << 20);

  // Menus, each for an item of its own: the largest a host takes is shown, larger
  // ones are no menu, and so nothing the file manager could show.
  struct MenuCase {
    const char* name;
    std::size_t items, titleBytes;
    bool shown;
  } menus[] = {
      {"the most items a host takes (with the entry that holds them)", platform::kMaxMenuItems - 1, 8, true},
      {"one item more", platform::kMaxMenuItems, 8, false},
      {"100,000 items", 100000, 8, false},
      {"more bytes than a host takes", 4000, 200, false},
      {"a title too long", 1, platform::kMaxLabelBytes + 1, false},
      {"an ordinary menu after them", 3, 10, true},
  };
  std::size_t index = 0;
  auto menuOf = [&](std::size_t items, std::size_t titleBytes) {
    app.callExtension("answerMenuOfItems:titleBytes:", {items, titleBytes});
    ExtensionHostKeeper::MenuRequest request{
        FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {path("a") + std::to_string(index++)}};
    keeper->requestMenu(request);
    auto ready = events.wait([&](const auto& e) { return e.kind == Kind::MenuReady && e.menu == request; }, 0,
                             std::chrono::seconds(120));
    return std::pair(request, ready ? std::optional(ready->first.value) : std::nullopt);
  };
  for (const auto& c : menus) {
    SCOPED_TRACE(c.name);
    auto [request, menu] = menuOf(c.items, c.titleBytes);
    ASSERT_TRUE(menu);
    if (c.shown) {
      ASSERT_TRUE(menu->is_object());
      EXPECT_EQ((*menu)["items"][0]["submenu"]["items"].size(), c.items);
    } else {
      EXPECT_TRUE(menu->is_null()) << menu->dump().substr(0, 200);
      EXPECT_TRUE(keeper->menuFor(request).is_null());
    }
  }
  // Large menus for many items: the keeper keeps no more of them than four of the largest.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(menuOf(4000, 100).second.value_or(Value()).is_object());
  EXPECT_LE(keeper->heldMenuBytes(), 4 * platform::kMaxMenuBytes);

  EXPECT_EQ(hostLog.lines("longer than the"), 1u) << hostLog.text();
  EXPECT_EQ(hostLog.lines("badge images; more are refused"), 1u) << hostLog.text();
  EXPECT_EQ(hostLog.lines("the badges set longest ago are dropped"), 1u) << hostLog.text();
  EXPECT_EQ(hostLog.lines("too large to show"), 1u) << hostLog.text();
  EXPECT_EQ(hostLog.lines("gave no menu"), 0u) << hostLog.text();

  // An ordinary badge is kept as before; a new run of the extension logs its own
  // refusals anew.
  EXPECT_FALSE(refused("setBadgeIdentifier:forURL:", {"SYNCED", url(path("a"))}));
  EXPECT_EQ(keeper->state().badges.at(path("a")), "SYNCED");
  std::size_t from = events.size();
  ASSERT_EQ(kill(keeper->extensionPid(), SIGKILL), 0);
  ASSERT_TRUE(events.wait(kindIs(Kind::Started), from));
  ASSERT_TRUE(app.waitForCalls("registerSyncExtension:", 2));
  EXPECT_TRUE(refused("setBadgeIdentifier:forURL:", {"SYNCED", url(sync.string() + "/" + mebibyte)}));
  EXPECT_EQ(hostLog.lines("longer than the"), 2u) << hostLog.text();
}

// A badge image that is a FIFO, as the GNOME Files module makes emblems of badge
// images: the host's thread goes on, and the extension's death after it is noticed
// and the extension started again.
TEST_F(Keeper, AFifoBadgeImageHoldsUpNothing) {
  SyncApplicationStandIn app;
  fs::path fifo = dir / "fifo.icns", good = dir / "good.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  testsupport::writeFile(good, png);
  fs::create_directories(dir / "emblems");

  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, filemanagers::EmblemMaker::Made> made;
  filemanagers::EmblemMaker maker((dir / "emblems").string(), [&](const filemanagers::EmblemMaker::Made& m) {
    std::lock_guard guard(lock);
    made[m.identifier] = m;
    changed.notify_all();
  });
  auto keeper =
      startKeeper(std::chrono::milliseconds(1000), HOST_PROBE_BUNDLE, [&](const ExtensionHostKeeper::Event& e) {
        if (e.kind == Kind::BadgeImageSet) maker.make(e.path, e.value["image"]);
      });
  ASSERT_TRUE(events.wait(kindIs(Kind::Started)));
  ASSERT_TRUE(app.waitForCalls("registerSyncExtension:", 1));

  app.callExtension("setBadgeImagePath:identifier:", {fifo.string(), "FIFO"});
  app.callExtension("setBadgeImagePath:identifier:", {good.string(), "GOOD"});
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return made.size() == 2; }));
    EXPECT_FALSE(made.at("FIFO").written);
    EXPECT_TRUE(made.at("GOOD").written);
  }
  EXPECT_EQ(testsupport::readFile(dir / "emblems/hicolor/128x128/emblems/emblem-mirvane-good.png"), png);
  EXPECT_EQ(keeper->state().badgeImages.size(), 2u);

  std::size_t from = events.size();
  pid_t pid = keeper->extensionPid();
  ASSERT_GT(pid, 0);
  auto killed = Clock::now();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto ended = events.wait(kindIs(Kind::Ended), from);
  ASSERT_TRUE(ended);
  EXPECT_LE(ended->second - killed, std::chrono::seconds(5));
  ASSERT_TRUE(events.wait(kindIs(Kind::Started), from));
  EXPECT_EQ(keeper->starts(), 2u);
  EXPECT_NE(keeper->extensionPid(), pid);
}

}  // namespace
