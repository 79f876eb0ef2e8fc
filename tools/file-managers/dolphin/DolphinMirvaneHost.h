#pragma once
// The Finder Sync extension's host inside Dolphin: one per Dolphin process, shared by
// the overlay-icon plugin (the badges) and the file-item action plugin (the menu),
// which are libraries of their own. It adapts what Dolphin asks to the module layer
// every file manager shares (FileManagerModule.h: the extension host, the emblems,
// the menu tree, the record), posting its work to the GUI thread with Qt's queued
// calls:
//
//   - each item Dolphin asks overlays for is the module's emblemOf; the badge it
//     answers is the overlay icon "emblem-mirvane-<badge>", made from the badge image
//     the extension registered, in a folder of this process's own that the icon
//     loader is told of (nothing is written into the user's home);
//   - the folder whose items Dolphin asks about is the module's showFolder: Dolphin
//     tells its plugins nothing else about the folder a window shows;
//   - a context menu is the module's menu, which DolphinMenuActions.h makes Qt's
//     actions; choosing an item is the module's choose.
//
// Dolphin asks from its own threads and takes the answer at once: nothing here waits
// on the extension. The keeper's events come back to the thread this object lives on
// (the GUI thread, where the first plugin made it), as the signals below.
//
// Settings (environment): MIRVANE_EXTENSION_BUNDLE names the extension bundle
// (default: inside the installed application bundle); MIRVANE_DOLPHIN_RECORD names a
// file to which the host appends one JSON line for everything it tells Dolphin and the
// extension (for tests and for people chasing a problem).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileManagerModule.h"

#if defined(DOLPHIN_MIRVANE_BUILDING_HOST)
#define DOLPHIN_MIRVANE_EXPORT __attribute__((visibility("default")))
#else
#define DOLPHIN_MIRVANE_EXPORT
#endif

namespace dolphinmirvane {

using filemanagers::MenuEntry;
using filemanagers::MenuRequest;
using platform::ExtensionHostKeeper;
using platform::Value;

// The overlay icon Dolphin draws for a badge identifier: "emblem-" and the emblem name
// every module uses ("SYNCED" -> "emblem-mirvane-synced"); nullopt for an
// identifier that cannot name an icon.
DOLPHIN_MIRVANE_EXPORT std::optional<std::string> overlayNameForBadge(const std::string& identifier);

// The folder a window most likely shows, from the folders of the items Dolphin asked
// about since the last guess: the one most items lie in (ties: the one asked about
// last). nullopt when no item was asked about.
class DOLPHIN_MIRVANE_EXPORT ShownFolderGuess {
 public:
  void itemAsked(const std::string& path);
  std::optional<std::string> take();

 private:
  std::map<std::string, std::pair<unsigned, unsigned>> votes_;  // folder -> (items, last ask)
  unsigned asks_ = 0;
};

// The menu request of the items a context menu was opened on (`isDirectory`: all of
// them are folders): the background of the folder shown when its one item is that
// folder, else the selection, in the folder of its first item. nullopt when there is
// no item or one is not a local file.
DOLPHIN_MIRVANE_EXPORT std::optional<MenuRequest> menuRequestFor(const QList<QUrl>& urls, bool isDirectory,
                                                                 const std::string& shownFolder);

class DOLPHIN_MIRVANE_EXPORT DolphinMirvaneHost : public QObject {
  Q_OBJECT
 public:
  // The process's one host, made on the first call (on the GUI thread: the plugins'
  // constructors). Never freed: Dolphin does not unload its plugins, and the keeper's
  // threads must not be joined while the process exits.
  static DolphinMirvaneHost& instance();
  ~DolphinMirvaneHost() override;

  // The overlays of one item (any thread): the badge the extension last gave, shown
  // only once its emblem can be drawn. A fresh badge is asked for; itemChanged says
  // when to ask again.
  QStringList overlaysFor(const QString& path);

  // The menu for `request` the extension last gave (nullopt: none yet; empty: no
  // menu); a fresh one is asked for unless this takes the one just arrived. GUI thread.
  std::optional<std::vector<MenuEntry>> menuFor(const MenuRequest& request);
  void chooseMenuItem(const MenuRequest& request, const QString& title);
  // The folder Dolphin shows, as far as the host knows it ("" none).
  std::string shownFolder() const;
  void showFolder(const std::string& folder);

 Q_SIGNALS:
  // Dolphin should ask for the overlays of `path` again.
  void itemChanged(const QString& path);
  // A menu for `request` arrived (or the word that the extension gives none), for
  // menuFor to take.
  void menuArrived(const dolphinmirvane::MenuRequest& request);

 private:
  DolphinMirvaneHost();
  void heard(const ExtensionHostKeeper::Event& event);
  void guessShownFolder();
  bool showAgain(const std::string& path);

  bool iconFolderAdded_ = false;  // GUI thread

  // Read by overlaysFor on any thread, written on the GUI thread.
  mutable std::mutex lock_;
  ShownFolderGuess guess_;
  std::string shownFolder_;
  bool guessPending_ = false;
  // Items Dolphin asked about since the shown folder last changed. Dolphin says
  // nothing of an item leaving its view: when the window moves to another folder,
  // the items asked about outside it are gone for the keeper, so that a watched
  // folder the window has left is no longer observed.
  std::set<std::string> askedSinceMove_;
  // The item whose overlays Dolphin is asked to show again, and the answer its first
  // question got: every view that shows the item asks, and only the first takes the
  // badge just arrived; the others get the same answer, not a new request (which would
  // come back as another change, and so on).
  std::optional<std::string> showingAgain_;
  std::optional<QStringList> showingAgainAnswer_;

  // Last: its threads post to this object, which outlives them.
  std::unique_ptr<filemanagers::Module> module_;
};

}  // namespace dolphinmirvane

Q_DECLARE_METATYPE(dolphinmirvane::MenuRequest)
