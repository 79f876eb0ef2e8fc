#pragma once
// GNOME Files' extension API (Nautilus 43, extension API 4) under the names the
// module of every GTK file manager (file-managers/ExtensionModule.cpp) uses.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>

#include <string>
#include <vector>
// The header declares the module's entry points without C linkage for C++.
extern "C" {
#include <nautilus-extension.h>
}

#define FM(name) nautilus_##name
#define FM_TYPE(name) Nautilus##name
#define FM_CONST(name) NAUTILUS_##name
// API 4's menu provider calls name no window.
#define FM_WINDOW_PARAMETER
#define FM_RECORD_VARIABLE "MIRVANE_NAUTILUS_RECORD"
// Nautilus's menus have no separators: an item that cannot be chosen stands for one.
#define FM_SEPARATOR(name) nautilus_menu_item_new(name, filemanagers::kSeparatorLabel, "", nullptr)
using FMInfoProviderInterface = NautilusInfoProviderInterface;
using FMMenuProviderInterface = NautilusMenuProviderInterface;

namespace filemanagers {

// The module is built against the extension API alone, which brings no GTK headers;
// Nautilus has GTK 4 loaded, and these are its stable entry points.
struct Gtk4IconTheme {
  using DisplayGetDefault = void* (*)();
  using ThemeForDisplay = void* (*)(void*);
  using GetSearchPath = char** (*)(void*);
  using SetSearchPath = void (*)(void*, const char* const*);
  DisplayGetDefault displayGetDefault =
      reinterpret_cast<DisplayGetDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
  ThemeForDisplay themeForDisplay =
      reinterpret_cast<ThemeForDisplay>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_get_for_display"));
  GetSearchPath getSearchPath = reinterpret_cast<GetSearchPath>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_get_search_path"));
  SetSearchPath setSearchPath = reinterpret_cast<SetSearchPath>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_set_search_path"));
};

// The emblem folder on the icon theme's search path; setting the path again makes
// the theme read its folders at once, so that a new emblem file is found.
inline void showEmblemFolder(const std::string& folder) {
  static const Gtk4IconTheme gtk;
  if (!gtk.displayGetDefault || !gtk.themeForDisplay || !gtk.getSearchPath || !gtk.setSearchPath) return;
  void* display = gtk.displayGetDefault();
  void* theme = display != nullptr ? gtk.themeForDisplay(display) : nullptr;
  if (theme == nullptr) return;
  char** current = gtk.getSearchPath(theme);
  std::vector<const char*> path;
  for (char** entry = current; entry != nullptr && *entry != nullptr; ++entry)
    if (folder != *entry) path.push_back(*entry);
  path.push_back(folder.c_str());
  path.push_back(nullptr);
  gtk.setSearchPath(theme, path.data());
  g_strfreev(current);
}

}  // namespace filemanagers
