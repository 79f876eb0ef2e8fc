/*
 * Puts sync badges and a context menu on items in the file manager, with the content of both
 * supplied by a sync application over remote calls. init sets up the badge images, then registers
 * this object with that application, whose path list decides which folders the controller is
 * given. Opening a menu stores the application's item dictionary in actionDictionary, and
 * performAction reads it again to turn a clicked title into its key. Answers pass through strict
 * readers that raise on a wrong shape; the methods that ask log the raise and carry on, while
 * performSelector logs it and rethrows to the caller.
 */
#include "FinderSync.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/AppKit/NSImage.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSPropertyList.h"

using platform::FIFinderSyncController;
using platform::FIMenuKind;
using platform::NSComparisonResult;
using platform::NSDistantObject;
using platform::NSException;
using platform::NSMenu;
using platform::NSMenuItem;
using platform::NSURL;
using platform::Value;

namespace {

// Constructed during static initialisation, so no function here has to mention it.
const platform::NSClassRegistration<FinderSync> registration("FinderSync");

constexpr const char* kClientServicePrefix = "com.quorvel.mirvane.clientipc";
// Each name is also the stem of its image file and, in capitals, the badge identifier that the
// controller is given.
const char* const kBadgeNames[] = {"synced", "syncing", "error"};

// Text of a value for error messages. Invalid UTF-8 is replaced instead of raising, so building a
// message cannot fail on it, and a long value is cut to its first 120 bytes plus "...".
std::string shown(const Value& value) {
  std::string text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  return text.size() > 120 ? text.substr(0, 120) + "..." : text;
}

}  // namespace

// ---- what the sync application sends ----

std::vector<std::string> pathListFromValue(const Value& value) {
  std::vector<std::string> paths;
  if (value.is_null()) return paths;
  if (!value.is_array()) throw NSException(fmt::format("{} is not a list of paths", shown(value)));
  for (const auto& path : value) {
    // One wrong entry refuses the whole list, unlike a badge dictionary, so the watched folders
    // are never replaced by part of a list.
    if (!path.is_string()) throw NSException(fmt::format("{} in a list of paths is not a path", shown(path)));
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

std::optional<std::map<std::string, std::string>> itemDictionaryFromValue(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw NSException(fmt::format("{} is not a dictionary of menu items", shown(value)));
  // Checked before the copy, so an oversized answer costs no second map.
  if (value.size() > kMaxMenuItems)
    throw NSException(fmt::format("a menu of {} items is more than {}", value.size(), kMaxMenuItems));
  std::map<std::string, std::string> items;
  for (const auto& [key, title] : value.items()) {
    if (!title.is_string()) throw NSException(fmt::format("the menu item {} has no title: {}", key, shown(title)));
    items.emplace(key, title.get<std::string>());
  }
  return items;
}

std::optional<std::string> badgeIdentifierFromValue(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw NSException(fmt::format("{} is not a badge identifier", shown(value)));
  return value.get<std::string>();
}

// Null gives an empty dictionary and any other non-object raises. Entries are then judged singly:
// {"/a": "SYNCED", "/b": null} gives one badge, skipped = 1 and a firstSkipped that describes /b.
BadgeDictionary badgeDictionaryFromValue(const Value& value) {
  BadgeDictionary dictionary;
  if (value.is_null()) return dictionary;
  if (!value.is_object()) throw NSException(fmt::format("{} is not a dictionary of paths", shown(value)));
  for (const auto& [path, identifier] : value.items()) {
    if (identifier.is_string()) {
      dictionary.badges.emplace(path, identifier.get<std::string>());
    } else if (dictionary.skipped++ == 0) {
      dictionary.firstSkipped = fmt::format("{}: {}", platform::quotedForLog(path), shown(identifier));
    }
  }
  return dictionary;
}

// ---- creation ----

void FinderSync::init() {
  // The order matters at the end: initFromClient looks the application up by serverName, so
  // initServerName must come first. The badge images are in place before the application receives
  // a reference to this object.
  writeVersionFile();
  initBadgeImages();
  initServerName();
  initFromClient();
}

// Empties version.txt first and then replaces it with the bundle version. If the bundle or a
// string version is lacking, the file stays empty and does not keep an older version. A failed
// write is ignored, so creation continues without the file.
void FinderSync::writeVersionFile() {
  std::string path = platform::NSHomeDirectory();
  path += path.ends_with('/') ? "version.txt" : "/version.txt";
  try {
    platform::writeDataToFile("", path, false);
  } catch (const NSException&) {
  }
  auto bundle = platform::NSBundle::mainBundle();
  Value version = bundle ? bundle->objectForInfoDictionaryKey(platform::kCFBundleVersionKey) : Value();
  if (!version.is_string()) return;
  try {
    platform::writeDataToFile(version.get<std::string>(), path, true);
  } catch (const NSException&) {
  }
}

void FinderSync::initBadgeImages() {
  // For "synced" this registers the image synced.icns with the label "Synced" and the identifier
  // "SYNCED". The copies are separate because the image name needs the lower-case form.
  for (std::string name : kBadgeNames) {
    std::string label = name;
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    std::string identifier = name;
    for (char& c : identifier) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FIFinderSyncController::defaultController().setBadgeImage(platform::NSImage::imageNamed(name + ".icns"), label,
                                                              identifier);
  }
}

// The user id ends the name, so each user's extension looks for that user's own application: user
// 501 gets the prefix followed by ".501".
void FinderSync::initServerName() { serverName = fmt::format("{}.{}", kClientServicePrefix, getuid()); }

void FinderSync::initFromClient() {
  auto proxy = getClientProxy();
  if (!proxy) return;
  // A sync application that fails here leaves the extension as if it had not been
  // running: unregistered, watching nothing.
  try {
    // shared_from_this needs this object to be owned by a shared_ptr already, so init cannot be
    // called from a constructor or on a plain local object. The paths are asked for only after
    // registration has succeeded.
    proxy->call("registerSyncExtension:", {proxy->connectionForProxy()->reference(shared_from_this())});
    updateSyncingPaths(pathListFromValue(proxy->call("getSyncingPaths")));
  } catch (const NSException& e) {
    NSLog("While registering with the client: {}", e.reason());
  }
}

// Null means that no application can be reached, and callers must test for it. An unregistered
// service is the ordinary case of the application not running, so it is not logged; its handler
// has to stay ahead of the general one.
std::shared_ptr<NSDistantObject> FinderSync::getClientProxy() {
  try {
    return platform::NSConnection::rootProxyForConnectionWithRegisteredName(serverName);
  } catch (const platform::NSServiceNotRegistered&) {
    return nullptr;
  } catch (const NSException& e) {
    NSLog("While getting client proxy: {}", e.reason());
    return nullptr;
  }
}

// ---- synced folders and badges ----

void FinderSync::updateSyncingPaths(const std::vector<std::string>& paths) {
  // The list replaces the previous folders as a whole, duplicates collapse in the set, and an
  // empty list leaves nothing to watch.
  std::set<NSURL> urls;
  for (const auto& path : paths) urls.insert(NSURL::fileURLWithPath(path));
  FIFinderSyncController::defaultController().setDirectoryURLs(urls);
}

// Entries outside the observed folders are dropped, not kept for later. When such a folder is
// observed afterwards, its badges come through requestBadgeIdentifierForURL.
void FinderSync::refreshPaths(const std::map<std::string, std::string>& paths) {
  for (const auto& [path, identifier] : paths)
    if (isObservingPath(path))
      FIFinderSyncController::defaultController().setBadgeIdentifier(identifier, NSURL::fileURLWithPath(path));
}

bool FinderSync::isObservingPath(const std::string& path) const {
  return std::any_of(observedDirectories.begin(), observedDirectories.end(),
                     [&](const std::string& directory) { return path.starts_with(directory); });
}

void FinderSync::beginObservingDirectoryAtURL(const NSURL& url) { observedDirectories.insert(url.path()); }

void FinderSync::endObservingDirectoryAtURL(const NSURL& url) { observedDirectories.erase(url.path()); }

void FinderSync::requestBadgeIdentifierForURL(const NSURL& url) {
  try {
    auto proxy = getClientProxy();
    // Stays empty when there is no application or it answers null, and is still passed on, so the
    // request gets a reply without a badge. A raise skips that reply and is only logged.
    std::optional<std::string> identifier;
    if (proxy) identifier = badgeIdentifierFromValue(proxy->call("getFileStatus:", {url.path()}));
    FIFinderSyncController::defaultController().setBadgeIdentifier(identifier, url);
  } catch (const NSException& e) {
    NSLog("While getting file status: {}", e.reason());
  }
}

// ---- the context menu ----

// The menu needs 10.11 or later, compared as (major, minor): a test of the minor
// number alone would refuse 11.x, 12.x and every later system.
bool FinderSync::offersMenuOnSystem(const platform::NSOperatingSystemVersion& version) {
  return std::make_pair(version.majorVersion, version.minorVersion) >= std::make_pair(10L, 11L);
}

std::shared_ptr<NSMenu> FinderSync::menuForMenuKind(FIMenuKind) {
  if (!offersMenuOnSystem(platform::NSProcessInfo::processInfo().operatingSystemVersion())) return nullptr;
  auto target = getTargetPath();
  // A failed or null answer stores an empty dictionary, so entries of an earlier menu cannot be
  // chosen from this one.
  actionDictionary = getMenuItemsForPath(target).value_or(std::map<std::string, std::string>{});
  return menuFromActionDictionary();
}

// Builds a menu with a single entry whose submenu holds the actions. All three share the title
// under "menu_title", or have none if that key is absent. An empty dictionary still gives the
// entry, with an empty submenu.
std::shared_ptr<NSMenu> FinderSync::menuFromActionDictionary() const {
  std::optional<std::string> title;
  if (auto it = actionDictionary.find("menu_title"); it != actionDictionary.end()) title = it->second;
  auto menu = NSMenu::initWithTitle(title);
  auto entry = menu->insertItemWithTitle(title, "", "", 0);
  auto submenu = NSMenu::initWithTitle(title);
  std::vector<std::string> keys;
  keys.reserve(actionDictionary.size());
  for (const auto& item : actionDictionary) keys.push_back(item.first);
  // The keys leave the map in text order and the stable sort keeps that order among equal ranks.
  // "10::a" comes before "2::b" as text, but ranks 2 and 10 put "2::b" first.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& first, const std::string& second) {
    return sort(first, second, nullptr) == platform::NSOrderedAscending;
  });
  for (const auto& key : keys) {
    if (key == "menu_title") continue;
    const std::string& value = actionDictionary.at(key);
    // This value marks a dividing line; any other value is the title of a clickable item.
    if (value == "separator")
      submenu->addItem(NSMenuItem::separatorItem());
    else
      submenu->addItemWithTitle(value, "performAction:", "");
  }
  entry->setSubmenu(submenu);
  return menu;
}

NSComparisonResult FinderSync::sort(const std::string& first, const std::string& second, void*) {
  long long firstRank = getRank(first), secondRank = getRank(second);
  if (firstRank < secondRank) return platform::NSOrderedAscending;
  if (firstRank > secondRank) return platform::NSOrderedDescending;
  return platform::NSOrderedSame;
}

// Reads the number before "::", or at the start of the whole key if there is no "::". Leading
// spaces and one sign are accepted and reading stops at the first other character: "12::open"
// gives 12, " -3::x" gives -3, and a key without leading digits gives 0.
long long FinderSync::getRank(const std::string& key) {
  std::string_view piece(key);
  piece = piece.substr(0, piece.find("::"));
  std::size_t i = 0;
  while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  // Too many digits give the nearest value a 64-bit integer holds.
  long long rank = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    int digit = piece[i] - '0';
    if (negative) {
      // Negative numbers are built downwards because LLONG_MIN has no positive counterpart. The
      // limit is tested before multiplying, as signed overflow is undefined, and once reached it
      // holds through all further digits.
      rank = rank < (LLONG_MIN + digit) / 10 ? LLONG_MIN : rank * 10 - digit;
    } else {
      rank = rank > (LLONG_MAX - digit) / 10 ? LLONG_MAX : rank * 10 + digit;
    }
  }
  return rank;
}

// The first selected item wins; without a selection the targeted folder is used, and with neither
// there is no path.
std::optional<std::string> FinderSync::getTargetPath() {
  auto& controller = FIFinderSyncController::defaultController();
  auto selected = controller.selectedItemURLs();
  if (!selected.empty()) return selected.front().path();
  auto targeted = controller.targetedURL();
  if (!targeted) return std::nullopt;
  return targeted->path();
}

std::optional<std::map<std::string, std::string>> FinderSync::getMenuItemsForPath(
    const std::optional<std::string>& path) {
  try {
    auto proxy = getClientProxy();
    if (!proxy) return std::nullopt;
    // A missing path is sent as null, so the application is still asked for a menu.
    return itemDictionaryFromValue(proxy->call("getMenuWithTitleForFile:", {path ? Value(*path) : Value()}));
  } catch (const NSException& e) {
    NSLog("While getting menu items: {}", e.reason());
    return std::nullopt;
  }
}

void FinderSync::performAction(const NSMenuItem& sender) {
  // Asked again at the click, not remembered from when the menu was built.
  auto target = getTargetPath();
  try {
    auto proxy = getClientProxy();
    const auto& title = sender.title();
    // Menu items are built with a title but no key, so the key is recovered by searching the
    // values. If titles repeat, the first in key order is taken. An unknown title raises even when
    // no application is running, and the handler below logs it.
    auto chosen = std::find_if(actionDictionary.begin(), actionDictionary.end(),
                               [&](const auto& item) { return title && item.second == *title; });
    if (chosen == actionDictionary.end())
      throw NSException(fmt::format("no menu item is titled {}", title ? *title : std::string("(none)")));
    if (proxy) proxy->call("performAction:method:", {target ? Value(*target) : Value(), chosen->first});
  } catch (const NSException& e) {
    NSLog("While performing menu action: {}", e.reason());
  }
}

// ---- remote calls ----

Value FinderSync::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  try {
    if (selector == "updateSyncingPaths:" || selector == "refreshPaths:" || selector == "performAction:") {
      // Must precede the branches below, which read arguments[0] unchecked.
      if (arguments.size() != 1) throw NSException(fmt::format("{} takes one argument", selector));
      if (selector == "updateSyncingPaths:") {
        updateSyncingPaths(pathListFromValue(arguments[0]));
      } else if (selector == "refreshPaths:") {
        // One entry the sync application got wrong costs that entry, not its neighbours.
        auto dictionary = badgeDictionaryFromValue(arguments[0]);
        if (dictionary.skipped > 0)
          NSLog("refreshPaths: skipped {} of {} entries whose badge is not a badge identifier (first {})",
                dictionary.skipped, dictionary.skipped + dictionary.badges.size(), dictionary.firstSkipped);
        refreshPaths(dictionary.badges);
      } else {
        performAction(*NSMenuItem::fromValue(arguments[0]));
      }
      return Value();
    }
    // Selectors not handled above go to the base class.
    return FIFinderSync::performSelector(selector, arguments);
  } catch (const NSException& e) {
    NSLog("Call of {} raised: {}", selector, e.reason());
    // Rethrown so that the remote caller learns of the failure as well.
    throw;
  }
}
