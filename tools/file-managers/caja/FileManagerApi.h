#pragma once
// Caja's extension API (libcaja-extension, MATE's file manager) under the names the
// module of every GTK file manager (file-managers/ExtensionModule.cpp) uses.
#include <gtk/gtk.h>

#include "Gtk3IconTheme.h"
extern "C" {
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>
#include <libcaja-extension/caja-menu.h>
}

#define FM(name) caja_##name
#define FM_TYPE(name) Caja##name
#define FM_CONST(name) CAJA_##name
// The menu provider's calls name the window first.
#define FM_WINDOW_PARAMETER GtkWidget*,
#define FM_RECORD_VARIABLE "MIRVANE_CAJA_RECORD"
// Caja's menus have no separators: an item that cannot be chosen stands for one.
#define FM_SEPARATOR(name) caja_menu_item_new(name, filemanagers::kSeparatorLabel, "", nullptr)
using FMInfoProviderInterface = CajaInfoProviderIface;
using FMMenuProviderInterface = CajaMenuProviderIface;
