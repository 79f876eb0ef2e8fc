/*
 * Writes menus as plain values and reads them back within bounds. Writing recurses from a menu to
 * its items and their submenus. Reading uses one MenuReading per call, whose menu() and item()
 * call each other down the tree while its two counters run on, so the item and byte bounds hold
 * for the whole tree, not for each menu. A wrong shape throws NSException and an exceeded bound
 * NSMenuTooLarge, so a caller gets a complete menu or none.
 */
#include "platform/AppKit/NSMenu.h"

#include <fmt/format.h>

#include "platform/linux/remote/RemoteWire.h"

namespace platform {

namespace {

// An absent title is written as null, not as "", so that reading it back keeps the two apart.
Value optionalString(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// One reading of a menu value: the bounds, and what has been read so far.
class MenuReading {
 public:
  explicit MenuReading(const NSMenuBounds& bounds) : bounds_(bounds) {}

  // Menus nest no deeper than a value may; the wire's bound keeps a hostile tree
  // from recursing without end.
  std::shared_ptr<NSMenu> menu(const Value& value, std::size_t depth) {
    if (depth > wire::kMaxValueDepth) throw NSException("a menu nests too deeply");
    if (!value.is_object()) throw NSException("a menu is not a dictionary");
    auto title = value.find("title");
    if (title != value.end() && !title->is_null() && !title->is_string())
      throw NSException("the title of a menu is not a string");
    std::optional<std::string> text;
    if (title != value.end() && title->is_string()) text = counted(title->get_ref<const std::string&>(), "title");
    auto menu = std::make_shared<NSMenu>(std::move(text));
    auto items = value.find("items");
    // Missing or null items make an empty menu; any other value that is not a list is refused.
    if (items == value.end() || items->is_null()) return menu;
    if (!items->is_array()) throw NSException("the items of a menu are not a list");
    for (const auto& entry : *items) menu->addItem(item(entry, depth));
    return menu;
  }

  std::size_t bytes() const { return bytes_; }

  std::shared_ptr<NSMenuItem> item(const Value& value, std::size_t depth) {
    if (!value.is_object()) throw NSException("a menu item is not a dictionary");
    // Counted before the test, and separators count too: with a bound of 2, the third item throws.
    if (++items_ > bounds_.items) throw NSMenuTooLarge(fmt::format("a menu holds more than {} items", bounds_.items));
    // A flat charge on top of the texts, so that items with empty texts also use up the byte
    // bound. If itemBytes were 64, an item titled "Open" with the action "open:" would cost 64 + 4
    // + 5 = 73.
    add(bounds_.itemBytes);
    // Only a boolean true makes a separator. Its other fields are then neither checked nor
    // counted, and a submenu in it is dropped.
    if (auto separator = value.find("separator");
        separator != value.end() && separator->is_boolean() && separator->get<bool>())
      return NSMenuItem::separatorItem();
    auto title = readOptionalString(value, "title", "title");
    auto action = readOptionalString(value, "action", "action").value_or("");
    auto keyEquivalent = readOptionalString(value, "keyEquivalent", "key equivalent").value_or("");
    auto item = std::make_shared<NSMenuItem>(std::move(title), std::move(action), std::move(keyEquivalent));
    // Only here does the depth grow: the items of a menu share its depth, and a submenu lies one
    // deeper.
    if (auto submenu = value.find("submenu"); submenu != value.end() && !submenu->is_null())
      item->setSubmenu(menu(*submenu, depth + 1));
    return item;
  }

 private:
  std::optional<std::string> readOptionalString(const Value& value, const char* key, const char* what) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw NSException(fmt::format("the {} of a menu item is not a string", what));
    return counted(it->get_ref<const std::string&>(), what);
  }

  const std::string& counted(const std::string& text, const char* what) {
    // The single text is measured before it is added to the total; a text of exactly the bound
    // passes.
    if (text.size() > bounds_.text)
      throw NSMenuTooLarge(
          fmt::format("the {} of a menu item is {} bytes long, more than {}", what, text.size(), bounds_.text));
    add(text.size());
    return text;
  }

  void add(std::size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > bounds_.bytes) throw NSMenuTooLarge(fmt::format("a menu holds more than {} bytes", bounds_.bytes));
  }

  const NSMenuBounds bounds_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem() {
  auto item = std::make_shared<NSMenuItem>(std::string(), std::string(), std::string());
  item->separator_ = true;
  return item;
}

Value NSMenuItem::value() const {
  Value item{{"title", optionalString(title_)},
             {"action", action_},
             {"keyEquivalent", keyEquivalent_},
             {"separator", separator_}};
  // The key is left out when there is no submenu, which item() reads the same way as null.
  if (submenu_) item["submenu"] = submenu_->value();
  return item;
}

std::shared_ptr<NSMenuItem> NSMenuItem::fromValue(const Value& value) { return MenuReading({}).item(value, 0); }

std::shared_ptr<NSMenuItem> NSMenu::insertItemWithTitle(std::optional<std::string> title, std::string action,
                                                        std::string keyEquivalent, std::size_t index) {
  auto item = std::make_shared<NSMenuItem>(std::move(title), std::move(action), std::move(keyEquivalent));
  // An index past the end is cut to the end: in a menu of 3 items, index 10 appends and index 1
  // puts the new item second.
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), item);
  return item;
}

std::shared_ptr<NSMenuItem> NSMenu::addItemWithTitle(std::optional<std::string> title, std::string action,
                                                     std::string keyEquivalent) {
  return insertItemWithTitle(std::move(title), std::move(action), std::move(keyEquivalent), items_.size());
}

Value NSMenu::value() const {
  Value items = Value::array();
  for (const auto& item : items_) items.push_back(item->value());
  return Value{{"title", optionalString(title_)}, {"items", std::move(items)}};
}

std::shared_ptr<NSMenu> NSMenu::fromValue(const Value& value, const NSMenuBounds& bounds, std::size_t* counted) {
  MenuReading reading(bounds);
  auto menu = reading.menu(value, 0);
  // Reached only when the whole menu was read; after an exception the caller's number is
  // unchanged.
  if (counted != nullptr) *counted = reading.bytes();
  return menu;
}

}  // namespace platform
