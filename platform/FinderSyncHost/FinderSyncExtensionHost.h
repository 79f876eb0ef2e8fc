#pragma once
// The file manager's side of a Finder Sync extension: starts the extension's program
// from its bundle, connected to this host, keeps what the extension tells it (badge
// images, watched folders, the badge of each item), and drives it (begin and end
// observing a folder, badge requests, menus, chosen items), as the file manager
// does. Any host can use it whole: our mirvane-finder, a real file manager's plug-in.
//
// The link: the host registers a service name of its own ("<prefix>.<pid>.<n>")
// and starts the extension with that name in its environment; the extension's
// NSExtensionMain looks it up and hands the host its principal object. Only the
// process the host started is served.
//
// Three parts make the host, each in a file of its own: the extension's process
// (ExtensionProcess: launch, reap, end), the service thread (platform ServiceThread,
// which serves the link and makes every call on the extension), and the receiving
// side (HostReceiver: what the extension calls on the host, and the one copy of what
// it has told).
//
// The host serves on a thread of its own. Every operation here may be called from
// any thread; each waits for the extension at most the reply time-out, and raises
// NSException with a clear reason when the extension has ended, does not answer in
// time, or refuses the call. An extension that ends is the host's to report: the
// operations say so, and the observer hears of it.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FinderSync/FIFinderSync.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSProcessInfo.h"

namespace platform {

class HostReceiver;

class FinderSyncExtensionHost {
 public:
  struct Options {
    std::string bundlePath;
    // The system version the host reports to the extension (X.Y.Z).
    std::string systemVersion = kCurrentSystemVersion;
    double replyTimeout = 10;  // seconds the extension may take for one call
    double startTimeout = 10;  // seconds it may take to start and hand over its object
    // Where the extension's log lines go: "" for this process's standard error.
    std::string logPath;
  };

  struct BadgeImage {
    std::string label;
    Value image;  // as NSImage::value gives it, or null
  };

  // At most kMaxWatchedFolders watched folders and kMaxBadgeImages badge images
  // (more are refused), and kMaxHeldBadges badges (past that, those set longest ago
  // are dropped); paths of at most kMaxPathBytes, identifiers and labels of at most
  // kMaxLabelBytes (longer ones are refused); kMaxHeldBytes in all (past that, the
  // badges set longest ago are dropped).
  struct State {
    std::vector<std::string> watchedFolders;        // as setDirectoryURLs: set them, as paths
    std::map<std::string, BadgeImage> badgeImages;  // by badge identifier
    std::map<std::string, Value> badges;            // path -> identifier (null: none)
  };

  struct Event {
    enum class Kind { BadgeSet, WatchedFoldersSet, BadgeImageSet, ExtensionEnded };
    Kind kind;
    std::string path;  // BadgeSet: the item; BadgeImageSet: the identifier
    // BadgeSet: the identifier; BadgeImageSet: {"label":..,"image":..};
    // WatchedFoldersSet: the folders; ExtensionEnded: the reason
    Value value;
  };
  // Called on the host's thread, after the state has changed, without locks held.
  // It must not call the host's operations: they run on that same thread.
  using Observer = std::function<void(const Event&)>;

  explicit FinderSyncExtensionHost(Options options);
  // Ends the extension (its link closes, and it is killed if it does not leave in time).
  ~FinderSyncExtensionHost();
  FinderSyncExtensionHost(const FinderSyncExtensionHost&) = delete;
  FinderSyncExtensionHost& operator=(const FinderSyncExtensionHost&) = delete;

  void setObserver(Observer observer);

  // Starts the extension and waits until it has handed over its principal object.
  void start();

  void beginObservingDirectory(const std::string& path);
  void endObservingDirectory(const std::string& path);
  // One badge request; the badge the extension sets meanwhile is in state() when it returns.
  void requestBadgeIdentifier(const std::string& path);
  // The menu of `kind` with `target` as the targeted item and `selection` as the
  // selected items: the menu tree as NSMenu::value gives it, or null for no menu.
  // A menu past kMaxMenuItems, kMaxMenuBytes or kMaxLabelBytes is no menu (null),
  // logged once for the run of the extension.
  Value menuForMenuKind(FIMenuKind kind, const std::optional<std::string>& target,
                        const std::vector<std::string>& selection);
  // Chooses the item with this title in the last menu: the extension receives the
  // item through the item's action. Raises when the last menu has no such item.
  void chooseMenuItem(const std::string& title);
  // Any call of the principal object.
  Value callPrincipal(const std::string& selector, std::vector<Value> arguments);

  State state() const;
  // What the extension has told this host, kept once: readable from any thread, and
  // still after the host has gone (a keeper of hosts reads it without a copy).
  std::shared_ptr<const HostReceiver> receiver() const;
  pid_t extensionPid() const;
  // nullopt while the extension runs; afterwards why it ended ("exit status 0", ...).
  std::optional<std::string> extensionEnded() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
