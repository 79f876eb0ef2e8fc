// The extension's pure pieces on plain data: the rank rule and the key order, the
// menu an item dictionary gives, the observed-folder prefix test, the system
// version gate, and how strictly the sync application's answers are read.
#include <gtest/gtest.h>

#include <climits>

#include "FinderSync.h"
#include "platform/AppKit/NSMenu.h"
#include "platform/Foundation/NSURL.h"

namespace {

using platform::NSException;
using platform::NSMenu;
using platform::NSURL;
using platform::Value;

// The rank is read as a leading integer: blanks and one sign may come first, and reading stops at
// the first character that is not a digit, so "12abc::d" gives 12. Where no digits follow, as in
// "x::y" or "- 4::s" with its blank after the sign, the rank is 0. Numbers too large for long long
// stop at its limits instead of wrapping.
TEST(FinderSyncRank, ReadsTheIntegerBeforeTheFirstSeparator) {
  const std::pair<const char*, long long> cases[] = {
      {"10::a", 10},
      {"2::b", 2},
      {"-1::c", -1},
      {"x::y", 0},
      {"menu_title", 0},
      {"  7::z", 7},
      {"+3::q", 3},
      {"12abc::d", 12},
      {"5", 5},
      {"::x", 0},
      {"3::4::x", 3},
      {"\t-8::t", -8},
      {"- 4::s", 0},
      {"", 0},
      {"99999999999999999999::big", LLONG_MAX},
      {"-99999999999999999999::small", LLONG_MIN},
  };
  for (const auto& [key, rank] : cases) EXPECT_EQ(FinderSync::getRank(key), rank) << key;
}

// As text "10" would sort before "2"; by rank it comes after. "x::a" and "0::b" both rank 0 and
// compare as the same, so the comparison leaves their order open.
TEST(FinderSyncRank, SortComparesRanksAsNumbers) {
  EXPECT_EQ(FinderSync::sort("2::a", "10::b", nullptr), platform::NSOrderedAscending);
  EXPECT_EQ(FinderSync::sort("10::a", "2::b", nullptr), platform::NSOrderedDescending);
  EXPECT_EQ(FinderSync::sort("x::a", "0::b", nullptr), platform::NSOrderedSame);
  EXPECT_EQ(FinderSync::sort("-1::a", "menu_title", nullptr), platform::NSOrderedAscending);
}

// The submenu as a list of titles, "---" for a separator.
std::vector<std::string> submenuTitles(const NSMenu& menu) {
  // Takes the first entry and its submenu for granted; the caller asserts that both exist before
  // it calls this.
  std::vector<std::string> titles;
  for (const auto& item : menu.itemArray().at(0)->submenu()->itemArray())
    titles.push_back(item->isSeparatorItem() ? "---" : item->title().value_or("(none)"));
  return titles;
}

// The menu is a single entry titled by "menu_title", and the other keys fill its submenu in rank
// order. A value of "separator" becomes a line, so ranks 1 to 4 in the separator case give A,
// line, B, line. An empty dictionary still yields the entry, untitled and with an empty submenu.
TEST(FinderSyncMenu, ItemDictionariesGiveTheirMenus) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> items;
    std::optional<std::string> title;
    std::vector<std::string> submenu;
  };
  const Case cases[] = {
      {"numeric order",
       {{"menu_title", "Mirvane"}, {"10::a", "Ten"}, {"2::b", "Two"}, {"-1::c", "Minus one"}},
       "Mirvane",
       {"Minus one", "Two", "Ten"}},
      {"ranks without a number",
       {{"menu_title", "M"}, {"x::y", "No number"}, {"1::a", "One"}, {"-1::b", "Minus one"}},
       "M",
       {"Minus one", "No number", "One"}},
      {"separators by rank",
       {{"menu_title", "M"}, {"3::b", "B"}, {"2::line", "separator"}, {"1::a", "A"}, {"4::end", "separator"}},
       "M",
       {"A", "---", "B", "---"}},
      {"only the title", {{"menu_title", "Only"}}, "Only", {}},
      {"no dictionary at all", {}, std::nullopt, {}},
      {"items without a title", {{"1::a", "A"}}, std::nullopt, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinderSync extension;
    extension.actionDictionary = c.items;
    auto menu = extension.menuFromActionDictionary();
    EXPECT_EQ(menu->title(), c.title);
    // Fatal on failure, because the next lines index the first entry.
    ASSERT_EQ(menu->numberOfItems(), 1u);
    const auto& entry = *menu->itemArray()[0];
    EXPECT_EQ(entry.title(), c.title);
    // The top entry carries no action of its own; the submenu's items do, as checked below.
    EXPECT_EQ(entry.action(), "");
    EXPECT_EQ(entry.keyEquivalent(), "");
    ASSERT_TRUE(entry.submenu());
    EXPECT_EQ(entry.submenu()->title(), c.title);
    EXPECT_EQ(submenuTitles(*menu), c.submenu);
    for (const auto& item : entry.submenu()->itemArray()) {
      if (item->isSeparatorItem()) continue;
      EXPECT_EQ(item->action(), "performAction:");
      EXPECT_EQ(item->keyEquivalent(), "");
    }
  }
}

TEST(FinderSyncMenu, TravelsAsAValueAndComesBackWhole) {
  FinderSync extension;
  extension.actionDictionary = {{"menu_title", "Mirvane"}, {"1::a", "Share"}, {"2::s", "separator"}};
  Value tree = extension.menuFromActionDictionary()->value();
  EXPECT_EQ(NSMenu::fromValue(tree)->value(), tree);
  // Rank 1 puts "Share" at index 0 of the submenu, so the separator with rank 2 is at index 1.
  EXPECT_EQ(tree["items"][0]["submenu"]["items"][1]["separator"], true);
  for (const char* bad : {R"("menu")", R"({"items": 3})", R"({"title": 4})", R"({"items": [{"title": 5}]})"})
    EXPECT_THROW(NSMenu::fromValue(Value::parse(bad)), NSException) << bad;
  Value deep = Value::object();
  // Each turn wraps the tree so far as the submenu of a one-item menu. Every level is well formed,
  // so it is the nesting 200 deep that must be refused.
  for (int i = 0; i < 200; ++i) deep = Value{{"items", Value::array({Value{{"title", "x"}, {"submenu", deep}}})}};
  EXPECT_THROW(NSMenu::fromValue(deep), NSException);
}

// The test compares raw text and ignores component boundaries: with /A/Sync observed, "/A/Sync
// Old/x" and "/A/Syncing" count as observed too. platform::isInsideFolder, by contrast, goes by
// whole components.
TEST(FinderSyncObserving, IsARawCaseSensitivePrefixTest) {
  FinderSync extension;
  EXPECT_FALSE(extension.isObservingPath("/A/Sync/x"));  // nothing observed
  extension.beginObservingDirectoryAtURL(NSURL::fileURLWithPath("/A/Sync", true));
  const std::pair<const char*, bool> cases[] = {
      {"/A/Sync", true},    {"/A/Sync/x", true}, {"/A/Sync Old/x", true}, {"/A/Syncing", true},
      {"/a/sync/x", false}, {"/A", false},       {"/B/Sync", false},      {"", false},
  };
  for (const auto& [path, observed] : cases) EXPECT_EQ(extension.isObservingPath(path), observed) << path;

  // Ending a folder that was never begun leaves the set as it was.
  extension.endObservingDirectoryAtURL(NSURL::fileURLWithPath("/Never/Begun", true));
  EXPECT_EQ(extension.observedDirectories, std::set<std::string>{"/A/Sync"});
  // The trailing slash does not matter: the URL's path drops it, so this ends the folder begun as
  // /A/Sync.
  extension.endObservingDirectoryAtURL(NSURL::fileURLWithPath("/A/Sync/", true));
  EXPECT_FALSE(extension.isObservingPath("/A/Sync/x"));
}

// The major number decides before the minor: 11.0 is offered although 0 is below 11, and 9.12 is
// not although 12 is above it.
TEST(FinderSyncMenu, IsOfferedFromSystem10_11On) {
  const std::tuple<long, long, bool> cases[] = {
      {10, 10, false}, {10, 11, true}, {10, 15, true}, {11, 0, true}, {12, 3, true}, {14, 6, true}, {9, 12, false},
  };
  for (const auto& [major, minor, offered] : cases)
    EXPECT_EQ(FinderSync::offersMenuOnSystem({major, minor, 0}), offered) << major << "." << minor;
}

// A null answer means "nothing" and gives an empty result, while a value of the wrong shape
// throws. For lists and item dictionaries one bad element spoils the whole answer; badge
// dictionaries drop the bad entry and keep the rest.
TEST(FinderSyncAnswers, AreReadStrictly) {
  EXPECT_TRUE(pathListFromValue(Value()).empty());
  EXPECT_EQ(pathListFromValue(Value::parse(R"(["/a", "/b"])")), (std::vector<std::string>{"/a", "/b"}));
  for (const char* bad : {R"(42)", R"("/a")", R"(["/a", 3])", R"({"a": "/a"})", R"([null])"})
    EXPECT_THROW(pathListFromValue(Value::parse(bad)), NSException) << bad;

  EXPECT_FALSE(itemDictionaryFromValue(Value()).has_value());
  // The title counts as an entry, hence two.
  EXPECT_EQ(itemDictionaryFromValue(Value::parse(R"({"menu_title": "M", "1::a": "A"})"))->size(), 2u);
  for (const char* bad : {R"([])", R"("menu")", R"({"menu_title": 5})", R"({"1::a": ["A"]})", R"({"1::a": null})"})
    EXPECT_THROW(itemDictionaryFromValue(Value::parse(bad)), NSException) << bad;
  Value huge = Value::object();
  // The <= makes one entry more than kMaxMenuItems. The keys are distinct and the values valid, so
  // the size alone causes the refusal.
  for (std::size_t i = 0; i <= kMaxMenuItems; ++i) huge[std::to_string(i) + "::x"] = "X";
  EXPECT_THROW(itemDictionaryFromValue(huge), NSException);

  EXPECT_EQ(badgeIdentifierFromValue(Value("SYNCED")), "SYNCED");
  EXPECT_FALSE(badgeIdentifierFromValue(Value()).has_value());
  EXPECT_THROW(badgeIdentifierFromValue(Value(7)), NSException);
  EXPECT_THROW(badgeIdentifierFromValue(Value::array()), NSException);

  // A badge dictionary costs only its bad entries.
  EXPECT_TRUE(badgeDictionaryFromValue(Value()).badges.empty());
  auto dictionary =
      badgeDictionaryFromValue(Value::parse(R"({"/a": 1, "/b": "SYNCED", "/c": null, "/d": [], "/e": "ERROR"})"));
  EXPECT_EQ(dictionary.badges, (std::map<std::string, std::string>{{"/b", "SYNCED"}, {"/e", "ERROR"}}));
  // The number, the null and the empty array are skipped, which makes three; the first of them is
  // quoted with its path and value.
  EXPECT_EQ(dictionary.skipped, 3u);
  EXPECT_EQ(dictionary.firstSkipped, "/a: 1");
  auto longPath = badgeDictionaryFromValue(Value{{std::string(5000, 'p'), Value()}});
  EXPECT_LT(longPath.firstSkipped.size(), 1200u);  // quoted, bounded
  // Leniency covers entries, not the container: a value that is no dictionary still throws.
  for (const char* bad : {R"(["/a"])", R"("/a")", R"(3)"})
    EXPECT_THROW(badgeDictionaryFromValue(Value::parse(bad)), NSException) << bad;
}

// The URL text escapes UTF-8 bytes, so the blank becomes %20, the percent sign %25 and é the two
// bytes %C3%A9, while slashes stay. path() gives the unescaped text back and drops a folder's
// trailing slash, except for the root, which would otherwise be empty.
TEST(FileURL, SpellsPathsAndCollapsesFolders) {
  auto url = NSURL::fileURLWithPath("/A/Sync Old/100%/é", false);
  EXPECT_EQ(url.absoluteString(), "file:///A/Sync%20Old/100%25/%C3%A9");
  EXPECT_EQ(url.path(), "/A/Sync Old/100%/é");
  EXPECT_EQ(NSURL::fromValue(url.value()), url);
  EXPECT_EQ(NSURL::fileURLWithPath("/A/Sync", true), NSURL::fileURLWithPath("/A/Sync/"));
  EXPECT_EQ(NSURL::fileURLWithPath("/A/Sync/", true).path(), "/A/Sync");
  EXPECT_EQ(NSURL::fileURLWithPath("/", true).path(), "/");
  // In turn: another scheme, no absolute path, an escape cut short, one that is not hexadecimal,
  // an escaped NUL byte, and no text.
  for (const char* bad : {"http://x/a", "file://relative", "file:///a%2", "file:///a%zz", "file:///a%00b", ""})
    EXPECT_THROW(NSURL::fromValue(Value(bad)), NSException) << bad;
  EXPECT_THROW(NSURL::fromValue(Value(3)), NSException);
}

// Missing numbers count as zero, so "11" is 11.0.0. The whole text must fit the form: an empty
// part, a sign, a letter or a fourth number gives no version instead of a partial one.
TEST(SystemVersion, ParsesOneToThreeNumbers) {
  const std::pair<const char*, std::optional<std::tuple<long, long, long>>> cases[] = {
      {"12.3", std::tuple{12L, 3L, 0L}},
      {"10.15.7", std::tuple{10L, 15L, 7L}},
      {"11", std::tuple{11L, 0L, 0L}},
      {"", std::nullopt},
      {"10.", std::nullopt},
      {"a.b", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"-1.2", std::nullopt},
      {"10..1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto version = platform::parseOperatingSystemVersion(text);
    // Fatal on a mismatch, so that `expected` is dereferenced below only when it holds a value.
    ASSERT_EQ(version.has_value(), expected.has_value()) << text;
    if (version) {
      EXPECT_EQ(std::tuple(version->majorVersion, version->minorVersion, version->patchVersion), *expected) << text;
    }
  }
}

}  // namespace
