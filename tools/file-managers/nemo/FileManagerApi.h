#pragma once
// Nemo's extension API (libnemo-extension, Cinnamon's file manager) under the names
// the module of every GTK file manager (file-managers/ExtensionModule.cpp)
// uses.
#include <gtk/gtk.h>

#include "Gtk3IconTheme.h"
extern "C" {
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#include <libnemo-extension/nemo-menu.h>
}

#define FM(name) nemo_##name
#define FM_TYPE(name) Nemo##name
#define FM_CONST(name) NEMO_##name
// The menu provider's calls name the window first.
#define FM_WINDOW_PARAMETER GtkWidget*,
#define FM_RECORD_VARIABLE "MIRVANE_NEMO_RECORD"
// Nemo's menus have separators of their own.
#define FM_SEPARATOR(name) nemo_menu_item_new_separator(name)
using FMInfoProviderInterface = NemoInfoProviderIface;
using FMMenuProviderInterface = NemoMenuProviderIface;
