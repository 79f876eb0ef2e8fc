// Reading a menu from a value within bounds: its items in all, its bytes and each
// text's length. A value past a bound is too large; one that is no menu is refused as
// before, whatever the bounds.
#include <gtest/gtest.h>

#include <string>

#include "platform/AppKit/NSMenu.h"

namespace {

using platform::NSException;
using platform::NSMenu;
using platform::NSMenuBounds;
using platform::NSMenuTooLarge;
using platform::Value;

// `count` items titled with `titleBytes` bytes each, and nothing else to count.
Value flat(std::size_t count, std::size_t titleBytes) {
  Value items = Value::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(Value{{"title", std::string(titleBytes, 't')}});
  return Value{{"items", std::move(items)}};
}

// `count` entries each with a submenu of `each` untitled items.
Value nested(std::size_t count, std::size_t each) {
  Value items = Value::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(Value{{"submenu", flat(each, 0)}});
  return Value{{"items", std::move(items)}};
}

Value separators(std::size_t count) {
  Value items = Value::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(Value{{"separator", true}});
  return Value{{"items", std::move(items)}};
}

TEST(NSMenuReading, AMenuPastItsBoundsIsTooLarge) {
  const NSMenuBounds bounds{.items = 10, .bytes = 390, .itemBytes = 10, .text = 30};
  struct Case {
    const char* name;
    Value menu;
    bool tooLarge;
  } cases[] = {
      {"as many items and bytes as the bounds allow", flat(10, 29), false},
      {"one item more", flat(11, 0), true},
      {"one byte more", flat(10, 30), true},
      {"a text one byte too long", flat(1, 31), true},
      {"items of submenus count", nested(5, 1), false},
      {"items of submenus count past the bound", nested(4, 2), true},
      {"separators count as items", separators(11), true},
      {"a menu's title is a text", Value{{"title", std::string(31, 'm')}, {"items", Value::array()}}, true},
      {"an action is a text", Value{{"items", Value::array({Value{{"action", std::string(31, 'a')}}})}}, true},
      {"a key equivalent is a text", Value{{"items", Value::array({Value{{"keyEquivalent", std::string(31, 'k')}}})}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tooLarge) {
      EXPECT_THROW(NSMenu::fromValue(c.menu, bounds), NSMenuTooLarge);
    } else {
      std::size_t counted = 0;
      EXPECT_EQ(NSMenu::fromValue(c.menu, bounds, &counted)->value(), NSMenu::fromValue(c.menu)->value());
      EXPECT_LE(counted, bounds.bytes);
    }
  }
  std::size_t counted = 0;
  NSMenu::fromValue(flat(10, 29), bounds, &counted);
  EXPECT_EQ(counted, 390u);
}

TEST(NSMenuReading, AValueThatIsNoMenuIsRefusedAsSuchWithinAnyBounds) {
  const NSMenuBounds bounds{.items = 1, .bytes = 100, .itemBytes = 10, .text = 10};
  for (const char* bad : {R"("menu")", R"({"items": 3})", R"({"title": 4})", R"({"items": [{"title": 5}]})"}) {
    try {
      NSMenu::fromValue(Value::parse(bad), bounds);
      ADD_FAILURE() << bad << " was read";
    } catch (const NSMenuTooLarge&) {
      ADD_FAILURE() << bad << " was refused as too large";
    } catch (const NSException&) {
    }
  }
}

}  // namespace
