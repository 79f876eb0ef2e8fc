// The extension's menu tree as the entries every file manager's module maps to its
// toolkit's menu items: what can be chosen, what is a separator or a submenu, the
// names that tell the two kinds of menu apart, and the same entries as the record
// lists them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileManagerModule.h"

namespace {

using filemanagers::menuEntries;
using filemanagers::MenuEntry;
using platform::FIMenuKind;
using platform::Value;

// The kind passed for each case of the table below; it puts the "items" part into the expected
// names.
const auto kItems = FIMenuKind::FIMenuKindContextualMenuForItems;

// The three flags are, in order, separator, choosable and submenu, and the last member holds a
// submenu's own entries. They are given by position, so a reordered MenuEntry would change their
// meaning here.
MenuEntry choosable(std::string name, std::string title) {
  return MenuEntry{std::move(name), std::move(title), false, true, false, {}};
}
// Differs from choosable() in the second flag only: what an item with a missing or empty action
// must become.
MenuEntry inert(std::string name, std::string title) {
  return MenuEntry{std::move(name), std::move(title), false, false, false, {}};
}

// The cases also fix which key wins: a separator drops its title, and a submenu drops its action
// and cannot itself be chosen.
TEST(MenuEntries, TheTreeAsEntriesAndAsTheRecordListsThem) {
  // The number is the item's position from 0, so a second item ends in "::1"; inside a submenu the
  // position follows a dot, as in "MirvaneExtension::items::0.1".
  const std::string first = "MirvaneExtension::items::0";
  struct Case {
    const char* what;
    Value menu;
    std::vector<MenuEntry> entries;
    // The record holds titles, "---" for a separator and nested lists for submenus, but neither
    // names nor actions: "Share" and the inert "Status" look alike in it.
    Value shown;
  } cases[] = {
      {"no menu", Value(), {}, Value::array()},
      {"a list is no menu", Value::array({Value::object()}), {}, Value::array()},
      {"a menu without items", Value{{"title", "m"}}, {}, Value::array()},
      {"items that are no list", Value{{"items", "x"}}, {}, Value::array()},
      {"an item with an action",
       Value{{"items", {{{"title", "Share"}, {"action", "share:"}}}}},
       {choosable(first, "Share")},
       Value::array({{{"title", "Share"}}})},
      {"an item without an action cannot be chosen",
       Value{{"items", {{{"title", "Status"}}, {{"title", "Idle"}, {"action", ""}}}}},
       {inert(first, "Status"), inert("MirvaneExtension::items::1", "Idle")},
       Value::array({{{"title", "Status"}}, {{"title", "Idle"}}})},
      {"a title that is no string is empty",
       Value{{"items", {{{"title", 7}, {"action", "a:"}}, {{"action", "b:"}}}}},
       {choosable(first, ""), choosable("MirvaneExtension::items::1", "")},
       Value::array({{{"title", ""}}, {{"title", ""}}})},
      {"a separator",
       Value{{"items", {{{"separator", true}, {"title", "ignored"}}}}},
       {MenuEntry{first, "", true, false, false, {}}},
       Value::array({"---"})},
      {"a submenu names its entries below its own",
       Value{{"items",
              {{{"title", "More"},
                {"action", "ignored:"},
                {"submenu", {{"items", {{{"title", "A"}, {"action", "a:"}}, {{"separator", true}}}}}}}}}},
       {MenuEntry{first,
                  "More",
                  false,
                  false,
                  true,
                  {choosable(first + ".0", "A"), MenuEntry{first + ".1", "", true, false, false, {}}}}},
       Value::array({{{"title", "More"}, {"submenu", Value::array({{{"title", "A"}}, "---"})}}})},
      {"a submenu without items is empty",
       Value{{"items", {{{"title", "More"}, {"submenu", Value::object()}}}}},
       {MenuEntry{first, "More", false, false, true, {}}},
       Value::array({{{"title", "More"}, {"submenu", Value::array()}}})},
  };
  for (const auto& c : cases) {
    // Starts as a value no case expects, so the cases with no entries prove that the call sets an
    // empty list and does not just leave the argument alone.
    Value shown = "untouched";
    EXPECT_EQ(menuEntries(c.menu, kItems, shown), c.entries) << c.what;
    // Must follow the call above, which fills it.
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

// One action may serve the file menu and the background menu at once: their names
// must differ.
TEST(MenuEntries, TheKindsOfMenuNameTheirEntriesApart) {
  const Value menu{{"items", {{{"title", "Share"}, {"action", "share:"}}}}};
  Value shown;
  auto items = menuEntries(menu, kItems, shown);
  auto container = menuEntries(menu, FIMenuKind::FIMenuKindContextualMenuForContainer, shown);
  // Stops the test here if the list is empty, since reading element 0 below would then be
  // undefined.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(container.size(), 1u);
  // Same menu and same position, so only the middle part of the name can differ.
  EXPECT_EQ(items[0].name, "MirvaneExtension::items::0");
  EXPECT_EQ(container[0].name, "MirvaneExtension::container::0");
}

}  // namespace
