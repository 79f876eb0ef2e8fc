#pragma once
// What every file manager's module of Mirvane does the same way, whatever the file
// manager's extension API and toolkit: the extension host (ExtensionHostKeeper over
// FinderSyncExtensionHost) behind it, the emblems made from the extension's badge
// images (Emblems.h), the keeper's events brought to the file manager's thread, the
// extension's menu as a tree of entries, and the record a test or a person chasing
// a problem reads. A module adapts its file manager's calls to this, and tells it
// how to post work to its file manager's thread, how to ask its file manager to show
// a file again, to ask for the menus again and to look in the emblem folder; it maps
// the tree of entries to its toolkit's menu items (MenuItems.h for the GTK modules,
// ThunarMenuItems.h, DolphinMenuActions.h).
//
// Thread rule: everything here runs on the file manager's thread (the one `post`
// reaches), which must never wait on the extension: the keeper answers from what it
// has and asks in the background. emblemOf, isWatched and record may also be called
// from any other thread (Dolphin asks for overlays from its own). The methods of the
// file manager's thread assert it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Emblems.h"
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"
#include "platform/FinderSyncHost/HostRecord.h"
#include "platform/Foundation/NSAssert.h"

namespace filemanagers {

using platform::ExtensionHostKeeper;
using platform::Value;
using MenuRequest = ExtensionHostKeeper::MenuRequest;

// A separator as a menu item that cannot be chosen, for file managers whose menus
// have no separators of their own.
inline constexpr const char* kSeparatorLabel = "\u2015\u2015\u2015\u2015\u2015\u2015";

// One entry of the extension's menu as a file manager shows it.
struct MenuEntry {
  std::string name;  // unique in the menus of one kind: the file manager makes an action of it
  std::string title;
  bool separator = false;
  bool choosable = false;  // choosing it is the module's choose(request, title)
  bool hasSubmenu = false;
  std::vector<MenuEntry> submenu;
  bool operator==(const MenuEntry&) const = default;
};

// The entries of a menu tree as the keeper gives it (NSMenu's value; none for
// anything else), with `shown` the same entries as the record lists them. The
// host has bounded the tree (kMaxMenuItems, kMaxMenuBytes), since this runs on the
// file manager's thread.
std::vector<MenuEntry> menuEntries(const Value& menu, platform::FIMenuKind kind, Value& shown);

// The request of the context menu of a folder's background.
MenuRequest folderRequest(std::string folder);

class Module {
 public:
  using Work = std::function<void()>;
  // The file manager's side, called on its thread.
  struct FileManager {
    // The environment variable naming the record file ("" or unset: none).
    std::string recordVariable;
    // Runs `work` on the file manager's thread, later; called from any thread.
    std::function<void(Work work)> post;
    // Runs `work` on the file manager's thread once the file manager has done what
    // it has queued (its icon theme reading a new folder); empty: at once.
    std::function<void(Work work)> whenIdle;
    // Asks the file manager to ask about the file at `path` again; false when it
    // does not know the file (any more).
    std::function<bool(const std::string& path)> showAgain;
    // Asks the file manager to ask for its menus again (may be empty).
    std::function<void()> menusChanged;
    // Makes the icon theme read `folder` (on its search path) again.
    std::function<void(const std::string& folder)> showEmblemFolder;
    // For a file manager that keeps each picture it drew, by icon and emblem names:
    // an emblem is named only once its file is there (a picture drawn without it
    // would stay), and the files with badges are shown again whenever it is.
    bool emblemsOnceOnDisk = false;
    // For a file manager that takes a menu only as it opens and cannot change it
    // later: a menu that opens before its answer has come shows the last one the
    // running extension gave for that kind of menu (recorded as "earlier").
    bool earlierMenus = false;
    // For a file manager that asks for a menu only as it opens: how long its thread
    // may wait for a menu the extension has not given yet (0: not at all).
    std::chrono::milliseconds menuWait{0};
    // Hears every event of the keeper after the module has handled it (may be empty).
    std::function<void(const ExtensionHostKeeper::Event& event)> heard;
  };

  // Starts the extension. A file manager makes one, when it loads its module, and
  // never frees it: file managers do not unload their modules, and the keeper's
  // threads must not be joined while the process exits.
  explicit Module(FileManager fileManager);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The emblem of the file at `path` ("mirvane-synced"), nullopt for none (yet:
  // when its badge comes, the file manager is asked about it again).
  std::optional<std::string> emblemFor(const std::string& path);
  // The same, not recorded: for a file manager that records what it shows itself.
  std::optional<std::string> emblemOf(const std::string& path);
  // Whether the file at `path`, or every item of `request`, is in a watched folder.
  bool isWatched(const std::string& path) const;
  bool isWatched(const MenuRequest& request) const;
  // The file at `path` is no longer shown.
  void itemGone(const std::string& path);
  // The folder a window shows (nullopt: none).
  void showFolder(const std::optional<std::string>& folder);
  // Asks the extension for the menu of `request` ahead, for the file manager's own
  // question later.
  void askMenu(const MenuRequest& request);
  // The extension's menu for `request`: nullopt when it has given none (yet), empty
  // when what it gave is no menu.
  std::optional<std::vector<MenuEntry>> menu(const MenuRequest& request);
  // An entry of that menu chosen. A repeated choice is passed on as it comes.
  void choose(const MenuRequest& request, const std::string& title);

  void record(Value line);

 private:
  void handle(const ExtensionHostKeeper::Event& event);
  void emblemMade(const ExtensionHostKeeper::Event& event);
  void showAgain(const std::string& path);
  void showBadgesAgain();

  FileManager fileManager_;
  platform::ThreadRole fileManagerThread_{"the file manager's thread"};
  std::unique_ptr<platform::HostRecord> record_;
  std::unique_ptr<EmblemMaker> emblemMaker_;
  std::unique_ptr<ExtensionHostKeeper> keeper_;
  // Written on the file manager's thread, read by emblemOf on any.
  mutable std::mutex emblemsLock_;
  std::map<std::string, std::string> emblems_;  // badge identifier -> emblem name
  bool emblemRefresh_ = false;                  // the badges are to be shown again (file manager's thread)
  // With earlierMenus: the last menu the running extension gave, per kind.
  std::map<platform::FIMenuKind, Value> lastMenus_;
};

}  // namespace filemanagers
