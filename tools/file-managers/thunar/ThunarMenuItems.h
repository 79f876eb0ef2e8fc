#pragma once
// The extension's menu entries as thunarx menu items: the Thunar module's menu
// provider answers with them, and the menu benchmark builds them as the module does.
// Runs on the window's thread.
#include <glib-object.h>
// Some of thunarx's headers declare its functions without C linkage for C++.
extern "C" {
#include <thunarx/thunarx.h>
}

#include <vector>

#include "GLibModule.h"

namespace thunarmirvane {

inline ThunarxMenuItem* buildMenuItem(const filemanagers::MenuEntry& entry, const filemanagers::MenuRequest& request) {
  const char* label = entry.separator ? filemanagers::kSeparatorLabel : entry.title.c_str();
  ThunarxMenuItem* item = thunarx_menu_item_new(entry.name.c_str(), label, nullptr, nullptr);
  if (entry.hasSubmenu) {
    ThunarxMenu* submenu = thunarx_menu_new();
    for (const auto& child : entry.submenu) {
      ThunarxMenuItem* built = buildMenuItem(child, request);
      thunarx_menu_append_item(submenu, built);
      g_object_unref(built);
    }
    thunarx_menu_item_set_menu(item, submenu);
    g_object_unref(submenu);
  } else if (entry.choosable) {
    filemanagers::chooseOnActivate(item, request, entry.title);
  } else {
    thunarx_menu_item_set_sensitive(item, FALSE);
  }
  return item;
}

// The items of a whole menu, as a menu provider hands them over (the caller owns
// the list and a reference to each item).
inline GList* buildMenuItems(const std::vector<filemanagers::MenuEntry>& entries,
                             const filemanagers::MenuRequest& request) {
  GList* items = nullptr;
  for (const auto& entry : entries) items = g_list_append(items, buildMenuItem(entry, request));
  return items;
}

}  // namespace thunarmirvane
