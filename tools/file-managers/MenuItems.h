#pragma once
// The extension's menu entries as a GTK file manager's own menu items, built against
// the FileManagerApi.h of the including module (FM(...), FM_TYPE(...),
// FM_SEPARATOR(...)): the module's menu provider answers with them, and the menu
// benchmark builds them as the module does. Runs on the window's thread.
#include <glib-object.h>

#include <vector>

#include "GLibModule.h"

namespace filemanagers {

inline FM_TYPE(MenuItem) * buildMenuItem(const MenuEntry& entry, const MenuRequest& request) {
  if (entry.separator) {
    FM_TYPE(MenuItem)* item = FM_SEPARATOR(entry.name.c_str());
    g_object_set(item, "sensitive", FALSE, nullptr);
    return item;
  }
  FM_TYPE(MenuItem)* item = FM(menu_item_new)(entry.name.c_str(), entry.title.c_str(), "", nullptr);
  if (entry.hasSubmenu) {
    auto* submenu = FM(menu_new)();
    for (const auto& child : entry.submenu) {
      FM_TYPE(MenuItem)* built = buildMenuItem(child, request);
      FM(menu_append_item)(submenu, built);
      g_object_unref(built);
    }
    FM(menu_item_set_submenu)(item, submenu);
    g_object_unref(submenu);
  } else if (entry.choosable) {
    chooseOnActivate(item, request, entry.title);
  } else {
    g_object_set(item, "sensitive", FALSE, nullptr);
  }
  return item;
}

// The items of a whole menu, as a menu provider hands them over (the caller owns
// the list and a reference to each item).
inline GList* buildMenuItems(const std::vector<MenuEntry>& entries, const MenuRequest& request) {
  GList* items = nullptr;
  for (const auto& entry : entries) items = g_list_append(items, buildMenuItem(entry, request));
  return items;
}

}  // namespace filemanagers
