// The Mirvane module of the GTK family of file managers, GNOME Files (Nautilus,
// extension API 4), Nemo (Cinnamon) and Caja (MATE): one source, built once for each
// against the header FileManagerApi.h of its module folder, which names the file
// manager's extension API (FM(...), FM_TYPE(...), FM_CONST(...)) and shows an emblem
// folder on its icon theme. It adapts the file manager's calls to the module every
// file manager shares (FileManagerModule.h, on GLib by GLibModule.h: the extension host, ExtensionHostKeeper
// over FinderSyncExtensionHost, which plays Finder's part for any file manager):
//
//   - each file the file manager shows is asked for its emblem: its badge, as an
//     emblem ("mirvane-synced", ...) made from the badge image the extension
//     registered, in a folder of the module's own on the icon theme's search path
//     (nothing is written into the user's home);
//   - the folder shown is the observed folder, when it lies in a synced one;
//   - the context menu of files and of a folder's background is the extension's
//     menu; choosing an item passes the choice on.
//
// The file manager calls all of this on its window's thread and waits for the
// answers, which wait on the extension only for a selection's first menu, and then
// at most 50 ms. When a badge or a menu changes, the file's information is
// invalidated or the menu provider says its items changed, and the file manager
// asks again. (Nemo asks for a menu only as it opens, and none of the three changes
// a menu that is open: a menu opened before the extension's answer would lack its
// entry, or, in Caja, grow below a scroll arrow.)
//
// Settings (environment): MIRVANE_EXTENSION_BUNDLE names the extension bundle
// (default: inside the installed application bundle); MIRVANE_NAUTILUS_RECORD,
// MIRVANE_NEMO_RECORD and MIRVANE_CAJA_RECORD name a file to which the module
// appends one JSON line for everything it tells the file manager and the extension
// (for tests and for people chasing a problem).
#include "FileManagerApi.h"
// (first: it includes GTK and the extension API with the linkage they need)

#include <chrono>
#include <string>
#include <vector>

#include "GLibModule.h"
#include "MenuItems.h"
#include "platform/Foundation/NSLog.h"

namespace {

using filemanagers::MenuRequest;
using filemanagers::Module;

using FileInfo = FM_TYPE(FileInfo);

GObject* provider = nullptr;  // the one provider object the file manager made

constexpr std::chrono::milliseconds kFirstMenuWait{50};

std::optional<std::string> pathOf(FileInfo* file) {
  GFile* location = FM(file_info_get_location)(file);
  auto path = filemanagers::pathOf(location);
  if (location != nullptr) g_object_unref(location);
  return path;
}

bool showAgain(const std::string& path) {
  GFile* location = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(location);
  g_object_unref(location);
  FileInfo* file = FM(file_info_lookup_for_uri)(uri);
  g_free(uri);
  if (file == nullptr) return false;
  FM(file_info_invalidate_extension_info)(file);
  g_object_unref(file);
  return true;
}

void menusChanged() {
  if (provider != nullptr) FM(menu_provider_emit_items_updated_signal)(FM_CONST(MENU_PROVIDER)(provider));
}

GList* menuItems(const MenuRequest& request) {
  return filemanagers::buildMenuItems(
      filemanagers::module()->menu(request).value_or(std::vector<filemanagers::MenuEntry>{}), request);
}

}  // namespace

// ---- the provider type ----

#define MIRVANE_TYPE_PROVIDER (mirvane_provider_get_type())
G_DECLARE_FINAL_TYPE(MirvaneProvider, mirvane_provider, MIRVANE, PROVIDER, GObject)

struct _MirvaneProvider {
  GObject parent_instance;
};

static void mirvane_info_provider_init(FMInfoProviderInterface* iface);
static void mirvane_menu_provider_init(FMMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(MirvaneProvider, mirvane_provider, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(FM_CONST(TYPE_INFO_PROVIDER), mirvane_info_provider_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(FM_CONST(TYPE_MENU_PROVIDER),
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

static FM_TYPE(OperationResult)
    mirvane_update_file_info(FM_TYPE(InfoProvider) *, FileInfo* file, GClosure*, FM_TYPE(OperationHandle) * *handle) {
  if (handle != nullptr) *handle = nullptr;
  Module* module = filemanagers::module();
  if (module == nullptr) return FM_CONST(OPERATION_COMPLETE);
  try {
    if (auto path = pathOf(file))
      if (auto emblem = module->emblemFor(*path)) FM(file_info_add_emblem)(file, emblem->c_str());
  } catch (const std::exception& e) {
    NSLog("A badge request failed: {}", e.what());
  }
  return FM_CONST(OPERATION_COMPLETE);
}

static void mirvane_cancel_update(FM_TYPE(InfoProvider) *, FM_TYPE(OperationHandle) *) {}

static void mirvane_info_provider_init(FMInfoProviderInterface* iface) {
  iface->update_file_info = mirvane_update_file_info;
  iface->cancel_update = mirvane_cancel_update;
}

static GList* mirvane_get_file_items(FM_TYPE(MenuProvider) *, FM_WINDOW_PARAMETER GList* files) {
  if (filemanagers::module() == nullptr || files == nullptr) return nullptr;
  try {
    std::vector<std::string> selection;
    for (GList* it = files; it != nullptr; it = it->next) {
      auto path = pathOf(static_cast<FileInfo*>(it->data));
      if (!path) return nullptr;
      selection.push_back(*path);
    }
    auto request = filemanagers::selectionRequest(std::move(selection));
    return request ? menuItems(*request) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the selection failed: {}", e.what());
    return nullptr;
  }
}

static GList* mirvane_get_background_items(FM_TYPE(MenuProvider) *, FM_WINDOW_PARAMETER FileInfo* folder) {
  Module* module = filemanagers::module();
  if (module == nullptr) return nullptr;
  try {
    auto path = folder != nullptr ? pathOf(folder) : std::nullopt;
    module->showFolder(path);
    return path ? menuItems(filemanagers::folderRequest(*path)) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the folder failed: {}", e.what());
    return nullptr;
  }
}

static void mirvane_menu_provider_init(FMMenuProviderInterface* iface) {
  iface->get_file_items = mirvane_get_file_items;
  iface->get_background_items = mirvane_get_background_items;
}

// ---- the module's entry points ----

static GType providerTypes[1];

extern "C" G_MODULE_EXPORT void FM(module_initialize)(GTypeModule* typeModule) {
  mirvane_provider_register_type(typeModule);
  providerTypes[0] = MIRVANE_TYPE_PROVIDER;
  Module::FileManager fileManager;
  fileManager.recordVariable = FM_RECORD_VARIABLE;
  fileManager.showAgain = showAgain;
  fileManager.menusChanged = menusChanged;
  fileManager.showEmblemFolder = filemanagers::showEmblemFolder;
  // A menu opens with the items it was given: a menu the extension has not answered
  // yet is waited for a moment on the window's thread, so that the first right-click
  // of a selection shows the extension's entry (an answer takes a few milliseconds;
  // the bound keeps a slow extension from freezing the window).
  fileManager.menuWait = kFirstMenuWait;
  filemanagers::startModule(std::move(fileManager));
}

extern "C" G_MODULE_EXPORT void FM(module_list_types)(const GType** types, int* count) {
  *types = providerTypes;
  *count = 1;
}

extern "C" G_MODULE_EXPORT void FM(module_shutdown)(void) {}
