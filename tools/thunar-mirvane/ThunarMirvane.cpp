// The Mirvane module of Thunar (Xfce, thunarx 3): adapts Thunar's calls to the
// extension host (ExtensionHostKeeper over FinderSyncExtensionHost), which plays
// Finder's part for any file manager, and shows its answers the Thunar way:
//
//   - the folder a Thunar window shows (its "current-directory") is the keeper's
//     showFolder; the active window's folder wins when there are several;
//   - the context menu of files and of a folder's background is the keeper's
//     menuFor, as thunarx menu items; choosing an item is the keeper's
//     chooseMenuItem;
//   - each file a Thunar view lists (a row of its list model) is the keeper's
//     showItem; the badge it answers becomes the file's emblem
//     ("emblem-mirvane-synced", ...), made from the badge image the extension
//     registered (the GNOME Files module's Emblems.h), in a folder of the module's
//     own that it adds to the icon theme's search path.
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
// Thunar calls all of this on its window's thread; the keeper never waits on the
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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

constexpr const char* kRecordVariable = "MIRVANE_THUNAR_RECORD";
// What a separator line of the extension's menu looks like: thunarx items have no
// separators, so it is an item that cannot be chosen.
constexpr const char* kSeparatorLabel = "\u2015\u2015\u2015\u2015\u2015\u2015";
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

// The menu request of a selection: the folder of the first item is the target, as
// Finder names the folder a selection's menu opened in. nullopt when an item is no
// local file.
std::optional<MenuRequest> selectionRequest(GList* files) {
  if (files == nullptr) return std::nullopt;
  std::vector<std::string> selection;
  for (GList* it = files; it != nullptr; it = it->next) {
    auto path = pathOf(it->data);
    if (!path) return std::nullopt;
    selection.push_back(*path);
  }
  char* folder = g_path_get_dirname(selection.front().c_str());
  MenuRequest request{FIMenuKind::FIMenuKindContextualMenuForItems, std::string(folder), std::move(selection)};
  g_free(folder);
  return request;
}

MenuRequest folderRequest(const std::string& folder) {
  return MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, folder, {}};
}

// ---- the state the window's thread keeps ----

struct Module {
  Module();

  void record(Value line);
  void handle(const Event& event);
  GList* menuItems(const MenuRequest& request);

  // Thunar's windows and views, as they appear.
  void follow(GtkWidget* widget);
  void folderShown(GtkWidget* window);
  void selectionChanged(GObject* view);
  void windowGone(GtkWidget* window);

  bool isWatched(const MenuRequest& request) const;

  // Emblems.
  void followModel(GtkTreeModel* model);
  void fileListed(GObject* file);
  void showAgain(const std::string& path);
  void showEmblem(GObject* file, const std::optional<std::string>& badge);
  void showEmblemFolder();

  std::unique_ptr<ExtensionHostKeeper> keeper;
  std::unique_ptr<nautilusmirvane::EmblemMaker> emblemMaker;
  std::map<std::string, std::string> emblems;  // badge identifier -> icon name
  // The files Thunar lists inside the watched folders, by path (weak: Thunar owns them).
  std::map<std::string, GObject*> files;
  guint emblemRefresh = 0;
  FILE* recordFile = nullptr;
  // The last menu the running extension gave, per kind: what a menu shows that
  // opens before its own answer has come.
  std::map<FIMenuKind, Value> lastMenus;
  GtkWidget* shownBy = nullptr;  // the window whose folder is the keeper's shown folder
};

Module* module = nullptr;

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

gboolean showBadgesAgain(gpointer) {
  if (module == nullptr) return G_SOURCE_REMOVE;
  module->emblemRefresh = 0;
  for (const auto& path : module->keeper->showBadgesAgain()) module->showAgain(path);
  return G_SOURCE_REMOVE;
}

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

void Module::handle(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Started:
      record(Value{{"event", "extension"}, {"state", "started"}, {"pid", keeper->extensionPid()}});
      break;
    case Event::Kind::StartFailed:
      record(Value{{"event", "extension"}, {"state", "not started"}, {"reason", event.value}});
      break;
    case Event::Kind::Ended:
      lastMenus.clear();
      record(Value{{"event", "extension"}, {"state", "ended"}, {"reason", event.value}});
      break;
    case Event::Kind::WatchedFoldersSet:
      record(Value{{"event", "watched"}, {"folders", event.value}});
      // The shown folder may have become watched: its menu is asked for ahead.
      if (shownBy != nullptr) folderShown(shownBy);
      break;
    case Event::Kind::ObservingChanged:
      if (event.value.is_string()) record(Value{{"event", "end-observe"}, {"path", event.value}});
      if (!event.path.empty()) record(Value{{"event", "observe"}, {"path", event.path}});
      break;
    case Event::Kind::MenuReady:
      if (event.value.is_object()) lastMenus[event.menu.kind] = event.value;
      record(Value{{"event", "menu-ready"}, {"request", requestValue(event.menu)}, {"menu", !event.value.is_null()}});
      break;
    case Event::Kind::ItemChosen: {
      Value line{{"event", "chosen"}, {"title", event.path}, {"request", requestValue(event.menu)}};
      if (!event.value.is_null()) line["error"] = event.value;
      record(std::move(line));
      break;
    }
    case Event::Kind::BadgeImageSet:
      if (event.value["emblem"].is_string()) emblems[event.path] = "emblem-" + event.value["emblem"].get<std::string>();
      record(Value{{"event", "badge-image"},
                   {"identifier", event.path},
                   {"emblem", event.value["emblem"]},
                   {"written", event.value["written"]},
                   {"folder", emblemMaker->folder()}});
      // Thunar looks an emblem up as it draws it: once the theme has the new file,
      // the files with badges are drawn again.
      if (event.value.value("written", false)) {
        showEmblemFolder();
        if (emblemRefresh == 0) emblemRefresh = g_idle_add(showBadgesAgain, nullptr);
      }
      break;
    case Event::Kind::BadgeSet:
      if (!keeper->isWatched(event.path)) break;
      record(Value{{"event", "badge"}, {"path", event.path}, {"badge", event.value}});
      showAgain(event.path);
      break;
    case Event::Kind::ShowAgain:
      for (const auto& path : event.value) showAgain(path.get<std::string>());
      break;
    // A menu Thunar has shown cannot be changed: it takes the new one at its next
    // question.
    case Event::Kind::MenusChanged:
      break;
  }
}

// ---- Thunar's windows and views ----

bool hasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void onFolderChanged(GObject* window, GParamSpec*, gpointer) {
  if (module != nullptr) module->folderShown(GTK_WIDGET(window));
}

void onActiveChanged(GObject* window, GParamSpec*, gpointer) {
  if (module != nullptr && gtk_window_is_active(GTK_WINDOW(window))) module->folderShown(GTK_WIDGET(window));
}

void onSelectionChanged(GObject* view, GParamSpec*, gpointer) {
  if (module != nullptr) module->selectionChanged(view);
}

void onWindowDestroyed(GtkWidget* window, gpointer) {
  if (module != nullptr) module->windowGone(window);
}

int fileColumn(GtkTreeModel* model) {
  for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column)
    if (g_type_is_a(gtk_tree_model_get_column_type(model, column), THUNARX_TYPE_FILE_INFO)) return column;
  return -1;
}

void onRow(GtkTreeModel* model, GtkTreePath*, GtkTreeIter* iter, gpointer) {
  if (module == nullptr) return;
  int column = fileColumn(model);
  if (column < 0) return;
  GObject* file = nullptr;
  gtk_tree_model_get(model, iter, column, &file, -1);
  if (file == nullptr) return;
  module->fileListed(file);
  g_object_unref(file);
}

void onModelChanged(GObject* view, GParamSpec*, gpointer) {
  if (module == nullptr) return;
  GtkTreeModel* model = nullptr;
  g_object_get(view, "model", &model, nullptr);
  if (model == nullptr) return;
  module->followModel(model);
  g_object_unref(model);
}

// A widget Thunar maps: a window with a folder, or a view with a selection, is
// followed from then on (once; the mark goes with the widget).
void Module::follow(GtkWidget* widget) {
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
void Module::followModel(GtkTreeModel* model) {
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
  if (module == nullptr) return;
  auto* path = static_cast<std::string*>(data);
  if (auto it = module->files.find(*path); it != module->files.end() && it->second == gone) {
    module->files.erase(it);
    module->keeper->itemGone(*path);
  }
  delete path;
}

// A file Thunar lists, inside a watched folder: its badge is asked for, and shown.
void Module::fileListed(GObject* file) {
  auto path = pathOf(file);
  if (!path || !keeper->isWatched(*path)) {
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
  showEmblem(file, keeper->showItem(*path));
}

void Module::showAgain(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) {
    keeper->itemGone(path);
    return;
  }
  showEmblem(it->second, keeper->isWatched(path) ? keeper->showItem(path) : std::nullopt);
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
void Module::showEmblem(GObject* file, const std::optional<std::string>& badge) {
  std::optional<std::string> emblem;
  if (badge)
    if (auto it = emblems.find(*badge); it != emblems.end()) emblem = it->second;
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
    record(Value{{"event", "store-cleaned"}, {"path", path ? Value(*path) : Value()}});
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
  record(Value{
      {"event", "emblem"}, {"path", path ? Value(*path) : Value()}, {"emblem", emblem ? Value(*emblem) : Value()}});
  thunarx_file_info_changed(THUNARX_FILE_INFO(file));
}

// The emblem folder on the icon theme's search path, set again so that the theme
// reads its folders at once and finds a new emblem file.
void Module::showEmblemFolder() {
  const std::string& folder = emblemMaker->folder();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (folder.empty() || theme == nullptr) return;
  gchar** current = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &current, &count);
  std::vector<const gchar*> path;
  for (gint i = 0; i < count; ++i)
    if (folder != current[i]) path.push_back(current[i]);
  path.push_back(folder.c_str());
  gtk_icon_theme_set_search_path(theme, path.data(), static_cast<gint>(path.size()));
  g_strfreev(current);
}

void Module::folderShown(GtkWidget* window) {
  GObject* folder = nullptr;
  g_object_get(window, kFolderProperty, &folder, nullptr);
  auto path = pathOf(folder);
  if (folder != nullptr) g_object_unref(folder);
  shownBy = window;
  keeper->showFolder(path);
  // Asked ahead, so that the background menu is there when it opens.
  if (path && keeper->isWatched(*path)) keeper->menuFor(folderRequest(*path));
}

void Module::selectionChanged(GObject* view) {
  GList* files = nullptr;
  g_object_get(view, kSelectionProperty, &files, nullptr);
  auto request = selectionRequest(files);
  thunarx_file_info_list_free(files);
  if (request && isWatched(*request)) keeper->menuFor(*request);
}

void Module::windowGone(GtkWidget* window) {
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
    keeper->showFolder(std::nullopt);
}

gboolean onMapped(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  if (module != nullptr) {
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (widget != nullptr) module->follow(widget);
  }
  return TRUE;  // stays hooked
}

// ---- menus ----

struct Choice {
  MenuRequest request;
  std::string title;
};

void onActivate(ThunarxMenuItem*, gpointer data) {
  if (module == nullptr) return;
  auto* choice = static_cast<Choice*>(data);
  module->record(Value{{"event", "choose"}, {"title", choice->title}, {"request", requestValue(choice->request)}});
  module->keeper->chooseMenuItem(choice->request, choice->title);
}

// One item of the extension's menu tree as a thunarx item, with `shown` the same
// item as the record lists it.
ThunarxMenuItem* buildItem(const Value& entry, const MenuRequest& request, const std::string& name, Value& shown) {
  ThunarxMenuItem* item;
  if (entry.value("separator", false)) {
    item = thunarx_menu_item_new(name.c_str(), kSeparatorLabel, nullptr, nullptr);
    thunarx_menu_item_set_sensitive(item, FALSE);
    shown = "---";
    return item;
  }
  std::string title = entry.contains("title") && entry["title"].is_string() ? entry["title"].get<std::string>() : "";
  item = thunarx_menu_item_new(name.c_str(), title.c_str(), nullptr, nullptr);
  shown = Value{{"title", title}};
  if (entry.contains("submenu") && entry["submenu"].is_object()) {
    ThunarxMenu* submenu = thunarx_menu_new();
    Value children = Value::array();
    const Value& items = entry["submenu"].contains("items") ? entry["submenu"]["items"] : Value::array();
    int index = 0;
    for (const auto& child : items) {
      Value childShown;
      ThunarxMenuItem* built = buildItem(child, request, name + "." + std::to_string(index++), childShown);
      thunarx_menu_append_item(submenu, built);
      g_object_unref(built);
      children.push_back(std::move(childShown));
    }
    thunarx_menu_item_set_menu(item, submenu);
    g_object_unref(submenu);
    shown["submenu"] = std::move(children);
  } else if (entry.contains("action") && entry["action"].is_string() && !entry["action"].get<std::string>().empty()) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(onActivate), new Choice{request, title},
        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
  } else {
    thunarx_menu_item_set_sensitive(item, FALSE);
  }
  return item;
}

bool Module::isWatched(const MenuRequest& request) const {
  if (request.selection.empty()) return request.target && keeper->isWatched(*request.target);
  for (const auto& path : request.selection)
    if (!keeper->isWatched(path)) return false;
  return true;
}

GList* Module::menuItems(const MenuRequest& request) {
  // The menu the extension last gave for this request (asked for ahead); the keeper
  // asks for a fresh one for the next time.
  Value menu = keeper->menuFor(request);
  Value line = requestValue(request);
  line["event"] = "menu";
  if (menu.is_null() && isWatched(request)) {
    if (auto last = lastMenus.find(request.kind); last != lastMenus.end()) {
      menu = last->second;
      line["earlier"] = true;
    }
  }
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) {
    line["entries"] = Value();
    record(std::move(line));
    return nullptr;
  }
  GList* items = nullptr;
  Value shown = Value::array();
  int index = 0;
  for (const auto& entry : menu["items"]) {
    Value entryShown;
    // Thunar makes an action of each item's name: the names say which menu they
    // belong to.
    std::string name = fmt::format("MirvaneExtension::{}::{}", kindName(request.kind), index++);
    items = g_list_append(items, buildItem(entry, request, name, entryShown));
    shown.push_back(std::move(entryShown));
  }
  line["entries"] = std::move(shown);
  record(std::move(line));
  return items;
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
  if (module == nullptr || files == nullptr) return nullptr;
  try {
    auto request = selectionRequest(files);
    return request ? module->menuItems(*request) : nullptr;
  } catch (const std::exception& e) {
    NSLog("The menu of the selection failed: {}", e.what());
    return nullptr;
  }
}

static GList* mirvane_get_folder_menu_items(ThunarxMenuProvider*, GtkWidget*, ThunarxFileInfo* folder) {
  if (module == nullptr) return nullptr;
  try {
    auto path = pathOf(folder);
    return path ? module->menuItems(folderRequest(*path)) : nullptr;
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
  if (module == nullptr) {
    module = new Module();
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMapped, nullptr, nullptr);
  }
}

extern "C" G_MODULE_EXPORT void thunar_extension_list_types(const GType** types, gint* count) {
  *types = providerTypes;
  *count = providerTypes[0] != 0 ? 1 : 0;
}

extern "C" G_MODULE_EXPORT void thunar_extension_shutdown(void) {}
