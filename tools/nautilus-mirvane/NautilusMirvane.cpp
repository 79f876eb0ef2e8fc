// The Mirvane module of GNOME Files (Nautilus, extension API 4): adapts Nautilus's
// calls to the module every file manager shares (file-manager-module/
// FileManagerModule.h: the extension host, ExtensionHostKeeper over
// FinderSyncExtensionHost, which plays Finder's part for any file manager), and
// shows its answers the GNOME Files way:
//
//   - each file Nautilus shows is the keeper's showItem; the badge it answers
//     becomes the file's emblem ("mirvane-synced", ...), made from the badge image
//     the extension registered (Emblems.h), in a folder of the module's own that it
//     adds to the icon theme's search path (nothing is written into the user's
//     home);
//   - the folder Nautilus shows is the keeper's showFolder;
//   - the context menu of files and of a folder's background is the keeper's
//     menuFor, as Nautilus menu items; choosing an item is the keeper's
//     chooseMenuItem.
//
// Nautilus calls all of this on its window's thread and waits for the answers; the
// keeper never waits on the extension, and its events come back to the window's
// thread, which asks Nautilus to show them again (the file's information is
// invalidated, or the menu provider says its items changed, and Nautilus asks
// again). A badge image is read on a thread of its own, so that whatever file the
// extension names holds up neither the window nor the host's thread, which notices
// the extension's death.
//
// Settings (environment): MIRVANE_EXTENSION_BUNDLE names the extension bundle
// (default: inside the installed application bundle); MIRVANE_NAUTILUS_RECORD names
// a file to which the module appends one JSON line for everything it tells
// Nautilus and the extension (for tests and for people chasing a problem).
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
// The header declares the module's entry points without C linkage for C++.
extern "C" {
#include <nautilus-extension.h>
}

#include <optional>
#include <string>
#include <vector>

#include "FileManagerModule.h"
#include "platform/Foundation/NSLog.h"

namespace {

using filemanagermodule::MenuEntry;
using filemanagermodule::MenuRequest;
using filemanagermodule::Module;

GObject* provider = nullptr;  // the one provider object Nautilus made

std::optional<std::string> pathOf(NautilusFileInfo* file) {
  GFile* location = nautilus_file_info_get_location(file);
  auto path = filemanagermodule::pathOf(location);
  if (location != nullptr) g_object_unref(location);
  return path;
}

bool showAgain(const std::string& path) {
  GFile* location = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(location);
  g_object_unref(location);
  NautilusFileInfo* file = nautilus_file_info_lookup_for_uri(uri);
  g_free(uri);
  if (file == nullptr) return false;
  nautilus_file_info_invalidate_extension_info(file);
  g_object_unref(file);
  return true;
}

void menusChanged() {
  if (provider != nullptr) nautilus_menu_provider_emit_items_updated_signal(NAUTILUS_MENU_PROVIDER(provider));
}

// The module is built against the extension API alone, which brings no GTK headers;
// Nautilus has GTK 4 loaded, and these are its stable entry points.
struct IconTheme {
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
void showEmblemFolder(const std::string& folder) {
  static const IconTheme gtk;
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

// ---- menus ----

struct Choice {
  MenuRequest request;
  std::string title;
};

void onActivate(NautilusMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (Module* module = Module::get()) module->choose(choice->request, choice->title);
}

// Nautilus's menus have no separators of their own: a separator is an item that
// cannot be chosen.
NautilusMenuItem* buildItem(const MenuEntry& entry, const MenuRequest& request) {
  const char* label = entry.separator ? filemanagermodule::kSeparatorLabel : entry.title.c_str();
  NautilusMenuItem* item = nautilus_menu_item_new(entry.name.c_str(), label, nullptr, nullptr);
  if (entry.hasSubmenu) {
    NautilusMenu* submenu = nautilus_menu_new();
    for (const auto& child : entry.submenu) {
      NautilusMenuItem* built = buildItem(child, request);
      nautilus_menu_append_item(submenu, built);
      g_object_unref(built);
    }
    nautilus_menu_item_set_submenu(item, submenu);
    g_object_unref(submenu);
  } else if (entry.choosable) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(onActivate), new Choice{request, entry.title},
        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
  } else {
    g_object_set(item, "sensitive", FALSE, nullptr);
  }
  return item;
}

GList* menuItems(const MenuRequest& request) {
  GList* items = nullptr;
  for (const auto& entry : Module::get()->menu(request)) items = g_list_append(items, buildItem(entry, request));
  return items;
}

}  // namespace

// ---- the provider type ----

#define MIRVANE_TYPE_PROVIDER (mirvane_provider_get_type())
G_DECLARE_FINAL_TYPE(MirvaneProvider, mirvane_provider, MIRVANE, PROVIDER, GObject)

struct _MirvaneProvider {
  GObject parent_instance;
};

static void mirvane_info_provider_init(NautilusInfoProviderInterface* iface);
static void mirvane_menu_provider_init(NautilusMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(MirvaneProvider, mirvane_provider, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_INFO_PROVIDER, mirvane_info_provider_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER,
                                                                 mirvane_menu_provider_init))

static void mirvane_provider_init(MirvaneProvider* self) {
  if (provider == nullptr) provider = G_OBJECT(self);
}

static void mirvane_provider_dispose(GObject* object) {
  if (provider == object) provider = nullptr;
  G_OBJECT_CLASS(mirvane_provider_parent_class)->dispose(object);
}

static void mirvane_provider_class_init(MirvaneProviderClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = mirvane_provider_dispose;
}

static void mirvane_provider_class_finalize(MirvaneProviderClass*) {}

static NautilusOperationResult mirvane_update_file_info(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                                        NautilusOperationHandle** handle) {
  if (handle != nullptr) *handle = nullptr;
  Module* module = Module::get();
  if (module == nullptr) return NAUTILUS_OPERATION_COMPLETE;
  try {
    if (auto path = pathOf(file))
      if (auto emblem = module->emblemFor(*path)) nautilus_file_info_add_emblem(file, emblem->c_str());
  } catch (const std::exception& e) {
    NSLog("A badge request failed: {}", e.what());
  }
  return NAUTILUS_OPERATION_COMPLETE;
}

static void mirvane_cancel_update(NautilusInfoProvider*, NautilusOperationHandle*) {}

static void mirvane_info_provider_init(NautilusInfoProviderInterface* iface) {
  iface->update_file_info = mirvane_update_file_info;
  iface->cancel_update = mirvane_cancel_update;
}

static GList* mirvane_get_file_items(NautilusMenuProvider*, GList* files) {
  if (Module::get() == nullptr || files == nullptr) return nullptr;
  try {
    std::vector<std::string> selection;
    for (GList* it = files; it != nullptr; it = it->next) {
      auto path = pathOf(NAUTILUS_FILE_INFO(it->data));
      if (!path) return nullptr;
      selection.push_back(*path);
    }
    auto request = filemanagermodule::selectionRequest(std::move(selection));
    return request ? menuItems(*request) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the selection failed: {}", e.what());
    return nullptr;
  }
}

static GList* mirvane_get_background_items(NautilusMenuProvider*, NautilusFileInfo* folder) {
  Module* module = Module::get();
  if (module == nullptr) return nullptr;
  try {
    auto path = folder != nullptr ? pathOf(folder) : std::nullopt;
    module->showFolder(path);
    return path ? menuItems(filemanagermodule::folderRequest(*path)) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the folder failed: {}", e.what());
    return nullptr;
  }
}

static void mirvane_menu_provider_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = mirvane_get_file_items;
  iface->get_background_items = mirvane_get_background_items;
}

// ---- the module's entry points ----

static GType providerTypes[1];

extern "C" G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* typeModule) {
  mirvane_provider_register_type(typeModule);
  providerTypes[0] = MIRVANE_TYPE_PROVIDER;
  Module::start(Module::FileManager{"MIRVANE_NAUTILUS_RECORD", showAgain, menusChanged, showEmblemFolder});
}

extern "C" G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
  *types = providerTypes;
  *count = 1;
}

extern "C" G_MODULE_EXPORT void nautilus_module_shutdown(void) {}
