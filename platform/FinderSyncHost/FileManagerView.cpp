#include "platform/FinderSyncHost/FileManagerView.h"

#include <algorithm>

#include "platform/AppKit/NSMenu.h"
#include "platform/Foundation/NSString.h"
#include "platform/linux/remote/RemoteWire.h"

namespace platform {

namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

}  // namespace

// ---- the folders observed ----

FileManagerView::Observing FileManagerView::refresh(bool extensionGone) {
  std::set<std::string> wanted;
  // An extension that has ended is told nothing more; the next one is told of the
  // folders shown when it is back.
  if (!extensionGone && shownFolder_) {
    if (told_.isWatched(*shownFolder_)) wanted.insert(*shownFolder_);
    // A watched folder seen from the folder that holds it: the extension refreshes
    // only what lies in an observed folder, and the folder is one of its own items.
    std::string holder = *shownFolder_;
    while (holder.size() > 1 && holder.back() == '/') holder.pop_back();
    for (const auto& folder : told_.watchedFolders())
      if (parentFolder(folder) == holder) wanted.insert(folder);
  }
  // Every other window's items too: the file manager may show several folders at
  // once, and each shown item's badge must reach its window.
  if (!extensionGone)
    for (const auto& [folder, count] : shownIn_)
      if (wanted.size() < kMaxObserved && told_.isWatched(folder)) wanted.insert(folder);
  Observing change;
  for (const auto& folder : observing_)
    if (!wanted.contains(folder)) change.end.push_back(folder);
  for (const auto& folder : wanted)
    if (!observing_.contains(folder)) change.begin.push_back(folder);
  observing_ = std::move(wanted);
  return change;
}

FileManagerView::Observing FileManagerView::showFolder(const std::optional<std::string>& folder) {
  shownFolder_ = folder;
  return refresh(false);
}

// ---- the items shown ----

bool FileManagerView::see(const std::string& path) {
  if (seen_.size() >= kMaxSeen || !seen_.insert(path).second) return false;
  return ++shownIn_[parentFolder(path)] == 1;
}

bool FileManagerView::unsee(const std::string& path) {
  if (seen_.erase(path) == 0) return false;
  auto it = shownIn_.find(parentFolder(path));
  if (it == shownIn_.end() || --it->second > 0) return false;
  shownIn_.erase(it);
  return true;
}

FileManagerView::ItemShown FileManagerView::showItem(const std::string& path) {
  ItemShown shown;
  const bool inside = told_.isWatched(path);
  // Before the extension has named any folder, every item shown is remembered: its
  // folder may turn out to be watched.
  if ((inside || !everWatched_) && see(path)) shown.observing = refresh(false);
  if (!inside) return shown;
  shown.ask = !takeAnswer(path);
  if (auto badge = told_.badge(path); badge && badge->is_string()) shown.badge = badge->get<std::string>();
  return shown;
}

FileManagerView::Observing FileManagerView::itemGone(const std::string& path) {
  const bool folderGone = unsee(path);
  takeAnswer(path);
  return folderGone ? refresh(false) : Observing{};
}

std::vector<std::string> FileManagerView::showBadgesAgain() {
  std::vector<std::string> badged;
  for (const auto& path : seen_) {
    auto badge = told_.isWatched(path) ? told_.badge(path) : std::nullopt;
    if (badge && badge->is_string()) badged.push_back(path);
  }
  if (answered_.size() + badged.size() > kMaxHeldBadges) dropAnswers();
  for (const auto& path : badged) answer(path);
  return badged;
}

// ---- the answered handshake ----

void FileManagerView::answer(const std::string& path) {
  const std::size_t bytes = path.size() + kHeldEntryBytes;
  // Past a bound all are forgotten: each costs one request more at most.
  if (answered_.size() >= kMaxHeldBadges || answersBytes_ + bytes > kMaxAnswersBytes) dropAnswers();
  if (answered_.insert(path).second) answersBytes_ += bytes;
}

bool FileManagerView::takeAnswer(const std::string& path) {
  if (answered_.erase(path) == 0) return false;
  answersBytes_ -= path.size() + kHeldEntryBytes;
  return true;
}

void FileManagerView::dropAnswers() {
  answered_.clear();
  answersBytes_ = 0;
}

// ---- what the extension tells ----

FileManagerView::Reshown FileManagerView::watchedFoldersSet(const std::vector<std::string>& folders) {
  everWatched_ = true;
  // Every item shown may have come in or gone out of the watched folders; only
  // those inside are kept.
  Reshown reshown;
  reshown.showAgain.assign(seen_.begin(), seen_.end());
  std::erase_if(seen_, [&](const std::string& path) { return !isInsideAnyFolder(folders, path); });
  shownIn_.clear();
  for (const auto& path : seen_) ++shownIn_[parentFolder(path)];
  reshown.observing = refresh(false);
  return reshown;
}

FileManagerView::BadgeArrived FileManagerView::badgeSet(const std::string& path) {
  BadgeArrived arrived;
  // A badge that has arrived for an item inside the watched folders is the answer
  // to the file manager's next question about it.
  if (told_.isWatched(path)) {
    arrived.shown = true;
    answer(path);
  }
  // A name that is not text travels as the text it shows as: the items shown under
  // that name are asked for again, and so get their own badge.
  if (path.find(kReplacementCharacter) != std::string::npos)
    for (const auto& item : seen_)
      if (item != path && !isValidUTF8(item) && wire::repairedUtf8(item) == path) arrived.showAgain.push_back(item);
  return arrived;
}

FileManagerView::Reshown FileManagerView::extensionGone() {
  // Until it is back, the file manager shows nothing of it.
  forgetAnswers();
  Reshown reshown;
  reshown.showAgain.assign(seen_.begin(), seen_.end());
  reshown.observing = refresh(true);
  return reshown;
}

void FileManagerView::forgetAnswers() {
  dropAnswers();
  forgetMenus();
  delivered_.clear();
}

// ---- the menus ----

void FileManagerView::forgetMenus() {
  menus_.clear();
  menusBytes_ = 0;
}

FileManagerView::MenuAnswer FileManagerView::menuAsked(const MenuRequest& request) {
  MenuAnswer answer;
  if (request.kind == FIMenuKind::FIMenuKindContextualMenuForContainer) {
    answer.refused = !request.target || !told_.isWatched(*request.target);
  } else {
    answer.refused =
        request.selection.empty() || !std::all_of(request.selection.begin(), request.selection.end(),
                                                  [&](const std::string& path) { return told_.isWatched(path); });
  }
  if (answer.refused) return answer;
  answer.ask = delivered_.erase(request) == 0;
  if (auto it = menus_.find(request); it != menus_.end()) {
    answer.held = true;
    answer.menu = it->second.menu;
  }
  return answer;
}

void FileManagerView::awaitMenu(const MenuRequest& request) { awaited_.insert(request); }

void FileManagerView::stopAwaiting(const MenuRequest& request) {
  if (auto it = awaited_.find(request); it != awaited_.end()) awaited_.erase(it);
}

const Value* FileManagerView::heldMenu(const MenuRequest& request) const {
  auto it = menus_.find(request);
  return it != menus_.end() ? &it->second.menu : nullptr;
}

std::size_t FileManagerView::menuBytes(const Value& menu) {
  std::size_t bytes = 0;
  if (!menu.is_null()) NSMenu::fromValue(menu, NSMenuBounds{.itemBytes = kMenuItemBytes}, &bytes);
  return bytes;
}

bool FileManagerView::menuArrived(const MenuRequest& request, const Value& menu, std::size_t bytes) {
  auto it = menus_.find(request);
  // A menu a caller waits for is shown by that caller: nothing to ask again.
  const bool changed = (it == menus_.end() || it->second.menu != menu) && !awaited_.contains(request);
  if (it != menus_.end()) {
    menusBytes_ -= it->second.bytes;
    menus_.erase(it);
  }
  if (menus_.size() >= kMaxMenus || menusBytes_ + bytes > kMaxMenusBytes) forgetMenus();
  menus_[request] = HeldMenu{menu, bytes};
  menusBytes_ += bytes;
  if (changed) delivered_.insert(request);
  return changed;
}

}  // namespace platform
