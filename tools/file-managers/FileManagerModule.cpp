#include "FileManagerModule.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace filemanagers {

namespace {

using platform::FIMenuKind;
using Event = ExtensionHostKeeper::Event;

std::string emblemFolderToRemove;
void removeEmblemFolder() {
  std::error_code ignored;
  if (!emblemFolderToRemove.empty()) std::filesystem::remove_all(emblemFolderToRemove, ignored);
}

// One entry of the extension's menu tree, with `shown` the same entry as the record
// lists it.
MenuEntry entryOf(const Value& item, const std::string& name, Value& shown) {
  MenuEntry entry;
  entry.name = name;
  if (item.value("separator", false)) {
    entry.separator = true;
    shown = "---";
    return entry;
  }
  entry.title = item.contains("title") && item["title"].is_string() ? item["title"].get<std::string>() : "";
  shown = Value{{"title", entry.title}};
  if (item.contains("submenu") && item["submenu"].is_object()) {
    entry.hasSubmenu = true;
    Value children = Value::array();
    const Value& items = item["submenu"].contains("items") ? item["submenu"]["items"] : Value::array();
    int index = 0;
    for (const auto& child : items) {
      Value childShown;
      entry.submenu.push_back(entryOf(child, name + "." + std::to_string(index++), childShown));
      children.push_back(std::move(childShown));
    }
    shown["submenu"] = std::move(children);
  } else {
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

MenuRequest folderRequest(std::string folder) {
  return MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, std::move(folder), {}};
}

Module::Module(FileManager fileManager)
    : fileManager_(std::move(fileManager)),
      record_(std::make_unique<platform::HostRecord>(fileManager_.recordVariable)) {
  std::string folder = makePrivateEmblemFolder();
  if (folder.empty()) {
    NSLog("No folder for the emblems can be made: only installed emblems are shown");
  } else {
    emblemFolderToRemove = folder;
    std::atexit(removeEmblemFolder);
  }
  // Events reach the file manager's thread, where everything else of the module runs.
  auto toFileManager = [this](const Event& event) { fileManager_.post([this, event] { handle(event); }); };
  // The emblem's file is written on the maker's thread; the file manager's thread hears of it.
  emblemMaker_ = std::make_unique<EmblemMaker>(folder, [toFileManager](const EmblemMaker::Made& made) {
    toFileManager(Event{Event::Kind::BadgeImageSet,
                        made.identifier,
                        Value{{"emblem", made.emblem ? Value(*made.emblem) : Value()}, {"written", made.written}},
                        {}});
  });
  ExtensionHostKeeper::Options options;
  options.host.bundlePath = platform::extensionBundlePath();
  keeper_ = std::make_unique<ExtensionHostKeeper>(options, [this, toFileManager](const Event& event) {
    // On the keeper's threads, one of which notices the extension's death: nothing
    // here may wait.
    if (event.kind == Event::Kind::BadgeImageSet)
      emblemMaker_->make(event.path, event.value.value("image", Value()));
    else
      toFileManager(event);
  });
  keeper_->start();
}

Module::~Module() = default;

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
  NSAssertOnThread(fileManagerThread_);
  for (const Value& line : platform::keeperEventLines(event, *keeper_, emblemMaker_->folder())) record_->write(line);
  for (const auto& path : event.showAgain) showAgain(path);
  switch (event.kind) {
    case Event::Kind::Ended:
      lastMenus_.clear();
      break;
    case Event::Kind::BadgeImageSet:
      emblemMade(event);
      break;
    case Event::Kind::MenusChanged:
      if (fileManager_.menusChanged) fileManager_.menusChanged();
      break;
    case Event::Kind::MenuReady:
      if (fileManager_.earlierMenus && event.value.is_object()) lastMenus_[event.menu.kind] = event.value;
      break;
    default:
      break;
  }
  if (fileManager_.heard) fileManager_.heard(event);
}

// A badge image made an emblem (or refused).
void Module::emblemMade(const Event& event) {
  NSAssertOnThread(fileManagerThread_);
  std::optional<std::string> emblem;
  if (const auto name = event.value.find("emblem"); name != event.value.end() && name->is_string())
    emblem = name->get<std::string>();
  const std::string& folder = emblemMaker_->folder();
  bool shown = event.value.value("written", false);
  if (fileManager_.emblemsOnceOnDisk) {
    std::error_code ignored;
    shown = emblem && !folder.empty() &&
            std::filesystem::is_regular_file(fmt::format("{}/{}/emblem-{}.png", folder, kEmblemSubfolder, *emblem),
                                             ignored);
    if (!shown) return;
  }
  if (emblem) {
    std::lock_guard guard(emblemsLock_);
    emblems_[event.path] = *emblem;
  }
  // A file manager drops an emblem it cannot find: once the theme has the new file,
  // the files with badges are shown again.
  if (!shown) return;
  if (!folder.empty()) fileManager_.showEmblemFolder(folder);
  if (std::exchange(emblemRefresh_, true)) return;
  auto refresh = [this] {
    emblemRefresh_ = false;
    showBadgesAgain();
  };
  if (fileManager_.whenIdle)
    fileManager_.whenIdle(refresh);
  else
    refresh();
}

std::optional<std::string> Module::emblemOf(const std::string& path) {
  auto badge = keeper_->showItem(path);
  if (!badge) return std::nullopt;
  std::lock_guard guard(emblemsLock_);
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
  if (request.selection.empty()) return request.target && keeper_->isWatched(*request.target);
  for (const auto& path : request.selection)
    if (!keeper_->isWatched(path)) return false;
  return true;
}

void Module::itemGone(const std::string& path) {
  NSAssertOnThread(fileManagerThread_);
  keeper_->itemGone(path);
}

void Module::showFolder(const std::optional<std::string>& folder) {
  NSAssertOnThread(fileManagerThread_);
  keeper_->showFolder(folder);
}

void Module::askMenu(const MenuRequest& request) {
  NSAssertOnThread(fileManagerThread_);
  keeper_->menuFor(request);
}

std::optional<std::vector<MenuEntry>> Module::menu(const MenuRequest& request) {
  NSAssertOnThread(fileManagerThread_);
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
    if (menu.is_null()) return std::nullopt;
    return std::vector<MenuEntry>{};
  }
  Value shown;
  auto entries = menuEntries(menu, request.kind, shown);
  line["entries"] = std::move(shown);
  record(std::move(line));
  return entries;
}

void Module::choose(const MenuRequest& request, const std::string& title) {
  NSAssertOnThread(fileManagerThread_);
  record(Value{{"event", "choose"}, {"title", title}, {"request", platform::menuRequestRecord(request)}});
  keeper_->chooseMenuItem(request, title);
}

}  // namespace filemanagers
