// The Mirvane module of GNOME Files (Nautilus, extension API 4): adapts Nautilus's
// calls to the extension host (ExtensionHostKeeper over FinderSyncExtensionHost),
// which plays Finder's part for any file manager, and shows its answers the GNOME
// Files way:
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

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Emblems.h"
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace {

using platform::ExtensionHostKeeper;
using platform::FIMenuKind;
using platform::Value;
using Event = ExtensionHostKeeper::Event;
using MenuRequest = ExtensionHostKeeper::MenuRequest;

constexpr const char* kRecordVariable = "MIRVANE_NAUTILUS_RECORD";
// What a separator line of the extension's menu looks like: Nautilus's menus have
// no separators of their own, so it is an item that cannot be chosen.
constexpr const char* kSeparatorLabel = "\u2015\u2015\u2015\u2015\u2015\u2015";

std::optional<std::string> pathOf(NautilusFileInfo* file) {
  GFile* location = nautilus_file_info_get_location(file);
  if (location == nullptr) return std::nullopt;
  char* path = g_file_get_path(location);
  g_object_unref(location);
  if (path == nullptr) return std::nullopt;
  std::string result(path);
  g_free(path);
  return result;
}

const char* kindName(FIMenuKind kind) {
  return kind == FIMenuKind::FIMenuKindContextualMenuForContainer ? "container" : "items";
}

Value requestValue(const MenuRequest& request) {
  return Value{{"kind", kindName(request.kind)},
               {"target", request.target ? Value(*request.target) : Value()},
               {"selection", request.selection}};
}

// ---- the state the window's thread keeps ----

struct Module {
  Module();

  void record(Value line);
  void handle(const Event& event);
  bool invalidate(const std::string& path);
  void showAgain(const std::string& path);
  void itemsUpdated();
  std::optional<std::string> emblemFor(const std::string& identifier) const;
  GList* menuItems(const MenuRequest& request);

  void showEmblemFolder();

  std::unique_ptr<ExtensionHostKeeper> keeper;
  std::unique_ptr<nautilusmirvane::EmblemMaker> emblemMaker;
  FILE* recordFile = nullptr;
  GObject* provider = nullptr;  // the one provider object Nautilus made

  std::map<std::string, std::string> emblems;  // badge identifier -> emblem name
  guint emblemRefresh = 0;
};

Module* module = nullptr;

gboolean showBadgesAgain(gpointer) {
  if (module == nullptr) return G_SOURCE_REMOVE;
  module->emblemRefresh = 0;
  for (const auto& path : module->keeper->showBadgesAgain()) module->showAgain(path);
  return G_SOURCE_REMOVE;
}

gboolean handleOnMainThread(gpointer data) {
  if (module != nullptr) module->handle(*static_cast<Event*>(data));
  return G_SOURCE_REMOVE;
}

void toMainThread(const Event& event) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, handleOnMainThread, new Event(event),
                             [](gpointer data) { delete static_cast<Event*>(data); });
}

std::string emblemFolderToRemove;
void removeEmblemFolder() {
  std::error_code ignored;
  if (!emblemFolderToRemove.empty()) std::filesystem::remove_all(emblemFolderToRemove, ignored);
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

Module::Module() {
  if (const char* path = g_getenv(kRecordVariable); path != nullptr && *path != '\0') {
    recordFile = std::fopen(path, "ae");
    if (recordFile == nullptr) NSLog("The record file {} cannot be opened", path);
  }
  std::string folder = nautilusmirvane::makePrivateEmblemFolder();
  if (folder.empty()) {
    NSLog("No folder for the emblems can be made: only installed emblems are shown");
  } else {
    emblemFolderToRemove = folder;
    std::atexit(removeEmblemFolder);
  }
  // The emblem's file is written on the maker's thread; the window's thread hears of it.
  emblemMaker =
      std::make_unique<nautilusmirvane::EmblemMaker>(folder, [](const nautilusmirvane::EmblemMaker::Made& made) {
        toMainThread(Event{Event::Kind::BadgeImageSet,
                           made.identifier,
                           Value{{"emblem", made.emblem ? Value(*made.emblem) : Value()}, {"written", made.written}},
                           {}});
      });
  ExtensionHostKeeper::Options options;
  options.host.bundlePath = platform::extensionBundlePath();
  keeper = std::make_unique<ExtensionHostKeeper>(options, [this](const Event& event) {
    // On the keeper's threads, one of which notices the extension's death: nothing
    // here may wait.
    if (event.kind == Event::Kind::BadgeImageSet)
      emblemMaker->make(event.path, event.value.value("image", Value()));
    else
      toMainThread(event);
  });
  keeper->start();
}

void Module::record(Value line) {
  if (recordFile == nullptr) return;
  std::string text = line.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), recordFile);
  std::fflush(recordFile);
}

// The emblem folder on the icon theme's search path; setting the path again makes
// the theme read its folders at once, so that a new emblem file is found.
void Module::showEmblemFolder() {
  const std::string& folder = emblemMaker->folder();
  static const IconTheme gtk;
  if (folder.empty() || !gtk.displayGetDefault || !gtk.themeForDisplay || !gtk.getSearchPath || !gtk.setSearchPath)
    return;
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

std::optional<std::string> Module::emblemFor(const std::string& identifier) const {
  auto it = emblems.find(identifier);
  if (it == emblems.end()) return std::nullopt;
  return it->second;
}

bool Module::invalidate(const std::string& path) {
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

// Nautilus asks about the file again; one it no longer knows is the keeper's to forget.
void Module::showAgain(const std::string& path) {
  if (!invalidate(path)) keeper->itemGone(path);
}

void Module::itemsUpdated() {
  if (provider != nullptr) nautilus_menu_provider_emit_items_updated_signal(NAUTILUS_MENU_PROVIDER(provider));
}

void Module::handle(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Started:
      record(Value{{"event", "extension"}, {"state", "started"}, {"pid", keeper->extensionPid()}});
      break;
    case Event::Kind::StartFailed:
      record(Value{{"event", "extension"}, {"state", "not started"}, {"reason", event.value}});
      break;
    case Event::Kind::Ended:
      record(Value{{"event", "extension"}, {"state", "ended"}, {"reason", event.value}});
      break;
    case Event::Kind::BadgeImageSet:
      if (event.value["emblem"].is_string()) emblems[event.path] = event.value["emblem"].get<std::string>();
      record(Value{{"event", "badge-image"},
                   {"identifier", event.path},
                   {"emblem", event.value["emblem"]},
                   {"written", event.value["written"]},
                   {"folder", emblemMaker->folder()}});
      // Nautilus drops an emblem it cannot find: once the theme has the new file,
      // the files with badges are shown again.
      if (event.value.value("written", false)) {
        showEmblemFolder();
        if (emblemRefresh == 0) emblemRefresh = g_idle_add(showBadgesAgain, nullptr);
      }
      break;
    case Event::Kind::WatchedFoldersSet:
      record(Value{{"event", "watched"}, {"folders", event.value}});
      break;
    case Event::Kind::ObservingChanged:
      if (event.value.is_string()) record(Value{{"event", "end-observe"}, {"path", event.value}});
      if (!event.path.empty()) record(Value{{"event", "observe"}, {"path", event.path}});
      break;
    case Event::Kind::BadgeSet:
      // Only the files Nautilus may show have a badge.
      if (!keeper->isWatched(event.path)) break;
      record(Value{{"event", "badge"}, {"path", event.path}, {"badge", event.value}});
      showAgain(event.path);
      break;
    case Event::Kind::ShowAgain:
      for (const auto& path : event.value) showAgain(path.get<std::string>());
      break;
    case Event::Kind::MenusChanged:
      itemsUpdated();
      break;
    case Event::Kind::MenuReady:
      break;
    case Event::Kind::ItemChosen: {
      Value line{{"event", "chosen"}, {"title", event.path}, {"request", requestValue(event.menu)}};
      if (!event.value.is_null()) line["error"] = event.value;
      record(std::move(line));
      break;
    }
  }
}

// ---- menus ----

struct Choice {
  MenuRequest request;
  std::string title;
};

void onActivate(NautilusMenuItem*, gpointer data) {
  if (module == nullptr) return;
  auto* choice = static_cast<Choice*>(data);
  module->record(Value{{"event", "choose"}, {"title", choice->title}, {"request", requestValue(choice->request)}});
  module->keeper->chooseMenuItem(choice->request, choice->title);
}

// One item of the extension's menu tree as Nautilus's item, with `shown` the same
// item as the record lists it.
NautilusMenuItem* buildItem(const Value& entry, const MenuRequest& request, const std::string& name, Value& shown) {
  NautilusMenuItem* item;
  if (entry.value("separator", false)) {
    item = nautilus_menu_item_new(name.c_str(), kSeparatorLabel, nullptr, nullptr);
    g_object_set(item, "sensitive", FALSE, nullptr);
    shown = "---";
    return item;
  }
  std::string title = entry.contains("title") && entry["title"].is_string() ? entry["title"].get<std::string>() : "";
  item = nautilus_menu_item_new(name.c_str(), title.c_str(), nullptr, nullptr);
  shown = Value{{"title", title}};
  if (entry.contains("submenu") && entry["submenu"].is_object()) {
    NautilusMenu* submenu = nautilus_menu_new();
    Value children = Value::array();
    const Value& items = entry["submenu"].contains("items") ? entry["submenu"]["items"] : Value::array();
    int index = 0;
    for (const auto& child : items) {
      Value childShown;
      NautilusMenuItem* built = buildItem(child, request, name + "." + std::to_string(index++), childShown);
      nautilus_menu_append_item(submenu, built);
      g_object_unref(built);
      children.push_back(std::move(childShown));
    }
    nautilus_menu_item_set_submenu(item, submenu);
    g_object_unref(submenu);
    shown["submenu"] = std::move(children);
  } else if (entry.contains("action") && entry["action"].is_string() && !entry["action"].get<std::string>().empty()) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(onActivate), new Choice{request, title},
        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
  } else {
    g_object_set(item, "sensitive", FALSE, nullptr);
  }
  return item;
}

GList* Module::menuItems(const MenuRequest& request) {
  // Nautilus asks on every selection change, before any menu opens: the answer is
  // the menu the extension last gave for this request (the keeper asks for a fresh
  // one, and says when it has changed).
  Value menu = keeper->menuFor(request);
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) return nullptr;
  GList* items = nullptr;
  Value shown = Value::array();
  int index = 0;
  for (const auto& entry : menu["items"]) {
    Value entryShown;
    // Nautilus makes an action of each item's name, shared by the file and the
    // background menu: the names say which menu they belong to.
    std::string name = fmt::format("MirvaneExtension::{}::{}", kindName(request.kind), index++);
    items = g_list_append(items, buildItem(entry, request, name, entryShown));
    shown.push_back(std::move(entryShown));
  }
  Value line = requestValue(request);
  line["event"] = "menu";
  line["entries"] = std::move(shown);
  record(std::move(line));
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
  if (module != nullptr && module->provider == nullptr) module->provider = G_OBJECT(self);
}

static void mirvane_provider_dispose(GObject* object) {
  if (module != nullptr && module->provider == object) module->provider = nullptr;
  G_OBJECT_CLASS(mirvane_provider_parent_class)->dispose(object);
}

static void mirvane_provider_class_init(MirvaneProviderClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = mirvane_provider_dispose;
}

static void mirvane_provider_class_finalize(MirvaneProviderClass*) {}

static NautilusOperationResult mirvane_update_file_info(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                                        NautilusOperationHandle** handle) {
  if (handle != nullptr) *handle = nullptr;
  if (module == nullptr) return NAUTILUS_OPERATION_COMPLETE;
  try {
    auto path = pathOf(file);
    if (!path) return NAUTILUS_OPERATION_COMPLETE;
    if (auto badge = module->keeper->showItem(*path)) {
      if (auto emblem = module->emblemFor(*badge)) {
        nautilus_file_info_add_emblem(file, emblem->c_str());
        module->record(Value{{"event", "emblem"}, {"path", *path}, {"emblem", *emblem}});
      }
    }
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
  if (module == nullptr || files == nullptr) return nullptr;
  try {
    std::vector<std::string> selection;
    for (GList* it = files; it != nullptr; it = it->next) {
      auto path = pathOf(NAUTILUS_FILE_INFO(it->data));
      if (!path) return nullptr;
      selection.push_back(*path);
    }
    char* folder = g_path_get_dirname(selection.front().c_str());
    MenuRequest request{FIMenuKind::FIMenuKindContextualMenuForItems, std::string(folder), selection};
    g_free(folder);
    return module->menuItems(request);
  } catch (const std::exception& e) {
    NSLog("The menu of the selection failed: {}", e.what());
    return nullptr;
  }
}

static GList* mirvane_get_background_items(NautilusMenuProvider*, NautilusFileInfo* folder) {
  if (module == nullptr) return nullptr;
  try {
    auto path = folder != nullptr ? pathOf(folder) : std::nullopt;
    module->keeper->showFolder(path);
    if (!path) return nullptr;
    return module->menuItems(MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, *path, {}});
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
  // Never freed: Nautilus does not unload its modules, and the keeper's threads
  // must not be joined while the process exits.
  if (module == nullptr) module = new Module();
}

extern "C" G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
  *types = providerTypes;
  *count = 1;
}

extern "C" G_MODULE_EXPORT void nautilus_module_shutdown(void) {}
