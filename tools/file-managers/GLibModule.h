#pragma once
// The module layer (FileManagerModule.h) on GLib's side, for the file managers whose
// window thread runs GLib's default main context (GNOME Files, Nemo, Caja, Thunar):
// the one module of the process, which hears its events on that thread, and what
// they all take from GLib and GIO (a location's path, a selection's menu request,
// a menu item's choice).
#include <optional>
#include <string>
#include <vector>

#include "FileManagerModule.h"

typedef struct _GFile GFile;

namespace filemanagers {

// Starts the process's one module with `fileManager` (its post and whenIdle are
// GLib's), once: a second call keeps the first module.
void startModule(Module::FileManager fileManager);
// The one module, nullptr before startModule.
Module* module();

// The local path of a file manager's location, nullopt for one that has none.
std::optional<std::string> pathOf(GFile* location);

// The request of the context menu of `selection` (nullopt when it is empty).
std::optional<MenuRequest> selectionRequest(std::vector<std::string> selection);

// Makes the "activate" signal of `item`, a file manager's menu item (a GObject),
// choose the entry titled `title` in the menu of `request`.
void chooseOnActivate(void* item, const MenuRequest& request, const std::string& title);

}  // namespace filemanagers
