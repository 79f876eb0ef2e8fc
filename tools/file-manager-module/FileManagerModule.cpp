#include "FileManagerModule.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace filemanagermodule {

namespace {

using platform::FIMenuKind;
using Event = ExtensionHostKeeper::Event;

// Set only once the constructor has returned, so an event that runs before then finds null here
// and is dropped.
Module* module = nullptr;

// Kept outside the Module because the exit handler takes no argument and the Module is never
// destroyed.
std::string emblemFolderToRemove;
void removeEmblemFolder() {
  std::error_code ignored;
  // The overload with an error code is used so that a folder already gone or not removable does
  // not throw during exit.
  if (!emblemFolderToRemove.empty()) std::filesystem::remove_all(emblemFolderToRemove, ignored);
}

// One entry of the extension's menu tree, with `shown` the same entry as the record
// lists it.
MenuEntry entryOf(const Value& item, const std::string& name, Value& shown) {
  // Calls itself for submenus and fills the entry and its record form side by side, so both have
  // the same shape and order.
  MenuEntry entry;
  entry.name = name;
  if (item.value("separator", false)) {
    entry.separator = true;
    shown = "---";
    return entry;
  }
  entry.title = item.contains("title") && item["title"].is_string() ? item["title"].get<std::string>() : "";
  shown = Value{{"title", entry.title}};
  // An entry with a submenu only opens it: an action given beside the submenu is ignored and
  // choosable stays false.
  if (item.contains("submenu") && item["submenu"].is_object()) {
    entry.hasSubmenu = true;
    Value children = Value::array();
    // A submenu without items still counts as one and comes out empty.
    const Value& items = item["submenu"].contains("items") ? item["submenu"]["items"] : Value::array();
    int index = 0;
    for (const auto& child : items) {
      Value childShown;
      // The child's index is added to the parent's name, so the first child of an entry whose name
      // ends in "::1" ends in "::1.0". Separators use up an index too.
      entry.submenu.push_back(entryOf(child, name + "." + std::to_string(index++), childShown));
      children.push_back(std::move(childShown));
    }
    shown["submenu"] = std::move(children);
  } else {
    // Only the presence of an action matters here; its text is not kept, since a choice is passed
    // on by title.
    entry.choosable =
        item.contains("action") && item["action"].is_string() && !item["action"].get<std::string>().empty();
  }
  return entry;
}

}  // namespace

std::vector<MenuEntry> menuEntries(const Value& menu, platform::FIMenuKind kind, Value& shown) {
  std::vector<MenuEntry> entries;
  shown = Value::array();
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) return entries;
  int index = 0;
  for (const auto& item : menu["items"]) {
    Value entryShown;
    // The action of an entry is shared by the file and the background menu: the
    // names say which menu they belong to.
    entries.push_back(
        entryOf(item, fmt::format("MirvaneExtension::{}::{}", platform::menuKindName(kind), index++), entryShown));
    shown.push_back(std::move(entryShown));
  }
  return entries;
}

std::optional<std::string> pathOf(GFile* location) {
  if (location == nullptr) return std::nullopt;
  // GLib allocates this string, and returns null for a location with no local path. It is copied
  // and freed here; the location stays the caller's.
  char* path = g_file_get_path(location);
  if (path == nullptr) return std::nullopt;
  std::string result(path);
  g_free(path);
  return result;
}

std::optional<MenuRequest> selectionRequest(std::vector<std::string> selection) {
  if (selection.empty()) return std::nullopt;
  // Taken before the selection is moved into the request. Only the first item decides the folder:
  // "/a/b.txt" gives "/a", wherever the others lie.
  char* folder = g_path_get_dirname(selection.front().c_str());
  MenuRequest request{FIMenuKind::FIMenuKindContextualMenuForItems, std::string(folder), std::move(selection)};
  g_free(folder);
  return request;
}

namespace {

// A copy of its own for each menu item, because the item can be activated long after the request
// it was built from is gone.
struct Choice {
  MenuRequest request;
  std::string title;
};

void onActivate(GObject*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (Module* module = Module::get()) module->choose(choice->request, choice->title);
}

}  // namespace

void chooseOnActivate(void* item, const MenuRequest& request, const std::string& title) {
  // The signal connection owns the Choice: GLib calls the deleter when the handler is
  // disconnected, at the latest when the item is destroyed.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(onActivate), new Choice{request, title},
      [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
}

MenuRequest folderRequest(std::string folder) {
  // The empty selection is what marks a background request for isWatched.
  return MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, std::move(folder), {}};
}

void Module::start(FileManager fileManager) {
  // A second call changes nothing, and its argument is discarded.
  if (module == nullptr) module = new Module(std::move(fileManager));
}

Module* Module::get() { return module; }

Module::Module(FileManager fileManager)
    : fileManager_(std::move(fileManager)),
      record_(std::make_unique<platform::HostRecord>(fileManager_.recordVariable)) {
  std::string folder = nautilusmirvane::makePrivateEmblemFolder();
  if (folder.empty()) {
    NSLog("No folder for the emblems can be made: only installed emblems are shown");
  } else {
    emblemFolderToRemove = folder;
    // Without a destructor run, this handler is what removes the folder at a normal exit.
    std::atexit(removeEmblemFolder);
  }
  // Events reach the window's thread, where everything else of the module runs.
  auto toMainThread = [](const Event& event) {
    // The event is copied to the heap because the caller's reference need not last until the main
    // loop runs the call; the second function frees the copy afterwards.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (module != nullptr) module->handle(*static_cast<Event*>(data));
          return G_SOURCE_REMOVE;
        },
        new Event(event), [](gpointer data) { delete static_cast<Event*>(data); });
  };
  // The emblem's file is written on the maker's thread; the window's thread hears of it.
  emblemMaker_ = std::make_unique<nautilusmirvane::EmblemMaker>(
      folder, [toMainThread](const nautilusmirvane::EmblemMaker::Made& made) {
        // The result borrows the BadgeImageSet kind, with the badge identifier as its path. The
        // keeper's own events of that kind go to the maker instead, so in handle this kind means a
        // finished emblem, with a null name if none was made.
        toMainThread(Event{Event::Kind::BadgeImageSet,
                           made.identifier,
                           Value{{"emblem", made.emblem ? Value(*made.emblem) : Value()}, {"written", made.written}},
                           {}});
      });
  ExtensionHostKeeper::Options options;
  options.host.bundlePath = platform::extensionBundlePath();
  // Made after the emblem maker, which this callback uses.
  keeper_ = std::make_unique<ExtensionHostKeeper>(options, [this, toMainThread](const Event& event) {
    // On the keeper's threads, one of which notices the extension's death: nothing
    // here may wait.
    if (event.kind == Event::Kind::BadgeImageSet)
      emblemMaker_->make(event.path, event.value.value("image", Value()));
    else
      toMainThread(event);
  });
  // Started only once keeper_ is assigned, since handling an event uses it.
  keeper_->start();
}

void Module::record(Value line) { record_->write(line); }

// The file manager asks about the file again; one it no longer knows is the
// keeper's to forget.
void Module::showAgain(const std::string& path) {
  if (!fileManager_.showAgain(path)) keeper_->itemGone(path);
}

void Module::showBadgesAgain() {
  for (const auto& path : keeper_->showBadgesAgain()) showAgain(path);
}

void Module::handle(const Event& event) {
  for (const Value& line : platform::keeperEventLines(event, *keeper_, emblemMaker_->folder())) record_->write(line);
  for (const auto& path : event.showAgain) showAgain(path);
  switch (event.kind) {
    case Event::Kind::Ended:
      lastMenus_.clear();
      break;
    case Event::Kind::BadgeImageSet:
      if (const auto emblem = event.value.find("emblem"); emblem != event.value.end() && emblem->is_string())
        emblems_[event.path] = emblem->get<std::string>();
      // A file manager drops an emblem it cannot find: once the theme has the new
      // file, the files with badges are shown again.
      if (event.value.value("written", false)) {
        if (!emblemMaker_->folder().empty()) fileManager_.showEmblemFolder(emblemMaker_->folder());
        if (emblemRefresh_ == 0)
          emblemRefresh_ = g_idle_add(
              [](gpointer) -> gboolean {
                if (module != nullptr) {
                  module->emblemRefresh_ = 0;
                  module->showBadgesAgain();
                }
                return G_SOURCE_REMOVE;
              },
              nullptr);
      }
      break;
    case Event::Kind::MenusChanged:
      fileManager_.menusChanged();
      break;
    case Event::Kind::MenuReady:
      if (fileManager_.earlierMenus && event.value.is_object()) lastMenus_[event.menu.kind] = event.value;
      break;
    default:
      break;
  }
  if (fileManager_.heard) fileManager_.heard(event);
}

std::optional<std::string> Module::emblemOf(const std::string& path) {
  auto badge = keeper_->showItem(path);
  if (!badge) return std::nullopt;
  // A badge can be known before its emblem is. The file then shows none until the written emblem
  // triggers the refresh in handle.
  auto it = emblems_.find(*badge);
  if (it == emblems_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Module::emblemFor(const std::string& path) {
  auto emblem = emblemOf(path);
  if (emblem) record(Value{{"event", "emblem"}, {"path", path}, {"emblem", *emblem}});
  return emblem;
}

bool Module::isWatched(const std::string& path) const { return keeper_->isWatched(path); }

bool Module::isWatched(const MenuRequest& request) const {
  // A background request is judged by its target, a selection by all its items: one item outside
  // the watched folders makes the answer false.
  if (request.selection.empty()) return request.target && keeper_->isWatched(*request.target);
  for (const auto& path : request.selection)
    if (!keeper_->isWatched(path)) return false;
  return true;
}

void Module::itemGone(const std::string& path) { keeper_->itemGone(path); }

void Module::showFolder(const std::optional<std::string>& folder) { keeper_->showFolder(folder); }

// The answer held now is dropped; the call is made for the fresh request it causes.
void Module::askMenu(const MenuRequest& request) { keeper_->menuFor(request); }

std::vector<MenuEntry> Module::menu(const MenuRequest& request) {
  // File managers ask on every selection change, or as the menu opens: the answer
  // is the menu the extension last gave for this request (the keeper asks for a
  // fresh one, and says when it has changed), or the one it gives within the file
  // manager's menuWait when it has given none yet.
  Value menu = keeper_->menuFor(request, fileManager_.menuWait);
  Value line = platform::menuRequestRecord(request);
  line["event"] = "menu";
  if (fileManager_.earlierMenus && menu.is_null() && isWatched(request)) {
    if (auto last = lastMenus_.find(request.kind); last != lastMenus_.end()) {
      menu = last->second;
      line["earlier"] = true;
    }
  }
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) {
    if (fileManager_.earlierMenus) {
      line["entries"] = Value();
      record(std::move(line));
    }
    return {};
  }
  Value shown;
  auto entries = menuEntries(menu, request.kind, shown);
  line["entries"] = std::move(shown);
  record(std::move(line));
  return entries;
}

void Module::choose(const MenuRequest& request, const std::string& title) {
  // Recorded before it is passed on, so this line comes ahead of those for events the choice leads
  // to.
  record(Value{{"event", "choose"}, {"title", title}, {"request", platform::menuRequestRecord(request)}});
  keeper_->chooseMenuItem(request, title);
}

}  // namespace filemanagermodule
