#pragma once
// What a file manager shows of the extension, and what follows from it: the rules
// every file manager's plug-in depends on, kept apart from the threads and the
// extension's process so that they can be driven and checked on their own.
//
// - The folders observed follow the folders shown: the folder a window shows while
//   it lies in a watched folder, each watched folder it holds (seen from its parent,
//   the watched folder is one of the window's items), and each watched folder that
//   holds an item shown in any window.
// - The answered handshake: a badge that has just arrived makes the file manager ask
//   about its item again, and that question takes the answer instead of asking the
//   extension once more.
// - Items are shown again when the watched folders change, when the extension goes,
//   and when a badge arrives for a name that is not UTF-8 under the text it shows as.
// - The menus the extension last gave, within bounds, and which of them the file
//   manager has not yet taken.
//
// Every input returns what the caller must do as values (folders to begin and end
// observing, items to show again, whether to ask the extension); the view calls
// nothing and holds no lock. What it needs of the running extension comes through
// Told, read at the moment of each input. Not thread-safe: its owner serialises.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/FinderSync/FIFinderSync.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"

namespace platform {

class FileManagerView {
 public:
  // What the running extension has told the host; with none running, nothing is
  // watched and nothing has a badge.
  class Told {
   public:
    virtual ~Told() = default;
    virtual bool isWatched(const std::string& path) const = 0;
    // The badge of `path`: its identifier (null: none), nullopt when none was set.
    virtual std::optional<Value> badge(const std::string& path) const = 0;
    virtual std::vector<std::string> watchedFolders() const = 0;
  };

  // A menu as the file manager asks for it: of which kind, opened on which folder
  // or item, with which items selected.
  struct MenuRequest {
    FIMenuKind kind = FIMenuKind::FIMenuKindContextualMenuForItems;
    std::optional<std::string> target;
    std::vector<std::string> selection;
    bool operator==(const MenuRequest&) const = default;
    auto operator<=>(const MenuRequest&) const = default;
  };

  // Folders to tell the extension of, and to say so: `end` first, then `begin`.
  struct Observing {
    std::vector<std::string> begin;
    std::vector<std::string> end;
    bool operator==(const Observing&) const = default;
  };

  struct ItemShown {
    std::optional<std::string> badge;  // the identifier to show now
    bool ask = false;                  // queue a badge request
    Observing observing;
  };

  // What follows from the watched folders changing or the extension going.
  struct Reshown {
    std::vector<std::string> showAgain;
    Observing observing;
  };

  struct BadgeArrived {
    bool shown = false;                  // the item lies in a watched folder: the file manager asks again
    std::vector<std::string> showAgain;  // the items shown under a name that shows as this one
  };

  struct MenuAnswer {
    bool refused = false;  // the request names something outside the watched folders: no menu
    bool held = false;     // `menu` is the one the extension last gave
    Value menu;            // null unless held
    bool ask = false;      // queue a fresh request (false: the file manager takes the one just arrived)
  };

  // The most items shown kept (more are forgotten: asked again only when shown again),
  // the most folders observed at once, and the menus kept: at most kMaxMenus, and of
  // those at most kMaxMenusBytes, counted as the host counts a menu (past either, all
  // are asked again).
  static constexpr std::size_t kMaxSeen = kMaxHeldBadges;
  static constexpr std::size_t kMaxObserved = 256;
  static constexpr std::size_t kMaxMenus = 32;
  static constexpr std::size_t kMaxMenusBytes = 4 * kMaxMenuBytes;
  // The items whose badge has just arrived, each counting its path and
  // kHeldEntryBytes: the extension names them, and a file manager that is not asked
  // about an item it does not show never takes the answer.
  static constexpr std::size_t kMaxAnswersBytes = 8u * 1024 * 1024;

  // `told` (not owned) outlives the view.
  explicit FileManagerView(const Told& told) : told_(told) {}

  // ---- the file manager ----
  // The folder a window shows (nullopt: none).
  Observing showFolder(const std::optional<std::string>& folder);
  ItemShown showItem(const std::string& path);
  // An item the file manager no longer knows.
  Observing itemGone(const std::string& path);
  // The items shown with a badge, to be shown again without a new request.
  std::vector<std::string> showBadgesAgain();
  // A menu asked for. Nothing held may be waited for: see awaitMenu.
  MenuAnswer menuAsked(const MenuRequest& request);
  // A caller waits for the answer to `request`: it shows that answer itself, so its
  // arrival asks nothing again. Each awaitMenu has its stopAwaiting.
  void awaitMenu(const MenuRequest& request);
  void stopAwaiting(const MenuRequest& request);
  const Value* heldMenu(const MenuRequest& request) const;

  // ---- the extension ----
  // `folders` as the extension set them (Told says the same by now).
  Reshown watchedFoldersSet(const std::vector<std::string>& folders);
  BadgeArrived badgeSet(const std::string& path);
  // True when the file manager should ask for its menus again. `bytes` is
  // menuBytes(menu), which its caller may count before it serialises the view.
  bool menuArrived(const MenuRequest& request, const Value& menu, std::size_t bytes);
  bool menuArrived(const MenuRequest& request, const Value& menu) {
    return menuArrived(request, menu, menuBytes(menu));
  }
  // A menu's bytes, counted as the host counts a menu.
  static std::size_t menuBytes(const Value& menu);
  // The extension has ended: everything it told is gone, and so is what is observed.
  Reshown extensionGone();
  // Another extension takes its place without an end said: its answers and menus go.
  void forgetAnswers();

  const std::set<std::string>& observing() const { return observing_; }
  std::size_t heldMenuBytes() const { return menusBytes_; }
  std::size_t answeredBytes() const { return answersBytes_; }

 private:
  Observing refresh(bool extensionGone);
  // An item shown, or no longer; true when a folder holding items shown came or went.
  bool see(const std::string& path);
  bool unsee(const std::string& path);
  void answer(const std::string& path);
  bool takeAnswer(const std::string& path);  // false: it was not there
  void dropAnswers();
  void forgetMenus();

  const Told& told_;
  bool everWatched_ = false;
  std::optional<std::string> shownFolder_;
  std::set<std::string> observing_;             // the shown folder while it is watched, and the watched ones it holds
  std::set<std::string> seen_;                  // items shown that may need showing again
  std::map<std::string, std::size_t> shownIn_;  // the folders holding items of seen_, and how many
  // Items whose badge has just arrived: the file manager's next question about them
  // is the answer being shown, not a new request.
  std::set<std::string> answered_;
  std::size_t answersBytes_ = 0;  // of answered_, counted as a badge's path is
  struct HeldMenu {
    Value menu;
    std::size_t bytes;  // as the host counts a menu
  };
  std::map<MenuRequest, HeldMenu> menus_;
  std::size_t menusBytes_ = 0;          // of menus_
  std::set<MenuRequest> delivered_;     // menus just arrived, not yet asked for again
  std::multiset<MenuRequest> awaited_;  // menus a caller waits for
};

}  // namespace platform
