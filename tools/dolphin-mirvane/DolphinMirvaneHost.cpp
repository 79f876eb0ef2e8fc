#include "DolphinMirvaneHost.h"

#include <KIconLoader>
#include <QFileInfo>
#include <QMetaObject>
#include <cstdlib>
#include <filesystem>

#include "Emblems.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace dolphinmirvane {

namespace {

using Event = ExtensionHostKeeper::Event;
using platform::FIMenuKind;

constexpr const char* kRecordVariable = "MIRVANE_DOLPHIN_RECORD";
// How long the host gathers the items Dolphin asks about before it guesses the folder
// shown: Dolphin asks for a window's visible items in one go.
constexpr int kShownFolderDelayMs = 150;
// The name under which the emblem folder is the icon loader's: an application's own
// icon folder, searched after the icon theme.
constexpr const char* kIconLoaderAppName = "mirvane-dolphin";

std::string emblemFolderToRemove;
void removeEmblemFolder() {
  std::error_code ignored;
  if (!emblemFolderToRemove.empty()) std::filesystem::remove_all(emblemFolderToRemove, ignored);
}

}  // namespace

std::optional<std::string> overlayNameForBadge(const std::string& identifier) {
  auto emblem = nautilusmirvane::emblemNameForBadge(identifier);
  if (!emblem) return std::nullopt;
  return "emblem-" + *emblem;
}

// ---- the folder shown ----

void ShownFolderGuess::itemAsked(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // Bounded like everything a window can grow: past a window's worth of folders the
  // oldest votes are dropped.
  if (votes_.size() >= platform::kMaxWatchedFolders && !votes_.contains(folder)) votes_.clear();
  auto& [items, last] = votes_[folder];
  ++items;
  last = ++asks_;
}

std::optional<std::string> ShownFolderGuess::take() {
  std::optional<std::string> best;
  std::pair<unsigned, unsigned> bestVotes{0, 0};
  for (const auto& [folder, votes] : votes_) {
    if (votes > bestVotes) {
      bestVotes = votes;
      best = folder;
    }
  }
  votes_.clear();
  asks_ = 0;
  return best;
}

// The menu request of the items a context menu was opened on: the background of the
// folder shown (its one item is that folder), or the selection.
std::optional<MenuRequest> menuRequestFor(const QList<QUrl>& urls, bool isDirectory, const std::string& shownFolder) {
  if (urls.isEmpty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (!url.isLocalFile()) return std::nullopt;
    QString path = url.toLocalFile();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    paths.push_back(path.toStdString());
  }
  if (paths.size() == 1 && isDirectory && paths.front() == shownFolder)
    return MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, paths.front(), {}};
  std::string folder = QFileInfo(QString::fromStdString(paths.front())).absolutePath().toStdString();
  return MenuRequest{FIMenuKind::FIMenuKindContextualMenuForItems, folder, std::move(paths)};
}

// ---- the host ----

DolphinMirvaneHost& DolphinMirvaneHost::instance() {
  static DolphinMirvaneHost* host = new DolphinMirvaneHost();
  return *host;
}

DolphinMirvaneHost::DolphinMirvaneHost() : record_(std::make_unique<platform::HostRecord>(kRecordVariable)) {
  std::string folder = nautilusmirvane::makePrivateEmblemFolder();
  if (folder.empty()) {
    NSLog("No folder for the emblems can be made: only installed emblems are shown");
  } else {
    emblemFolderToRemove = folder;
    std::atexit(removeEmblemFolder);
  }
  // The emblem's file is written on the maker's thread; this thread hears of it.
  emblemMaker_ =
      std::make_unique<nautilusmirvane::EmblemMaker>(folder, [this](const nautilusmirvane::EmblemMaker::Made& made) {
        toThisThread(Event{Event::Kind::BadgeImageSet,
                           made.identifier,
                           Value{{"emblem", made.emblem ? Value(*made.emblem) : Value()}, {"written", made.written}},
                           {}});
      });
  ExtensionHostKeeper::Options options;
  options.host.bundlePath = platform::extensionBundlePath();
  keeper_ = std::make_unique<ExtensionHostKeeper>(options, [this](const Event& event) {
    // On the keeper's threads, one of which notices the extension's death: nothing
    // here may wait.
    if (event.kind == Event::Kind::BadgeImageSet)
      emblemMaker_->make(event.path, event.value.value("image", Value()));
    else
      toThisThread(event);
  });
  keeper_->start();
}

DolphinMirvaneHost::~DolphinMirvaneHost() = default;

void DolphinMirvaneHost::toThisThread(const Event& event) {
  QMetaObject::invokeMethod(
      this, [this, event] { handle(event); }, Qt::QueuedConnection);
}

void DolphinMirvaneHost::record(Value line) { record_->write(line); }

QStringList DolphinMirvaneHost::overlaysFor(const QString& qpath) {
  const std::string path = qpath.toStdString();
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    guess_.itemAsked(path);
    askedSinceMove_.insert(path);
    schedule = !std::exchange(guessPending_, true);
  }
  if (schedule) {
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(kShownFolderDelayMs, this, [this] { guessShownFolder(); }); },
        Qt::QueuedConnection);
  }
  {
    std::lock_guard guard(lock_);
    if (showingAgain_ == path && showingAgainAnswer_) return *showingAgainAnswer_;
  }
  QStringList answer;
  if (auto badge = keeper_->showItem(path)) {
    std::lock_guard guard(lock_);
    if (auto it = overlays_.find(*badge); it != overlays_.end()) answer.append(QString::fromStdString(it->second));
  }
  {
    std::lock_guard guard(lock_);
    if (showingAgain_ == path) showingAgainAnswer_ = answer;
  }
  if (!answer.isEmpty()) record(Value{{"event", "overlay"}, {"path", path}, {"overlay", answer.front().toStdString()}});
  return answer;
}

void DolphinMirvaneHost::showAgain(const std::string& path) {
  {
    std::lock_guard guard(lock_);
    showingAgain_ = path;
    showingAgainAnswer_.reset();
  }
  // Dolphin's views ask for the overlays at once, from within the signal.
  Q_EMIT itemChanged(QString::fromStdString(path));
  std::optional<QStringList> answer;
  {
    std::lock_guard guard(lock_);
    showingAgain_.reset();
    answer = std::exchange(showingAgainAnswer_, std::nullopt);
  }
  if (answer) {
    Value overlays = Value::array();
    for (const auto& overlay : *answer) overlays.push_back(overlay.toStdString());
    record(Value{{"event", "again"}, {"path", path}, {"overlays", std::move(overlays)}});
  }
}

void DolphinMirvaneHost::guessShownFolder() {
  std::optional<std::string> folder;
  {
    std::lock_guard guard(lock_);
    guessPending_ = false;
    folder = guess_.take();
  }
  if (folder) showFolder(*folder);
}

void DolphinMirvaneHost::showFolder(const std::string& folder) {
  std::vector<std::string> left;
  {
    std::lock_guard guard(lock_);
    if (shownFolder_ == folder) return;
    shownFolder_ = folder;
    for (auto it = askedSinceMove_.begin(); it != askedSinceMove_.end();) {
      if (std::filesystem::path(*it).parent_path() == std::filesystem::path(folder)) {
        ++it;
      } else {
        left.push_back(*it);
        it = askedSinceMove_.erase(it);
      }
    }
  }
  keeper_->showFolder(folder.empty() ? std::nullopt : std::optional<std::string>(folder));
  for (const auto& path : left) keeper_->itemGone(path);
}

std::string DolphinMirvaneHost::shownFolder() const {
  std::lock_guard guard(lock_);
  return shownFolder_;
}

Value DolphinMirvaneHost::menuFor(const MenuRequest& request) { return keeper_->menuFor(request); }

void DolphinMirvaneHost::chooseMenuItem(const MenuRequest& request, const QString& title) {
  const std::string text = title.toStdString();
  Value line{{"event", "choose"}, {"title", text}, {"request", platform::menuRequestRecord(request)}};
  record(std::move(line));
  keeper_->chooseMenuItem(request, text);
}

void DolphinMirvaneHost::handle(const Event& event) {
  for (const Value& line : platform::keeperEventLines(event, *keeper_, emblemMaker_->folder())) record_->write(line);
  for (const auto& path : event.showAgain) showAgain(path);
  switch (event.kind) {
    case Event::Kind::BadgeImageSet: {
      // Dolphin keeps the pictures it drew, by icon and overlay names: an overlay is
      // named only once its file is there, or the picture without it would stay.
      const auto overlay = overlayNameForBadge(event.path);
      bool drawable = false;
      if (overlay && !emblemMaker_->folder().empty()) {
        std::error_code ignored;
        drawable = std::filesystem::is_regular_file(
            fmt::format("{}/{}/{}.png", emblemMaker_->folder(), nautilusmirvane::kEmblemSubfolder, *overlay), ignored);
      }
      if (!drawable) break;
      if (!iconFolderAdded_) {
        KIconLoader::global()->addAppDir(QString::fromLatin1(kIconLoaderAppName),
                                         QString::fromStdString(emblemMaker_->folder()));
        iconFolderAdded_ = true;
      }
      {
        std::lock_guard guard(lock_);
        overlays_[event.path] = *overlay;
      }
      for (const auto& path : keeper_->showBadgesAgain()) showAgain(path);
      break;
    }
    case Event::Kind::MenuReady:
      Q_EMIT menuArrived(event.menu, event.value);
      break;
    default:
      break;
  }
}

}  // namespace dolphinmirvane
