#pragma once
// The largest menu an extension host takes from its extension, in the extension's own
// shape: one entry whose submenu holds the sync application's items, as many items in
// all as the host takes (kMaxMenuItems) and titles as long as its bytes allow
// (kMaxMenuBytes), checked by the host's own reading.
#include <cstdlib>
#include <string>

#include "platform/AppKit/NSMenu.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"

namespace menubench {

inline platform::NSMenuBounds hostBounds() {
  return {platform::kMaxMenuItems, platform::kMaxMenuBytes, platform::kMenuItemBytes, platform::kMaxLabelBytes};
}

inline platform::Value largestMenu() {
  using platform::NSMenu;
  const std::string name = "Mirvane", action = "performAction:";
  const std::size_t items = platform::kMaxMenuItems - 1;  // and the entry that holds them
  // Each item counts kMenuItemBytes, its title and its action; the menus' titles and
  // the entry's count too.
  const std::size_t room =
      platform::kMaxMenuBytes - platform::kMaxMenuItems * platform::kMenuItemBytes - 3 * name.size();
  const std::size_t titleBytes = room / items - action.size();
  auto submenu = NSMenu::initWithTitle(name);
  for (std::size_t i = 0; i < items; ++i) {
    std::string title = std::to_string(i) + " ";
    title.resize(titleBytes, 'm');
    submenu->addItemWithTitle(title, action, "");
  }
  auto menu = NSMenu::initWithTitle(name);
  menu->insertItemWithTitle(name, "", "", 0)->setSubmenu(submenu);
  platform::Value value = menu->value();
  std::size_t counted = 0;
  NSMenu::fromValue(value, hostBounds(), &counted);  // raises if the host would refuse it
  if (counted + platform::kMenuItemBytes + titleBytes <= platform::kMaxMenuBytes) std::abort();  // not the largest
  return value;
}

// For comparison, a menu the host no longer takes: one entry holding `items` items
// with short titles, as a hostile extension sent one of 100,000.
inline platform::Value menuOfItems(std::size_t items) {
  using platform::NSMenu;
  auto submenu = NSMenu::initWithTitle("Many");
  for (std::size_t i = 0; i < items; ++i) submenu->addItemWithTitle(std::to_string(i), "performAction:", "");
  auto menu = NSMenu::initWithTitle("Many");
  menu->insertItemWithTitle("Many", "", "", 0)->setSubmenu(submenu);
  return menu->value();
}

}  // namespace menubench
