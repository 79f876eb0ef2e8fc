// The keeper that hosts the real extension bundle for a file manager that must never
// wait: answers arrive as events while the caller goes on, a hung sync application
// holds up nothing but the keeper's queue, menus and choices reach the sync
// application, and an extension that dies is started again at most once per interval.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "SyncApplicationStandIn.h"
#include "TestSupport.h"
#include "platform/FinderSync/ExtensionHostKeeper.h"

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
  // The first event from `from` on that `match` accepts, waiting at most 20 seconds.
  std::optional<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> wait(
      const std::function<bool(const ExtensionHostKeeper::Event&)>& match, std::size_t from = 0) {
    std::unique_lock guard(lock_);
    std::optional<std::pair<ExtensionHostKeeper::Event, Clock::time_point>> found;
    changed_.wait_for(guard, std::chrono::seconds(20), [&] {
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

  std::unique_ptr<ExtensionHostKeeper> startKeeper(std::chrono::milliseconds interval = std::chrono::minutes(1),
                                                   const std::string& bundle = FINDER_INTEGRATION_BUNDLE) {
    ExtensionHostKeeper::Options options;
    options.host.bundlePath = bundle;
    options.host.logPath = (dir / "extension.log").string();
    options.restartInterval = interval;
    auto keeper = std::make_unique<ExtensionHostKeeper>(options, [this](const auto& e) { events.add(e); });
    keeper->start();
    return keeper;
  }
  std::string path(const char* name) const { return (sync / name).string(); }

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

}  // namespace
