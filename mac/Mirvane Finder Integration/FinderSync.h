#pragma once
// The extension's principal class: sync badges on the items of the synced folders,
// and the context menu whose titles, order and actions come from the sync
// application.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/FinderSync/FIFinderSync.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSProcessInfo.h"

class FinderSync : public platform::FIFinderSync, public std::enable_shared_from_this<FinderSync> {
 public:
  // Registered name of the sync application's per-user service; set once at start.
  std::string serverName;
  // The item dictionary of the most recent context menu.
  std::map<std::string, std::string> actionDictionary;
  // Folders that the file manager currently observes, as its begin and end calls report them.
  std::set<std::string> observedDirectories;

  // The FIFinderSync part, an empty actionDictionary and observedDirectories; `init`
  // does the rest of the creation.
  FinderSync() = default;
  void init();
  void writeVersionFile();
  void initBadgeImages();
  void initServerName();
  void initFromClient();
  std::shared_ptr<platform::NSDistantObject> getClientProxy();
  void updateSyncingPaths(const std::vector<std::string>& paths);
  void refreshPaths(const std::map<std::string, std::string>& paths);
  bool isObservingPath(const std::string& path) const;
  void beginObservingDirectoryAtURL(const platform::NSURL& url) override;
  void endObservingDirectoryAtURL(const platform::NSURL& url) override;
  void requestBadgeIdentifierForURL(const platform::NSURL& url) override;

  // The context menu.
  std::shared_ptr<platform::NSMenu> menuForMenuKind(platform::FIMenuKind kind) override;
  std::optional<std::string> getTargetPath();
  std::optional<std::map<std::string, std::string>> getMenuItemsForPath(const std::optional<std::string>& path);
  void performAction(const platform::NSMenuItem& sender);
  static platform::NSComparisonResult sort(const std::string& first, const std::string& second, void* context);
  static long long getRank(const std::string& key);

  // The menu that the item dictionary in actionDictionary gives.
  std::shared_ptr<platform::NSMenu> menuFromActionDictionary() const;
  // Whether a menu is offered at all on a system of this version.
  static bool offersMenuOnSystem(const platform::NSOperatingSystemVersion& version);

  // The calls of the file manager and of the sync application.
  platform::Value performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) override;
};

// What the sync application sends, read strictly: a raise names what was wrong.
// A path list (null: no paths), an item dictionary (null: none), a badge identifier
// (null: none), a dictionary of paths to badge identifiers (null: empty).
std::vector<std::string> pathListFromValue(const platform::Value& value);
std::optional<std::map<std::string, std::string>> itemDictionaryFromValue(const platform::Value& value);
std::optional<std::string> badgeIdentifierFromValue(const platform::Value& value);
// A badge dictionary is read entry by entry: one whose badge is not a string (null, a
// number) is left out and counted, and the rest are kept.
struct BadgeDictionary {
  std::map<std::string, std::string> badges;
  std::size_t skipped = 0;
  std::string firstSkipped;  // the first entry left out, quoted for the log
};
BadgeDictionary badgeDictionaryFromValue(const platform::Value& value);

// More items than any menu can show are an answer gone wrong, not a menu.
inline constexpr std::size_t kMaxMenuItems = 4096;
