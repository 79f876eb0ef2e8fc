// The Mirvane module of Thunar (Xfce, thunarx 3): adapts Thunar's calls to the
// module layer every file manager shares (FileManagerModule.h: the extension host,
// the emblems, the menu tree, the record), and shows its answers the Thunar way:
//
//   - the folder a Thunar window shows (its "current-directory") is the shown
//     folder; the active window's folder wins when there are several;
//   - the context menu of files and of a folder's background is the extension's
//     menu, as thunarx menu items; choosing an item passes the choice on;
//   - each file a Thunar view lists (a row of its list model) is shown to the
//     extension; the badge it answers becomes the file's emblem
//     ("emblem-mirvane-synced", ...), made from the badge image the extension
//     registered, in a folder of the module's own on the icon theme's search path.
//
// Thunar draws the emblems it finds in a file's "metadata::emblems", which GIO's
// metadata service keeps in the user's home: written there, an emblem would outlive
// the module, its extension and its package. The module never writes it: it adds
// its emblem to the attribute in Thunar's own copy of the file's information (the
// GFileInfo that thunarx hands out), in memory only, and puts it back whenever
// Thunar reads the file anew. So an emblem goes with the Thunar process, and one
// the module no longer wants is taken out of the same copy. One way remains for an
// emblem of the module's to reach the store: Thunar's emblem chooser (a file's
// Properties) stores all the emblems the file shows. The module takes its own out
// of the store again when it finds one there, as Thunar reads the file anew.
//
// Thunar asks a menu provider for its items only as a menu opens, and shows what it
// gets at once: it has no way to hear later that the items changed. So the module
// asks the keeper ahead, whenever a window's folder or selection changes, and
// Thunar's own question then takes the menu that has arrived meanwhile. A menu that
// opens before its answer (a right click on a file not yet selected selects it and
// opens the menu at once) shows the menu the extension gave last for that kind of
// menu: a choice in it is resolved by the keeper against a fresh menu of the item
// it was made on, by title, so it never acts on another item, and a title the fresh
// menu lacks does nothing (the extension logs it).
//
// Thunar calls all of this on its window's thread; nothing here waits on the
// extension, and its events come back to that thread.
//
// Settings (environment): MIRVANE_EXTENSION_BUNDLE names the extension bundle
// (default: inside the installed application bundle); MIRVANE_THUNAR_RECORD names a
// file to which the module appends one JSON line for everything it tells Thunar and
// the extension (for tests and for people chasing a problem).
#include <gio/gio.h>
#include <gtk/gtk.h>
// Some of thunarx's headers declare its functions without C linkage for C++.
extern "C" {
#include <thunarx/thunarx.h>
}

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GLibModule.h"
#include "Gtk3IconTheme.h"
#include "ThunarMenuItems.h"
#include "platform/Foundation/NSLog.h"

namespace {

using filemanagers::folderRequest;
using filemanagers::MenuRequest;
using filemanagers::Value;
using Event = filemanagers::ExtensionHostKeeper::Event;
using Shared = filemanagers::Module;

// Thunar's window and view properties the module follows. Both are GObject
// properties of Thunar's own classes, found by name: where a Thunar lacks them the
// module offers its menu without asking ahead.
constexpr const char* kFolderProperty = "current-directory";
constexpr const char* kSelectionProperty = "selected-files";
constexpr const char* kFollowedKey = "mirvane-followed";
constexpr const char* kEmblemsAttribute = "metadata::emblems";
// Every emblem of the module's own begins so; any other emblem in the attribute is
// the user's, and stays.
constexpr std::string_view kEmblemPrefix = "emblem-mirvane-";
// Marks a copy of a file's information that holds an emblem the module put there.
constexpr const char* kChangedKey = "mirvane-emblem";

std::optional<std::string> pathOf(gpointer object) {
  if (object == nullptr || !THUNARX_IS_FILE_INFO(object)) return std::nullopt;
  GFile* location = thunarx_file_info_get_location(THUNARX_FILE_INFO(object));
  auto path = filemanagers::pathOf(location);
  if (location != nullptr) g_object_unref(location);
  return path;
}

// The menu request of a selection; nullopt when an item is no local file.
std::optional<MenuRequest> selectionRequest(GList* files) {
  std::vector<std::string> selection;
  for (GList* it = files; it != nullptr; it = it->next) {
    auto path = pathOf(it->data);
    if (!path) return std::nullopt;
    selection.push_back(*path);
  }
  return filemanagers::selectionRequest(std::move(selection));
}

// ---- what the window's thread keeps of Thunar ----

struct Thunar {
  void heard(const Event& event);
  GList* menuItems(const MenuRequest& request);

  // Thunar's windows and views, as they appear.
  void follow(GtkWidget* widget);
  void folderShown(GtkWidget* window);
  void selectionChanged(GObject* view);
  void windowGone(GtkWidget* window);

  // Emblems.
  void followModel(GtkTreeModel* model);
  void fileListed(GObject* file);
  bool showAgain(const std::string& path);
  void showEmblem(GObject* file, const std::optional<std::string>& emblem);

  // The files Thunar lists inside the watched folders, by path (weak: Thunar owns them).
  std::map<std::string, GObject*> files;
  GtkWidget* shownBy = nullptr;  // the window whose folder is the shown folder
};

Thunar* thunar = nullptr;
Shared* shared = nullptr;

void Thunar::heard(const Event& event) {
  // The shown folder may have become watched: its menu is asked for ahead.
  if (event.kind == Event::Kind::WatchedFoldersSet && shownBy != nullptr) folderShown(shownBy);
}

// ---- Thunar's windows and views ----

bool hasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void onFolderChanged(GObject* window, GParamSpec*, gpointer) {
  if (thunar != nullptr) thunar->folderShown(GTK_WIDGET(window));
}

void onActiveChanged(GObject* window, GParamSpec*, gpointer) {
  if (thunar != nullptr && gtk_window_is_active(GTK_WINDOW(window))) thunar->folderShown(GTK_WIDGET(window));
}

void onSelectionChanged(GObject* view, GParamSpec*, gpointer) {
  if (thunar != nullptr) thunar->selectionChanged(view);
}

void onWindowDestroyed(GtkWidget* window, gpointer) {
  if (thunar != nullptr) thunar->windowGone(window);
}

int fileColumn(GtkTreeModel* model) {
  for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column)
    if (g_type_is_a(gtk_tree_model_get_column_type(model, column), THUNARX_TYPE_FILE_INFO)) return column;
  return -1;
}

void onRow(GtkTreeModel* model, GtkTreePath*, GtkTreeIter* iter, gpointer) {
  if (thunar == nullptr) return;
  int column = fileColumn(model);
  if (column < 0) return;
  GObject* file = nullptr;
  gtk_tree_model_get(model, iter, column, &file, -1);
  if (file == nullptr) return;
  thunar->fileListed(file);
  g_object_unref(file);
}

void onModelChanged(GObject* view, GParamSpec*, gpointer) {
  if (thunar == nullptr) return;
  GtkTreeModel* model = nullptr;
  g_object_get(view, "model", &model, nullptr);
  if (model == nullptr) return;
  thunar->followModel(model);
  g_object_unref(model);
}

// A widget Thunar maps: a window with a folder, or a view with a selection, is
// followed from then on (once; the mark goes with the widget).
void Thunar::follow(GtkWidget* widget) {
  if (g_object_get_data(G_OBJECT(widget), kFollowedKey) != nullptr) return;
  if (GTK_IS_WINDOW(widget) && hasProperty(widget, kFolderProperty)) {
    g_object_set_data(G_OBJECT(widget), kFollowedKey, GINT_TO_POINTER(1));
    g_signal_connect(widget, "notify::current-directory", G_CALLBACK(onFolderChanged), nullptr);
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
    g_signal_connect(widget, "destroy", G_CALLBACK(onWindowDestroyed), nullptr);
    folderShown(widget);
  } else if (hasProperty(widget, "model")) {
    // A view of a list model (Thunar's list of a folder's files among them).
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "model");
    if (!g_type_is_a(spec->value_type, GTK_TYPE_TREE_MODEL)) return;
    g_object_set_data(G_OBJECT(widget), kFollowedKey, GINT_TO_POINTER(1));
    g_signal_connect(widget, "notify::model", G_CALLBACK(onModelChanged), nullptr);
    onModelChanged(G_OBJECT(widget), nullptr, nullptr);
  } else if (hasProperty(widget, kSelectionProperty)) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(widget), kSelectionProperty);
    if (spec->value_type != THUNARX_TYPE_FILE_INFO_LIST) return;
    g_object_set_data(G_OBJECT(widget), kFollowedKey, GINT_TO_POINTER(1));
    g_signal_connect(widget, "notify::selected-files", G_CALLBACK(onSelectionChanged), nullptr);
  }
}

// A list model of Thunar's files: each row, as it comes and as it changes, is a file
// Thunar shows.
void Thunar::followModel(GtkTreeModel* model) {
  if (g_object_get_data(G_OBJECT(model), kFollowedKey) != nullptr || fileColumn(model) < 0) return;
  g_object_set_data(G_OBJECT(model), kFollowedKey, GINT_TO_POINTER(1));
  g_signal_connect(model, "row-inserted", G_CALLBACK(onRow), nullptr);
  g_signal_connect(model, "row-changed", G_CALLBACK(onRow), nullptr);
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel* each, GtkTreePath* path, GtkTreeIter* iter, gpointer) -> gboolean {
        onRow(each, path, iter, nullptr);
        return FALSE;
      },
      nullptr);
}

void forgetFile(gpointer data, GObject* gone) {
  if (thunar == nullptr) return;
  auto* path = static_cast<std::string*>(data);
  if (auto it = thunar->files.find(*path); it != thunar->files.end() && it->second == gone) {
    thunar->files.erase(it);
    shared->itemGone(*path);
  }
  delete path;
}

// A file Thunar lists, inside a watched folder: its badge is asked for, and shown.
void Thunar::fileListed(GObject* file) {
  auto path = pathOf(file);
  if (!path || !shared->isWatched(*path)) {
    // An emblem of the module's outside the watched folders (they changed, or the
    // store held one) goes.
    showEmblem(file, std::nullopt);
    return;
  }
  if (auto it = files.find(*path); it == files.end() || it->second != file) {
    // One file object per path in Thunar; a new one replaces the old.
    files[*path] = file;
    g_object_weak_ref(file, forgetFile, new std::string(*path));
  }
  showEmblem(file, shared->emblemOf(*path));
}

// Asked to show the file at `path` again; false when Thunar lists it no longer.
bool Thunar::showAgain(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return false;
  showEmblem(it->second, shared->isWatched(path) ? shared->emblemOf(path) : std::nullopt);
  return true;
}

void storeCleaned(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!g_file_set_attributes_finish(G_FILE(source), result, nullptr, &error)) {
    char* path = g_file_get_path(G_FILE(source));
    NSLog("The emblem stored for {} cannot be taken out: {}", path != nullptr ? path : "?", error->message);
    g_free(path);
    g_error_free(error);
  }
}

// Takes the module's emblems out of what the metadata store keeps for `file`, the
// user's own emblems left as they are. Thunar's emblem chooser (its Properties
// dialog) stores every emblem a file shows, the module's included: left there, it
// would outlive the module. Asynchronous: the store is another process.
void cleanStore(GObject* file, const std::vector<std::string>& kept) {
  GFile* location = thunarx_file_info_get_location(THUNARX_FILE_INFO(file));
  if (location == nullptr) return;
  GFileInfo* change = g_file_info_new();
  if (kept.empty()) {
    g_file_info_set_attribute(change, kEmblemsAttribute, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr);
  } else {
    std::vector<char*> names;
    for (const auto& name : kept) names.push_back(const_cast<char*>(name.c_str()));
    names.push_back(nullptr);
    g_file_info_set_attribute_stringv(change, kEmblemsAttribute, names.data());
  }
  g_file_set_attributes_async(location, change, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr, storeCleaned,
                              nullptr);
  g_object_unref(change);
  g_object_unref(location);
}

// The module's emblem in Thunar's own copy of the file's information, in memory
// only; the user's emblems in it stay as they are. A copy the module changed carries
// a mark: one of the module's emblems in a copy without it came from the metadata
// store, and is taken out there. Thunar is told only of a change, which it answers
// by drawing the row again (and asking about it once more).
void Thunar::showEmblem(GObject* file, const std::optional<std::string>& icon) {
  // Thunar takes the emblem's whole icon name.
  std::optional<std::string> emblem;
  if (icon) emblem = "emblem-" + *icon;
  GFileInfo* info = thunarx_file_info_get_file_info(THUNARX_FILE_INFO(file));
  if (info == nullptr) return;
  std::vector<std::string> kept;
  bool hadOurs = false;
  bool hasEmblem = false;
  if (char** current = g_file_info_get_attribute_stringv(info, kEmblemsAttribute); current != nullptr) {
    for (char** name = current; *name != nullptr; ++name) {
      if (std::string_view(*name).starts_with(kEmblemPrefix)) {
        hadOurs = true;
        hasEmblem = hasEmblem || (emblem && *emblem == *name);
      } else {
        kept.emplace_back(*name);
      }
    }
  }
  auto path = pathOf(file);
  if (hadOurs && g_object_get_data(G_OBJECT(info), kChangedKey) == nullptr) {
    shared->record(Value{{"event", "store-cleaned"}, {"path", path ? Value(*path) : Value()}});
    cleanStore(file, kept);
    if (emblem && hasEmblem) g_object_set_data(G_OBJECT(info), kChangedKey, GINT_TO_POINTER(1));
  }
  if ((emblem && hasEmblem) || (!emblem && !hadOurs)) {
    g_object_unref(info);
    return;
  }
  if (emblem) kept.push_back(*emblem);
  if (kept.empty()) {
    g_file_info_remove_attribute(info, kEmblemsAttribute);
  } else {
    std::vector<char*> names;
    for (auto& name : kept) names.push_back(name.data());
    names.push_back(nullptr);
    g_file_info_set_attribute_stringv(info, kEmblemsAttribute, names.data());
  }
  g_object_set_data(G_OBJECT(info), kChangedKey, emblem ? GINT_TO_POINTER(1) : nullptr);
  g_object_unref(info);
  shared->record(Value{
      {"event", "emblem"}, {"path", path ? Value(*path) : Value()}, {"emblem", emblem ? Value(*emblem) : Value()}});
  thunarx_file_info_changed(THUNARX_FILE_INFO(file));
}

void Thunar::folderShown(GtkWidget* window) {
  GObject* folder = nullptr;
  g_object_get(window, kFolderProperty, &folder, nullptr);
  auto path = pathOf(folder);
  if (folder != nullptr) g_object_unref(folder);
  shownBy = window;
  shared->showFolder(path);
  // Asked ahead, so that the background menu is there when it opens.
  if (path && shared->isWatched(*path)) shared->askMenu(folderRequest(*path));
}

void Thunar::selectionChanged(GObject* view) {
  GList* files = nullptr;
  g_object_get(view, kSelectionProperty, &files, nullptr);
  auto request = selectionRequest(files);
  thunarx_file_info_list_free(files);
  if (request && shared->isWatched(*request)) shared->askMenu(*request);
}

void Thunar::windowGone(GtkWidget* window) {
  if (shownBy != window) return;
  shownBy = nullptr;
  // Another window's folder, if one is left, is shown from now on.
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next)
    if (it->data != window && g_object_get_data(G_OBJECT(it->data), kFollowedKey) != nullptr &&
        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      shownBy = GTK_WIDGET(it->data);
  g_list_free(windows);
  if (shownBy != nullptr)
    folderShown(shownBy);
  else
    shared->showFolder(std::nullopt);
}

gboolean onMapped(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  if (thunar != nullptr) {
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (widget != nullptr) thunar->follow(widget);
  }
  return TRUE;  // stays hooked
}

// ---- menus ----

GList* Thunar::menuItems(const MenuRequest& request) {
  return thunarmirvane::buildMenuItems(shared->menu(request).value_or(std::vector<filemanagers::MenuEntry>{}), request);
}

}  // namespace

// ---- the provider type ----

struct MirvaneProviderClass {
  GObjectClass parent_class;
};
struct MirvaneProvider {
  GObject parent_instance;
};

static GList* mirvane_get_file_menu_items(ThunarxMenuProvider*, GtkWidget*, GList* files) {
  if (thunar == nullptr || files == nullptr) return nullptr;
  try {
    auto request = selectionRequest(files);
    return request ? thunar->menuItems(*request) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the selection failed: {}", e.what());
    return nullptr;
  }
}

static GList* mirvane_get_folder_menu_items(ThunarxMenuProvider*, GtkWidget*, ThunarxFileInfo* folder) {
  if (thunar == nullptr) return nullptr;
  try {
    auto path = pathOf(folder);
    return path ? thunar->menuItems(folderRequest(*path)) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the folder failed: {}", e.what());
    return nullptr;
  }
}

static void mirvane_menu_provider_init(ThunarxMenuProviderIface* iface) {
  iface->get_file_menu_items = mirvane_get_file_menu_items;
  iface->get_folder_menu_items = mirvane_get_folder_menu_items;
}

// The provider type, registered with the plugin (thunarx's own definition macros
// are C only).
static GType providerType = G_TYPE_INVALID;

static void registerProviderType(ThunarxProviderPlugin* plugin) {
  GTypeInfo info{};
  info.class_size = sizeof(MirvaneProviderClass);
  info.instance_size = sizeof(MirvaneProvider);
  providerType = thunarx_provider_plugin_register_type(plugin, G_TYPE_OBJECT, "MirvaneProvider", &info, GTypeFlags(0));
  GInterfaceInfo menuProvider{};
  menuProvider.interface_init =
      reinterpret_cast<GInterfaceInitFunc>(reinterpret_cast<void (*)()>(mirvane_menu_provider_init));
  thunarx_provider_plugin_add_interface(plugin, providerType, THUNARX_TYPE_MENU_PROVIDER, &menuProvider);
}

// ---- the module's entry points ----

static GType providerTypes[1];

extern "C" G_MODULE_EXPORT void thunar_extension_initialize(ThunarxProviderPlugin* plugin) {
  if (const gchar* mismatch =
          thunarx_check_version(THUNARX_MAJOR_VERSION, THUNARX_MINOR_VERSION, THUNARX_MICRO_VERSION);
      mismatch != nullptr) {
    NSLog("The Mirvane module does not fit this Thunar: {}", mismatch);
    return;
  }
  // The keeper's threads run until the process ends: the module must never be unloaded.
  thunarx_provider_plugin_set_resident(plugin, TRUE);
  registerProviderType(plugin);
  providerTypes[0] = providerType;
  // Never freed: the keeper's threads must not be joined while the process exits.
  if (thunar == nullptr) {
    thunar = new Thunar();
    Shared::FileManager fileManager;
    fileManager.recordVariable = "MIRVANE_THUNAR_RECORD";
    fileManager.showAgain = [](const std::string& path) { return thunar->showAgain(path); };
    // A menu Thunar has shown cannot be changed: it takes the new one at its next
    // question, or the one the extension gave last while its answer is on the way.
    fileManager.menusChanged = [] {};
    fileManager.earlierMenus = true;
    fileManager.showEmblemFolder = filemanagers::showEmblemFolder;
    fileManager.heard = [](const Event& event) { thunar->heard(event); };
    filemanagers::startModule(std::move(fileManager));
    shared = filemanagers::module();
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMapped, nullptr, nullptr);
  }
}

extern "C" G_MODULE_EXPORT void thunar_extension_list_types(const GType** types, gint* count) {
  *types = providerTypes;
  *count = providerTypes[0] != 0 ? 1 : 0;
}

extern "C" G_MODULE_EXPORT void thunar_extension_shutdown(void) {}
