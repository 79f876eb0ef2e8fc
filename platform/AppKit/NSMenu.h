#pragma once
// Menus and their items. A menu is a tree of items (titled entries, separators and
// submenus); it travels to the file manager as a value:
//   {"title": <string or null>, "items": [<item>, ...]}
//   item: {"title": <string or null>, "action": <selector or "">, "keyEquivalent": <string>,
//          "separator": <bool>, "submenu": <menu, only when there is one>}
// and a chosen item comes back as its item value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSMenu;

// What a menu read from a value may hold: its items in all (those of its submenus
// included), its bytes (each item counting `itemBytes` and its texts, each menu its
// title) and the length of each text. A value is read only as far as its first
// item past a bound, so that a huge one costs no more than that to refuse.
struct NSMenuBounds {
  std::size_t items = SIZE_MAX;
  std::size_t bytes = SIZE_MAX;
  std::size_t itemBytes = 0;
  std::size_t text = SIZE_MAX;
};

// Raised for a menu value past its bounds (a value that is no menu raises
// NSException itself).
class NSMenuTooLarge : public NSException {
 public:
  using NSException::NSException;
};

class NSMenuItem {
 public:
  NSMenuItem(std::optional<std::string> title, std::string action, std::string keyEquivalent)
      : title_(std::move(title)), action_(std::move(action)), keyEquivalent_(std::move(keyEquivalent)) {}
  static std::shared_ptr<NSMenuItem> separatorItem();

  const std::optional<std::string>& title() const { return title_; }
  const std::string& action() const { return action_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  bool isSeparatorItem() const { return separator_; }
  const std::shared_ptr<NSMenu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<NSMenu> submenu) { submenu_ = std::move(submenu); }

  Value value() const;
  // Raises NSException for a value that is not an item.
  static std::shared_ptr<NSMenuItem> fromValue(const Value& value);

 private:
  std::optional<std::string> title_;
  std::string action_;
  std::string keyEquivalent_;
  bool separator_ = false;
  std::shared_ptr<NSMenu> submenu_;
};

class NSMenu {
 public:
  explicit NSMenu(std::optional<std::string> title) : title_(std::move(title)) {}
  static std::shared_ptr<NSMenu> initWithTitle(std::optional<std::string> title) {
    return std::make_shared<NSMenu>(std::move(title));
  }

  const std::optional<std::string>& title() const { return title_; }
  const std::vector<std::shared_ptr<NSMenuItem>>& itemArray() const { return items_; }
  std::size_t numberOfItems() const { return items_.size(); }

  // An index past the end appends.
  std::shared_ptr<NSMenuItem> insertItemWithTitle(std::optional<std::string> title, std::string action,
                                                  std::string keyEquivalent, std::size_t index);
  std::shared_ptr<NSMenuItem> addItemWithTitle(std::optional<std::string> title, std::string action,
                                               std::string keyEquivalent);
  void addItem(std::shared_ptr<NSMenuItem> item) { items_.push_back(std::move(item)); }

  Value value() const;
  // Raises NSException for a value that is not a menu, NSMenuTooLarge for one past
  // `bounds`. `counted`, when given, receives its bytes as `bounds` counts them.
  static std::shared_ptr<NSMenu> fromValue(const Value& value, const NSMenuBounds& bounds = {},
                                           std::size_t* counted = nullptr);

 private:
  std::optional<std::string> title_;
  std::vector<std::shared_ptr<NSMenuItem>> items_;
};

}  // namespace platform
