#pragma once
// Keeps a Finder Sync extension running for a file manager that must never wait on
// it: a file manager's plug-in, whose callbacks run on the window's own thread. A
// plug-in for any file manager adapts that file manager's calls to the keeper and
// nothing else: what the file manager shows becomes showFolder, showItem and
// menuFor, and the events say what to show again.
//
// Every operation only queues its work and returns at once; a thread of the
// keeper's own makes the calls on the extension (each bounded by the host's reply
// time-out), one at a time and in order, and the answers come back as events. So a
// slow or hung sync application (the extension waits for it without a bound) holds
// up the keeper's queue, never its caller.
//
// An extension that ends is started again, at most once per restart interval (a
// minute unless the options say otherwise), and both are said in the log. So is one
// whose sync application has started again: the extension registers with it only as
// it starts, so the keeper starts it anew, at once, as soon as the sync
// application's service is registered anew. Until it
// is back the keeper shows no badges, badge images or watched folders: the file
// manager shows nothing of the extension meanwhile. A new extension is told again
// of the folders the host observes.
//
// What the extension has told is kept once, by the running extension's host
// (FinderSyncExtensionHost::receiver()); the keeper reads it there and holds no
// copy. The rules of the file manager's view are FileManagerView's; the keeper holds
// one under its lock, reading the host's record from inside it (the record never
// calls out while it holds its own lock), and turns what the view answers into calls
// on the extension and events.
//
// Thread rule: every operation may be called from any thread. Events are delivered
// on the keeper's threads (its own, and the extension host's; ObservingChanged also
// on the thread that calls showFolder), one at a time per thread but not in one
// order across them, with no lock held; an observer may call the keeper's
// operations.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FinderSyncHost/FileManagerView.h"
#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"

namespace platform {

class ExtensionHostKeeper {
 public:
  struct Options {
    FinderSyncExtensionHost::Options host;
    std::chrono::milliseconds restartInterval = std::chrono::minutes(1);
    // The service whose new registration starts the extension anew ("": none).
    std::string syncService = syncApplicationServiceName();
  };

  using MenuRequest = FileManagerView::MenuRequest;

  struct Event {
    enum class Kind {
      Started,            // the extension runs and has handed over its object
      StartFailed,        // value: the reason; it is tried again after the restart interval
      Ended,              // value: why; everything the keeper held of it is gone
      BadgeImageSet,      // path: the identifier; value: {"label":..,"image":..}
      WatchedFoldersSet,  // value: the folders, as paths
      BadgeSet,           // path: the item; value: the identifier (null: none)
      MenuReady,          // menu: the request; value: the menu tree, or null for no menu
      ItemChosen,         // menu: the request; path: the title; value: null, or why it failed
      // For the file manager's view (showFolder, showItem, menuFor):
      ShowAgain,         // value: the items whose badge may have changed; the file manager asks again
      MenusChanged,      // a menu menuFor gave may have changed; the file manager asks again
      ObservingChanged,  // path: a folder now observed (""); value: one no longer observed (null)
    };
    Kind kind;
    std::string path;
    Value value;
    MenuRequest menu;
    // The items the file manager asks about again: BadgeSet's item when it lies in a
    // watched folder (only those may show a badge), and ShowAgain's items.
    std::vector<std::string> showAgain = {};
  };
  using Observer = std::function<void(const Event&)>;

  ExtensionHostKeeper(Options options, Observer observer);
  // Waits for the call in progress (at most the reply time-out), then ends the extension.
  ~ExtensionHostKeeper();
  ExtensionHostKeeper(const ExtensionHostKeeper&) = delete;
  ExtensionHostKeeper& operator=(const ExtensionHostKeeper&) = delete;

  // Starts the extension (on the keeper's thread).
  void start();

  // ---- the file manager's view: what a plug-in calls as its file manager shows things ----

  // The folder a window shows (nullopt: none). While it lies in a watched folder it
  // is observed; so is each watched folder it holds, which the window shows as an
  // item, and each watched folder that holds an item shown (in any window), so that
  // every badge the extension sets for an item shown reaches its window. The
  // extension hears begin and end observing as the shown folder and the watched
  // folders change, and ObservingChanged says so, once for each folder.
  void showFolder(const std::optional<std::string>& folder);
  // An item the file manager is about to show: the badge identifier to show on it
  // now (nullopt: none; always none outside the watched folders). A badge request
  // is queued unless this is the file manager taking the badge that has just
  // arrived; when the badge comes, the event BadgeSet (the item inside a watched
  // folder) or ShowAgain says to ask again.
  std::optional<std::string> showItem(const std::string& path);
  // The menu the extension last gave for `request`, null when none (or when the
  // request names anything outside the watched folders). A fresh menu is asked for
  // unless this is the file manager taking the one that has just arrived;
  // MenusChanged says when to ask again.
  Value menuFor(const MenuRequest& request);
  // The same, for a file manager that asks for a menu only as it opens and cannot
  // change a menu once it is open: when nothing is held yet for `request`, the
  // caller waits up to `wait` for the extension's answer, so that the first menu of
  // a selection has the extension's items. An answer taken so raises no
  // MenusChanged (the file manager shows it already).
  Value menuFor(const MenuRequest& request, std::chrono::milliseconds wait);
  // The items shown with a badge, for a file manager that must show them again (its
  // picture of a badge changed): they are shown again without a new request.
  std::vector<std::string> showBadgesAgain();
  // An item the file manager no longer knows (it could not be shown again).
  void itemGone(const std::string& path);

  // ---- the extension's calls, queued ----

  void beginObservingDirectory(const std::string& path);
  void endObservingDirectory(const std::string& path);
  // A badge request; a request for a path whose request is still queued is not
  // queued again.
  void requestBadgeIdentifier(const std::string& path);
  void requestMenu(const MenuRequest& request);
  // Asks for the menu of `request` again, so that the extension resolves the
  // choice against that menu, then chooses the item titled `title` in it. The same
  // choice made again before the first is carried out is the one click delivered
  // twice (a file manager may activate an item twice): it is dropped.
  void chooseMenuItem(const MenuRequest& request, const std::string& title);

  // What the running extension has told the host (empty while none runs).
  FinderSyncExtensionHost::State state() const;
  bool isWatched(const std::string& path) const;  // inside a watched folder
  std::set<std::string> observedDirectories() const;
  // What the running extension's host keeps of it, counted as kMaxHeldBytes counts
  // (0 while none runs).
  std::size_t heldBytes() const;
  // The bytes of the menus kept for menuFor, counted as the host counts a menu, and
  // of the items whose badge has just arrived (at most 4 and 8 MiB).
  std::size_t heldMenuBytes() const;
  std::size_t answeredBytes() const;
  bool running() const;
  // How many times the extension has been started (the first start included).
  unsigned starts() const;
  pid_t extensionPid() const;

 private:
  struct Job {
    std::function<void(FinderSyncExtensionHost&)> call;
    std::string badgePath;  // a badge request's item, so that it can be asked again
    std::optional<std::pair<MenuRequest, std::string>> choice = std::nullopt;  // a choice's menu and title
  };
  void queue(Job job);
  void run();
  void startNow();
  void registeredAgain();
  void hostEvent(unsigned generation, const FinderSyncExtensionHost::Event& event);
  void menuArrived(const MenuRequest& request, const Value& menu);
  // Under lock_: queues the extension's calls for a change of the folders observed.
  void observeLocked(const FileManagerView::Observing& change);
  // Says the change, once for each folder (no lock held).
  void deliverObserving(const FileManagerView::Observing& change) const;
  void deliver(const Event& event) const;
  std::shared_ptr<const HostReceiver> told() const;

  // What the current host's extension has told, as the view reads it: under lock_.
  class ToldNow final : public FileManagerView::Told {
   public:
    explicit ToldNow(const ExtensionHostKeeper& keeper) : keeper_(keeper) {}
    bool isWatched(const std::string& path) const override;
    std::optional<Value> badge(const std::string& path) const override;
    std::vector<std::string> watchedFolders() const override;

   private:
    const ExtensionHostKeeper& keeper_;
  };

  const Options options_;
  const Observer observer_;

  // ---- guarded by `lock_` ----
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool wanted_ = false;           // start() was called
  bool running_ = false;          // the current host's extension runs
  bool startAnew_ = false;        // the sync application's service is registered anew
  unsigned generation_ = 0;       // of the current host; events of earlier ones are dropped
  unsigned endedGeneration_ = 0;  // the last host whose extension ended
  unsigned starts_ = 0;
  pid_t pid_ = -1;
  std::optional<std::chrono::steady_clock::time_point> nextStart_;
  std::deque<Job> jobs_;
  std::set<std::string> pendingBadges_;
  std::set<std::pair<MenuRequest, std::string>> pendingChoices_;  // queued or being carried out
  std::set<std::string> observed_;
  // What the current host's extension has told (null while none runs): the host's
  // own record. The view reads it under this lock, through toldNow_; everything
  // else takes the pointer and reads it outside.
  std::shared_ptr<const HostReceiver> told_;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
  const ToldNow toldNow_{*this};
  FileManagerView view_{toldNow_};
  std::condition_variable menuAnswered_;  // a menu arrived, or the extension went

  // ---- the keeper's thread only (written there; run() reads it under the lock) ----
  std::unique_ptr<FinderSyncExtensionHost> host_;

  std::thread thread_;  // last: it starts when everything else is in place (and keeps the registration watch)
};

}  // namespace platform
