// The file manager's view on its own: which folders are observed as windows move,
// which items are shown again and when, the answered handshake and the menu cache,
// with what the extension has told given by a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/FinderSyncHost/FileManagerView.h"

namespace {

using platform::FileManagerView;
using platform::FIMenuKind;
using platform::Value;
using Strings = std::vector<std::string>;

// What the extension has told, as a table the test changes between steps.
struct TableTold final : FileManagerView::Told {
  explicit TableTold(Strings watchedFolders = {}, std::map<std::string, Value> badgesSet = {})
      : watched(std::move(watchedFolders)), badges(std::move(badgesSet)) {}

  Strings watched;
  std::map<std::string, Value> badges;

  bool isWatched(const std::string& path) const override { return platform::isInsideAnyFolder(watched, path); }
  std::optional<Value> badge(const std::string& path) const override {
    auto it = badges.find(path);
    return it != badges.end() ? std::optional<Value>(it->second) : std::nullopt;
  }
  Strings watchedFolders() const override { return watched; }
};

// One input to the view and the folders it must begin and end observing.
struct Step {
  enum Op { ShowFolder, HideFolder, ShowItem, ItemGone, SetWatched, ExtensionGone } op;
  std::string path;  // SetWatched: the one folder watched ("" for none)
  Strings begin = {};
  Strings end = {};
};

FileManagerView::Observing apply(FileManagerView& view, TableTold& told, const Step& step) {
  switch (step.op) {
    case Step::ShowFolder:
      return view.showFolder(step.path);
    case Step::HideFolder:
      return view.showFolder(std::nullopt);
    case Step::ShowItem:
      return view.showItem(step.path).observing;
    case Step::ItemGone:
      return view.itemGone(step.path);
    case Step::SetWatched:
      told.watched = step.path.empty() ? Strings{} : Strings{step.path};
      return view.watchedFoldersSet(told.watched).observing;
    case Step::ExtensionGone:
      told.watched.clear();
      return view.extensionGone().observing;
  }
  return {};
}

TEST(FileManagerView, ObservedFoldersFollowTheShownOnes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a watched folder seen from its parent is observed, and no longer once the window moves on",
       {{Step::SetWatched, "/h/Sync"},
        {Step::ShowFolder, "/h", {"/h/Sync"}},
        {Step::ShowFolder, "/h/", {}},  // the same folder, written with its slash
        {Step::ShowFolder, "/h/Sync"},  // now the shown folder itself: still the one observed
        {Step::ShowFolder, "/h/Sync/a", {"/h/Sync/a"}, {"/h/Sync"}},
        {Step::ShowFolder, "/elsewhere", {}, {"/h/Sync/a"}}}},
      {"a window leaving a watched folder ends its observing; hiding it too",
       {{Step::SetWatched, "/s"},
        {Step::ShowFolder, "/s/a", {"/s/a"}},
        {Step::ShowFolder, "/t", {}, {"/s/a"}},
        {Step::ShowFolder, "/s/b", {"/s/b"}},
        {Step::HideFolder, "", {}, {"/s/b"}}}},
      {"two windows: the first one's folder stays observed while items shown in it remain",
       {{Step::SetWatched, "/s"},
        {Step::ShowFolder, "/s/a", {"/s/a"}},
        {Step::ShowItem, "/s/a/f"},
        {Step::ShowItem, "/s/a/g"},
        {Step::ShowFolder, "/s/b", {"/s/b"}},
        {Step::ItemGone, "/s/a/f"},
        {Step::ItemGone, "/s/a/g", {}, {"/s/a"}},
        {Step::ItemGone, "/s/a/g"}}},  // gone twice: nothing more
      {"items shown outside the watched folders observe nothing",
       {{Step::SetWatched, "/s"}, {Step::ShowFolder, "/t", {}}, {Step::ShowItem, "/t/f", {}}}},
      {"an item shown before any folder is watched observes its folder once that folder is",
       {{Step::ShowItem, "/s/a/f"}, {Step::SetWatched, "/s", {"/s/a"}}, {Step::SetWatched, "/u", {}, {"/s/a"}}}},
      {"the extension going ends every observing, and the next watched folders begin it again",
       {{Step::SetWatched, "/s"},
        {Step::ShowFolder, "/s/a", {"/s/a"}},
        {Step::ShowItem, "/s/b/f", {"/s/b"}},
        {Step::ExtensionGone, "", {}, {"/s/a", "/s/b"}},
        {Step::SetWatched, "/s", {"/s/a", "/s/b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableTold told;
    FileManagerView view(told);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i << " (" << c.steps[i].path << ")");
      const auto change = apply(view, told, c.steps[i]);
      EXPECT_EQ(change.begin, c.steps[i].begin);
      EXPECT_EQ(change.end, c.steps[i].end);
    }
  }
}

TEST(FileManagerView, ObservedFoldersAreBounded) {
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  for (std::size_t i = 0; i < FileManagerView::kMaxObserved + 10; ++i) view.showItem("/s/" + std::to_string(i) + "/f");
  EXPECT_EQ(view.observing().size(), FileManagerView::kMaxObserved);
}

TEST(FileManagerView, ABadgeJustArrivedIsTakenByTheNextQuestionOnly) {
  // Each case prepares the view, then asks about /s/f: whether that question goes
  // to the extension.
  enum Op { Show, Badge, Gone, Again, Replaced };
  struct Case {
    const char* name;
    std::vector<Op> before;
    bool asks;
  } cases[] = {
      {"a first question", {}, true},
      {"the question right after the badge arrived", {Show, Badge}, false},
      {"a second question after the badge arrived", {Show, Badge, Show}, true},
      {"a badge arrived twice is one answer", {Show, Badge, Badge, Show}, true},
      {"the item went meanwhile", {Show, Badge, Gone}, true},
      {"the extension went meanwhile", {Show, Badge, Again}, true},
      {"another extension took its place meanwhile", {Show, Badge, Replaced}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableTold told{{"/s"}, {{"/s/f", "SYNCED"}}};
    FileManagerView view(told);
    for (Op op : c.before) {
      if (op == Show) EXPECT_EQ(view.showItem("/s/f").badge, "SYNCED");
      if (op == Badge) EXPECT_TRUE(view.badgeSet("/s/f").shown);
      if (op == Gone) view.itemGone("/s/f");
      if (op == Again) view.extensionGone();
      if (op == Replaced) view.forgetAnswers();
    }
    EXPECT_EQ(view.showItem("/s/f").ask, c.asks);
  }
}

TEST(FileManagerView, OutsideTheWatchedFoldersNothingIsAskedOrShown) {
  TableTold told{{"/s"}, {{"/t/f", "SYNCED"}}};
  FileManagerView view(told);
  EXPECT_FALSE(view.badgeSet("/t/f").shown);
  const auto shown = view.showItem("/t/f");
  EXPECT_FALSE(shown.ask);
  EXPECT_EQ(shown.badge, std::nullopt);
  EXPECT_EQ(view.answeredBytes(), 0u);
}

TEST(FileManagerView, ShowBadgesAgainNamesTheBadgedItemsAndAnswersThem) {
  TableTold told{{"/s"}, {{"/s/a", "SYNCED"}, {"/s/b", Value()}}};
  FileManagerView view(told);
  for (const char* item : {"/s/a", "/s/b", "/s/c"}) view.showItem(item);
  EXPECT_EQ(view.showBadgesAgain(), Strings{"/s/a"});
  EXPECT_FALSE(view.showItem("/s/a").ask);  // shown again without a new request
  EXPECT_TRUE(view.showItem("/s/b").ask);
}

TEST(FileManagerView, ItemsAreShownAgainWhenTheWatchedFoldersChangeOrTheExtensionGoes) {
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  view.watchedFoldersSet(told.watched);
  // Once folders are named only the items inside them are kept, and each kept is
  // shown again as the folders change.
  for (const char* item : {"/s/a", "/s/b", "/t/c"}) view.showItem(item);
  told.watched = {"/t"};
  EXPECT_EQ(view.watchedFoldersSet(told.watched).showAgain, (Strings{"/s/a", "/s/b"}));
  view.showItem("/t/c");
  told.watched = {"/s", "/t"};
  EXPECT_EQ(view.watchedFoldersSet(told.watched).showAgain, Strings{"/t/c"});
  EXPECT_EQ(view.extensionGone().showAgain, Strings{"/t/c"});
}

TEST(FileManagerView, ANameThatIsNotUtf8IsShownAgainWhenItsTextGetsABadge) {
  const std::string raw = "/s/caf\xe9";            // as the file system has it
  const std::string shown = "/s/caf\xef\xbf\xbd";  // as it travels, and as a real name too
  const std::string otherRaw = "/s/caf\xe8";       // another name showing as the same text
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  for (const auto& item : {raw, shown, otherRaw, std::string("/s/cafe")}) view.showItem(item);
  struct Case {
    std::string badged;
    Strings showAgain;
  } cases[] = {
      {shown, {otherRaw, raw}},  // both raw names; the text's own item is the badge's
      {"/s/cafe", {}},
      {"/s/other\xef\xbf\xbd", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.badged);
    auto showAgain = view.badgeSet(c.badged).showAgain;
    std::sort(showAgain.begin(), showAgain.end());
    auto expected = c.showAgain;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(showAgain, expected);
  }
}

FileManagerView::MenuRequest itemsMenu(Strings selection) {
  return {FIMenuKind::FIMenuKindContextualMenuForItems, std::nullopt, std::move(selection)};
}

Value menuTitled(const std::string& title) {
  return Value{{"title", ""}, {"items", Value::array({Value{{"title", title}}})}};
}

TEST(FileManagerView, AMenuAskedBeforeAndAfterItsAnswer) {
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  const auto request = itemsMenu({"/s/a"});

  auto first = view.menuAsked(request);
  EXPECT_FALSE(first.held);
  EXPECT_TRUE(first.ask);
  EXPECT_EQ(view.heldMenu(request), nullptr);

  EXPECT_TRUE(view.menuArrived(request, menuTitled("Share")));  // new: the file manager asks again
  auto taking = view.menuAsked(request);
  EXPECT_TRUE(taking.held);
  EXPECT_EQ(taking.menu, menuTitled("Share"));
  EXPECT_FALSE(taking.ask);  // it takes the one just arrived

  EXPECT_TRUE(view.menuAsked(request).ask);                      // a later question asks afresh
  EXPECT_FALSE(view.menuArrived(request, menuTitled("Share")));  // the same menu: nothing to show again
  EXPECT_TRUE(view.menuAsked(request).ask);
  EXPECT_TRUE(view.menuArrived(request, menuTitled("Share link")));
  EXPECT_GT(view.heldMenuBytes(), 0u);

  // A caller that waits shows the answer itself.
  const auto waited = itemsMenu({"/s/b"});
  view.awaitMenu(waited);
  view.awaitMenu(waited);
  EXPECT_FALSE(view.menuArrived(waited, menuTitled("One")));
  view.stopAwaiting(waited);
  EXPECT_FALSE(view.menuArrived(waited, menuTitled("Two")));  // the other caller still waits
  view.stopAwaiting(waited);
  EXPECT_TRUE(view.menuArrived(waited, menuTitled("Three")));

  view.extensionGone();
  EXPECT_EQ(view.heldMenu(request), nullptr);
  EXPECT_EQ(view.heldMenuBytes(), 0u);
}

TEST(FileManagerView, AMenuNamingAnythingOutsideTheWatchedFoldersIsRefused) {
  using Request = FileManagerView::MenuRequest;
  struct Case {
    const char* name;
    Request request;
    bool refused;
  } cases[] = {
      {"items inside", itemsMenu({"/s/a", "/s/b"}), false},
      {"one item outside", itemsMenu({"/s/a", "/t/b"}), true},
      {"no selection", itemsMenu({}), true},
      {"the shown folder inside", {FIMenuKind::FIMenuKindContextualMenuForContainer, "/s/a", {}}, false},
      {"the shown folder outside", {FIMenuKind::FIMenuKindContextualMenuForContainer, "/t", {"/s/a"}}, true},
      {"no shown folder", {FIMenuKind::FIMenuKindContextualMenuForContainer, std::nullopt, {"/s/a"}}, true},
  };
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = view.menuAsked(c.request);
    EXPECT_EQ(answer.refused, c.refused);
    EXPECT_EQ(answer.ask, !c.refused);
  }
}

TEST(FileManagerView, HeldMenusAreBoundedInNumberAndBytes) {
  TableTold told{{"/s"}, {}};
  FileManagerView view(told);
  const auto first = itemsMenu({"/s/0"});
  for (std::size_t i = 0; i <= FileManagerView::kMaxMenus; ++i)
    view.menuArrived(itemsMenu({"/s/" + std::to_string(i)}), menuTitled("Share"));
  EXPECT_EQ(view.heldMenu(first), nullptr);  // past the count, all were forgotten
  EXPECT_NE(view.heldMenu(itemsMenu({"/s/" + std::to_string(FileManagerView::kMaxMenus)})), nullptr);

  // Menus whose bytes pass the bound: each arrival that would pass it forgets the rest.
  Value large{{"title", ""}, {"items", Value::array()}};
  for (int i = 0; i < 64; ++i) large["items"].push_back(Value{{"title", std::string(platform::kMenuItemBytes, 't')}});
  for (int i = 0; i < 4096; ++i) {
    view.menuArrived(itemsMenu({"/s/large" + std::to_string(i)}), large);
    ASSERT_LE(view.heldMenuBytes(), FileManagerView::kMaxMenusBytes);
  }
}

}  // namespace
