#pragma once
// The receiving side of a Finder Sync extension host: the object the extension
// calls (its FIFinderSyncController's calls arrive here), and what it tells the
// host: badge images, watched folders and the badge of each item. This is the one
// copy of that state a host keeps: the host writes it on its service thread, and
// anyone reads it through a shared pointer, also after the host has gone. One of
// the three parts of FinderSyncExtensionHost (with ExtensionProcess and the
// service thread); hosts use the whole, not the parts.
//
// Thread rule: performSelector, makeNewConnection, principal(), connection() and
// dropLink() on the host's service thread (asserted in checked builds); everything
// else from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSAssert.h"
#include "platform/Foundation/NSConnection.h"

namespace platform {

class ExtensionProcess;

class HostReceiver : public RemoteObject, public NSConnectionDelegate {
 public:
  using State = FinderSyncExtensionHost::State;
  using Event = FinderSyncExtensionHost::Event;
  using Observer = FinderSyncExtensionHost::Observer;

  // `process` (not owned) is the one process whose calls are served.
  HostReceiver(std::string bundlePath, double replyTimeout, const ExtensionProcess& process);

  // ---- what the extension has told, for any thread ----
  State state() const;
  // The badge of `path`: its identifier (null: none), nullopt when none was set.
  std::optional<Value> badge(const std::string& path) const;
  // `path` lies in a watched folder.
  bool isWatched(const std::string& path) const;
  std::vector<std::string> watchedFolders() const;
  bool checkedIn() const;
  // What the host keeps of it, counted as kMaxHeldBytes counts it (at most that).
  std::size_t heldBytes() const;

  // ---- the host's side, any thread ----
  void setObserver(Observer observer);
  // What the extension's targetedURL and selectedItemURLs answer while the host
  // asks for a menu.
  void setMenuContext(std::optional<std::string> target, std::vector<std::string> selection);
  // Called (on the service thread, no lock held) once the extension has handed
  // over its principal object.
  void setCheckInHandler(std::function<void()> handler);
  void notify(const Event& event) const;

  // ---- the service thread ----
  // The extension's principal object and its connection; null until it has checked
  // in, and again once the link is dropped.
  std::shared_ptr<NSDistantObject> principal() const {
    NSAssertOnThread(serviceThread_);
    return principal_;
  }
  std::shared_ptr<NSConnection> connection() const {
    NSAssertOnThread(serviceThread_);
    return connection_;
  }
  // Whether `connection` (as the death notice names it) is the extension's link.
  bool isLink(const void* connection) const { return connection != nullptr && connection == linkAddress_.load(); }
  // Forgets the extension's link; with `invalidate`, closes it first.
  void dropLink(bool invalidate);

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override;
  bool makeNewConnection(const std::shared_ptr<NSConnection>& connection,
                         const std::shared_ptr<NSConnection>& parent) override;

 private:
  Value checkIn(const std::vector<Value>& arguments);
  Value setBadgeImage(const std::vector<Value>& arguments);
  Value setDirectoryURLs(const std::vector<Value>& arguments);
  Value setBadgeIdentifier(const std::vector<Value>& arguments);
  // Under lock_: raises for a text longer than `bound`, logging the first refusal
  // of this extension's run.
  void checkLength(std::string_view text, std::size_t bound, const char* what);
  // Under lock_: drops the badges set longest ago until `added` more bytes fit
  // beside what is kept once `removed` of it has gone; false when nothing would
  // make them fit (nothing is dropped then).
  bool makeRoom(std::size_t removed, std::size_t added);
  void dropBadge(const std::string& path);

  const std::string bundlePath_;
  const double replyTimeout_;
  const ExtensionProcess& process_;

  // ---- guarded by lock_ ----
  mutable std::mutex lock_;
  bool checkedIn_ = false;
  State held_;
  BadgeRecency badgeRecency_;   // of held_.badges
  std::size_t heldBytes_ = 0;   // of held_, counted as kMaxHeldBytes counts
  std::size_t badgeBytes_ = 0;  // of held_.badges alone
  // Each bound's refusal or drop is logged once for the extension's run (a host
  // serves one run of the extension).
  bool badgesDropped_ = false;
  bool bytesDropped_ = false;
  bool imagesRefused_ = false;
  bool stringsRefused_ = false;
  Observer observer_;
  std::function<void()> checkInHandler_;
  std::optional<std::string> targeted_;
  std::vector<std::string> selected_;

  // ---- the service thread only ----
  ThreadRole serviceThread_{"the host's service thread"};
  std::shared_ptr<NSConnection> connection_;
  std::shared_ptr<NSDistantObject> principal_;
  // The same connection as an address, for the death notices: the notification
  // center is the process's, so another thread's connection dying calls the
  // observer on that thread.
  std::atomic<const void*> linkAddress_{nullptr};
};

}  // namespace platform
