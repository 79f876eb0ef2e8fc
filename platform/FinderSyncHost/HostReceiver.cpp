/*
 * Takes the extension's calls, keeps what they say and reports it to an observer. A connection is
 * accepted by its process id, then performSelector routes the calls by name; setPrincipalObject:
 * leads to checkIn, which stores the link and runs the check-in handler. The setters check their
 * arguments, change held_ under lock_ and call notify after releasing it, so the observer can read
 * the new state. The extension's menu questions are answered from the context that setMenuContext
 * left. Readers on other threads get copies made under the same lock.
 */
#include "platform/FinderSyncHost/HostReceiver.h"

#include <algorithm>

#include "platform/FinderSyncHost/ExtensionProcess.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSURL.h"

namespace platform {

namespace {

// Guards the handlers, which index the arguments without looking at their number.
void expectArguments(const std::string& selector, const std::vector<Value>& arguments, std::size_t count) {
  if (arguments.size() != count)
    throw NSException(fmt::format("{} takes {} argument(s), not {}", selector, count, arguments.size()));
}

std::string stringArgument(const Value& value, const char* what) {
  if (!value.is_string()) throw NSException(fmt::format("the {} is not a string", what));
  return value.get<std::string>();
}

}  // namespace

HostReceiver::HostReceiver(std::string bundlePath, double replyTimeout, const ExtensionProcess& process)
    : bundlePath_(std::move(bundlePath)), replyTimeout_(replyTimeout), process_(process) {}

HostReceiver::State HostReceiver::state() const {
  std::lock_guard guard(lock_);
  return held_;
}

std::optional<Value> HostReceiver::badge(const std::string& path) const {
  std::lock_guard guard(lock_);
  auto it = held_.badges.find(path);
  if (it == held_.badges.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HostReceiver::watchedFolders() const {
  std::lock_guard guard(lock_);
  return held_.watchedFolders;
}

bool HostReceiver::isWatched(const std::string& path) const {
  std::lock_guard guard(lock_);
  return isInsideAnyFolder(held_.watchedFolders, path);
}

bool HostReceiver::checkedIn() const {
  std::lock_guard guard(lock_);
  return checkedIn_;
}

void HostReceiver::setObserver(Observer observer) {
  std::lock_guard guard(lock_);
  observer_ = std::move(observer);
}

void HostReceiver::setMenuContext(std::optional<std::string> target, std::vector<std::string> selection) {
  std::lock_guard guard(lock_);
  targeted_ = std::move(target);
  selected_ = std::move(selection);
}

void HostReceiver::setCheckInHandler(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  checkInHandler_ = std::move(handler);
}

// The observer is copied out and run unlocked: lock_ is not recursive, so an observer that called
// state() or setObserver under it would deadlock.
void HostReceiver::notify(const Event& event) const {
  Observer current;
  {
    std::lock_guard guard(lock_);
    current = observer_;
  }
  if (current) current(event);
}

void HostReceiver::dropLink(bool invalidate) {
  principal_.reset();
  // linkAddress_ is still set here, so a death notice raised while the connection closes is still
  // recognised by isLink.
  if (invalidate && connection_) connection_->invalidate();
  linkAddress_ = nullptr;
  connection_.reset();
}

bool HostReceiver::makeNewConnection(const std::shared_ptr<NSConnection>& connection,
                                     const std::shared_ptr<NSConnection>&) {
  // Only the process this host started, and only once.
  pid_t pid = process_.pid();
  std::lock_guard guard(lock_);
  // checkedIn_ turns true in checkIn and dropLink leaves it so: after the first check-in no
  // further connection is taken, even once the link is gone. A pid of 0 or less matches nobody.
  return pid > 0 && connection->peerCredentials().pid == pid && !checkedIn_;
}

Value HostReceiver::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  if (selector == "setPrincipalObject:") {
    expectArguments(selector, arguments, 1);
    return checkIn(arguments);
  }
  if (selector == "setBadgeImage:label:forBadgeIdentifier:") {
    expectArguments(selector, arguments, 3);
    return setBadgeImage(arguments);
  }
  if (selector == "setDirectoryURLs:") {
    expectArguments(selector, arguments, 1);
    return setDirectoryURLs(arguments);
  }
  if (selector == "setBadgeIdentifier:forURL:") {
    expectArguments(selector, arguments, 2);
    return setBadgeIdentifier(arguments);
  }
  if (selector == "selectedItemURLs") {
    Value urls = Value::array();
    std::lock_guard guard(lock_);
    for (const auto& path : selected_) urls.push_back(NSURL::fileURLWithPath(path).value());
    return urls;
  }
  if (selector == "targetedURL") {
    std::lock_guard guard(lock_);
    return targeted_ ? NSURL::fileURLWithPath(*targeted_).value() : Value();
  }
  throw NSException(fmt::format("{} is not a selector of the extension host", selector));
}

Value HostReceiver::checkIn(const std::vector<Value>& arguments) {
  auto connection = NSConnection::connectionForCurrentRequest();
  auto object = connection->proxyFromValue(arguments[0]);
  connection->setReplyTimeout(replyTimeout_);
  // The link is stored before the handler runs, so the handler already finds principal() and
  // connection() set.
  connection_ = connection;
  linkAddress_ = connection.get();
  principal_ = object;
  std::function<void()> handler;
  {
    std::lock_guard guard(lock_);
    checkedIn_ = true;
    handler = checkInHandler_;
  }
  if (handler) handler();
  return Value();
}

Value HostReceiver::setBadgeImage(const std::vector<Value>& arguments) {
  const Value& image = arguments[0];
  // All three arguments are checked before the lock is taken, so a bad one leaves the held images
  // as they were.
  if (!image.is_null() && !image.is_object()) throw NSException("the badge image is not an image");
  FinderSyncExtensionHost::BadgeImage badge{stringArgument(arguments[1], "badge label"), image};
  std::string identifier = stringArgument(arguments[2], "badge identifier");
  {
    std::lock_guard guard(lock_);
    // The limit holds for new identifiers only: with 256 images held, a known one is still
    // replaced and a 257th is refused. Each refusal raises, but only the first is logged.
    if (held_.badgeImages.size() >= kMaxBadgeImages && !held_.badgeImages.contains(identifier)) {
      if (!std::exchange(imagesRefused_, true))
        NSLog("The extension {} has set {} badge images; more are refused", bundlePath_, kMaxBadgeImages);
      throw NSException(fmt::format("a host keeps at most {} badge images", kMaxBadgeImages));
    }
    held_.badgeImages[identifier] = badge;
  }
  notify(Event{Event::Kind::BadgeImageSet, identifier, Value{{"label", badge.label}, {"image", badge.image}}});
  return Value();
}

Value HostReceiver::setDirectoryURLs(const std::vector<Value>& arguments) {
  if (!arguments[0].is_array()) throw NSException("the folders to watch are not a list of URLs");
  // Each file shown is tested against every folder, on the file manager's thread.
  if (arguments[0].size() > kMaxWatchedFolders)
    throw NSException(
        fmt::format("a host watches at most {} folders, not {}", kMaxWatchedFolders, arguments[0].size()));
  std::vector<std::string> folders;
  for (const auto& url : arguments[0]) folders.push_back(NSURL::fromValue(url).path());
  // The list replaces the former one whole, so an empty array leaves nothing watched. Sorted and
  // without repeats, "/b", "/a", "/b" is kept as "/a", "/b", which is also what the observer gets.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  {
    std::lock_guard guard(lock_);
    held_.watchedFolders = folders;
  }
  notify(Event{Event::Kind::WatchedFoldersSet, {}, folders});
  return Value();
}

Value HostReceiver::setBadgeIdentifier(const std::vector<Value>& arguments) {
  // Null is a valid identifier, meaning no badge: it is stored as an entry of its own and counts
  // towards the limit like the others.
  if (!arguments[0].is_null() && !arguments[0].is_string()) throw NSException("the badge identifier is not a string");
  std::string path = NSURL::fromValue(arguments[1]).path();
  {
    std::lock_guard guard(lock_);
    // set returns the path it dropped, if any: the 65537th distinct path pushes out the oldest,
    // and the first such loss is logged. The observer gets no event for the dropped path.
    if (badgeRecency_.set(held_.badges, path, arguments[0]) && !std::exchange(badgesDropped_, true))
      NSLog("The extension {} has set badges for more than {} paths; those set longest ago are dropped", bundlePath_,
            kMaxHeldBadges);
  }
  notify(Event{Event::Kind::BadgeSet, path, arguments[0]});
  return Value();
}

}  // namespace platform
