/*
 * Serves the calls an extension makes to its host and keeps a bounded copy of what they say.
 * performSelector checks the number of arguments and passes them to a handler; those that store
 * something check types and lengths, make room, and change held_ and its byte counts together
 * under lock_. They call notify only once the lock is released, so an observer may read the state
 * back. checkIn records the link, which makeNewConnection accepts only from the started process
 * and only before check-in.
 */
#include "platform/FinderSyncHost/HostReceiver.h"

#include <algorithm>

#include "platform/FinderSyncHost/ExtensionProcess.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSURL.h"

namespace platform {

namespace {

// The handlers index their arguments without looking at the size, so performSelector calls this
// first.
void expectArguments(const std::string& selector, const std::vector<Value>& arguments, std::size_t count) {
  if (arguments.size() != count)
    throw NSException(fmt::format("{} takes {} argument(s), not {}", selector, count, arguments.size()));
}

std::string stringArgument(const Value& value, const char* what) {
  if (!value.is_string()) throw NSException(fmt::format("the {} is not a string", what));
  return value.get<std::string>();
}

// What each kept entry counts towards kMaxHeldBytes.
std::size_t badgeBytes(const std::string& path, const Value& identifier) {
  // A 100-byte path with a 10-byte identifier counts 2 * 100 + 10 + 256 = 466; a null identifier
  // adds nothing. dropBadge works the figure out again from the stored entry, so it must depend on
  // path and identifier alone.
  return 2 * path.size() + (identifier.is_string() ? identifier.get_ref<const std::string&>().size() : 0) +
         kHeldEntryBytes;
}

std::size_t imageBytes(const std::string& identifier, const FinderSyncExtensionHost::BadgeImage& badge) {
  std::size_t bytes = identifier.size() + badge.label.size() + kHeldEntryBytes;
  // get_ref raises for a value that is not a string; setBadgeImage puts nothing but strings into
  // the object. A 2-byte identifier, a 6-byte label and {"name": "tick"} count 2 + 6 + 256 + 8 =
  // 272.
  if (badge.image.is_object())
    for (const auto& [key, text] : badge.image.items()) bytes += key.size() + text.get_ref<const std::string&>().size();
  return bytes;
}

std::size_t foldersBytes(const std::vector<std::string>& folders) {
  std::size_t bytes = 0;
  for (const auto& folder : folders) bytes += folder.size() + kHeldEntryBytes;
  return bytes;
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

std::size_t HostReceiver::heldBytes() const {
  std::lock_guard guard(lock_);
  return heldBytes_;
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

void HostReceiver::notify(const Event& event) const {
  Observer current;
  {
    // Copied here and called without lock_, as the observer may call state() or badge(), which
    // take the same non-recursive mutex. An observer replaced in the meantime can still get this
    // event.
    std::lock_guard guard(lock_);
    current = observer_;
  }
  if (current) current(event);
}

void HostReceiver::dropLink(bool invalidate) {
  NSAssertOnThread(serviceThread_);
  principal_.reset();
  // linkAddress_ is cleared after invalidate, so isLink still knows the connection while it is
  // being closed, and before the reference goes, so a freed address is not taken for the link.
  // checkedIn_ stays true: no new connection can replace a dropped one.
  if (invalidate && connection_) connection_->invalidate();
  linkAddress_ = nullptr;
  connection_.reset();
}

bool HostReceiver::makeNewConnection(const std::shared_ptr<NSConnection>& connection,
                                     const std::shared_ptr<NSConnection>&) {
  NSAssertOnThread(serviceThread_);
  // Only the process this host started, and only once.
  pid_t pid = process_.pid();
  std::lock_guard guard(lock_);
  return pid > 0 && connection->peerCredentials().pid == pid && !checkedIn_;
}

Value HostReceiver::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  NSAssertOnThread(serviceThread_);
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
  // The link is the connection this very call arrived on, so this must run while a request is
  // being served. The proxy is made before any member is set: if that raises, the receiver is
  // still not checked in.
  auto connection = NSConnection::connectionForCurrentRequest();
  auto object = connection->proxyFromValue(arguments[0]);
  connection->setReplyTimeout(replyTimeout_);
  connection_ = connection;
  linkAddress_ = connection.get();
  principal_ = object;
  std::function<void()> handler;
  {
    // The flag goes up after the link's members are set, so the handler finds principal() and
    // connection() filled.
    std::lock_guard guard(lock_);
    checkedIn_ = true;
    handler = checkInHandler_;
  }
  if (handler) handler();
  return Value();
}

// The bound itself is allowed: of 256, a label of 256 bytes passes and one of 257 raises. The lock
// is needed for stringsRefused_, which the storing handlers share.
void HostReceiver::checkLength(std::string_view text, std::size_t bound, const char* what) {
  if (text.size() <= bound) return;
  // One line for the run: an extension that sends one such string sends many.
  if (!std::exchange(stringsRefused_, true))
    NSLog(
        "The extension {} has sent a {} of {} bytes, longer than the {} a host takes; it is refused, as is every "
        "string too long from this run of the extension, without another line",
        bundlePath_, what, text.size(), bound);
  throw NSException(fmt::format("the {} is {} bytes long: a host takes at most {}", what, text.size(), bound));
}

// `removed` must be part of the images and folders already counted, or the unsigned subtraction
// wraps; a badge being replaced is dropped beforehand, so its caller passes 0. With 33,554,000
// bytes held and 1,000 to add, the sum exceeds the 33,554,432 allowed; dropping two badges of 466
// bytes brings it to 33,554,068, which fits.
bool HostReceiver::makeRoom(std::size_t removed, std::size_t added) {
  // Only badges are dropped for room: the rest is bounded in number and length so
  // that it fits on its own.
  if (heldBytes_ - badgeBytes_ - removed + added > kMaxHeldBytes) return false;
  bool dropped = false;
  // With no badge left the sum is the one tested above, which fits, so the loop ends before
  // oldest() could be null.
  while (heldBytes_ - removed + added > kMaxHeldBytes) {
    // A copy, since oldest() points into the recency list's own node, which dropBadge removes
    // while it still uses the path.
    std::string oldest = *badgeRecency_.oldest();
    dropBadge(oldest);
    dropped = true;
  }
  if (dropped && !std::exchange(bytesDropped_, true))
    NSLog(
        "The extension {} has told this host more than {} bytes of badges, badge images and folders; the badges "
        "set longest ago are dropped",
        bundlePath_, kMaxHeldBytes);
  return true;
}

void HostReceiver::dropBadge(const std::string& path) {
  auto it = held_.badges.find(path);
  if (it == held_.badges.end()) return;
  // Counted before the erase, which invalidates `it`. Both totals fall by the same amount, so
  // their difference remains the size of images and folders.
  const std::size_t bytes = badgeBytes(path, it->second);
  heldBytes_ -= bytes;
  badgeBytes_ -= bytes;
  badgeRecency_.erase(held_.badges, path);
}

Value HostReceiver::setBadgeImage(const std::vector<Value>& arguments) {
  const Value& image = arguments[0];
  if (!image.is_null() && !image.is_object()) throw NSException("the badge image is not an image");
  FinderSyncExtensionHost::BadgeImage badge{stringArgument(arguments[1], "badge label"), Value()};
  std::string identifier = stringArgument(arguments[2], "badge identifier");
  {
    std::lock_guard guard(lock_);
    checkLength(badge.label, kMaxLabelBytes, "badge label");
    checkLength(identifier, kMaxLabelBytes, "badge identifier");
    // The image as NSImage gives it: its name, file and type. Nothing else the
    // extension puts in it is kept.
    if (image.is_object()) {
      badge.image = Value::object();
      for (const char* key : {"name", "path", "type"}) {
        auto it = image.find(key);
        // A missing or null key is left out of the kept object, so imageBytes meets no null there.
        if (it == image.end() || it->is_null()) continue;
        if (!it->is_string()) throw NSException(fmt::format("the {} of the badge image is not a string", key));
        const bool isPath = std::string_view(key) == "path";
        checkLength(it->get_ref<const std::string&>(), isPath ? kMaxPathBytes : kMaxLabelBytes,
                    isPath ? "badge image's path" : "badge image's name or type");
        badge.image[key] = *it;
      }
    }
    auto existing = held_.badgeImages.find(identifier);
    // At the limit an identifier already held can still get a new image; only a 257th identifier
    // is refused.
    if (held_.badgeImages.size() >= kMaxBadgeImages && existing == held_.badgeImages.end()) {
      if (!std::exchange(imagesRefused_, true))
        NSLog("The extension {} has set {} badge images; more are refused", bundlePath_, kMaxBadgeImages);
      throw NSException(fmt::format("a host keeps at most {} badge images", kMaxBadgeImages));
    }
    // A replaced image gives back its old bytes: going from 272 to 300 adds 28. Both figures are
    // taken before the entry is overwritten, and a refusal by makeRoom leaves images and totals as
    // they were.
    const std::size_t before = existing == held_.badgeImages.end() ? 0 : imageBytes(identifier, existing->second);
    const std::size_t after = imageBytes(identifier, badge);
    if (!makeRoom(before, after)) throw NSException(fmt::format("a host keeps at most {} bytes", kMaxHeldBytes));
    heldBytes_ = heldBytes_ - before + after;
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
  // Read outside the lock, which the file manager's thread takes for every item it
  // shows: a URL may be megabytes long until its length is checked.
  std::vector<std::string> folders;
  for (const auto& url : arguments[0]) folders.push_back(NSURL::fromValue(url).path());
  // std::unique removes only equal neighbours, so the sort must come first: /b, /a, /b becomes /a,
  // /b. The limit on their number was tested on the list as sent, duplicates included.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  {
    std::lock_guard guard(lock_);
    for (const auto& folder : folders) checkLength(folder, kMaxPathBytes, "folder to watch");
    const std::size_t before = foldersBytes(held_.watchedFolders), after = foldersBytes(folders);
    if (!makeRoom(before, after)) throw NSException(fmt::format("a host keeps at most {} bytes", kMaxHeldBytes));
    heldBytes_ = heldBytes_ - before + after;
    // The new list replaces the old one whole; an empty one leaves nothing watched.
    held_.watchedFolders = folders;
  }
  notify(Event{Event::Kind::WatchedFoldersSet, {}, folders});
  return Value();
}

// A null identifier is stored like any other, so badge() then answers a null value, where a path
// never set gives nullopt.
Value HostReceiver::setBadgeIdentifier(const std::vector<Value>& arguments) {
  if (!arguments[0].is_null() && !arguments[0].is_string()) throw NSException("the badge identifier is not a string");
  // Read outside the lock, as the folders to watch are.
  const std::string path = NSURL::fromValue(arguments[1]).path();
  {
    std::lock_guard guard(lock_);
    if (arguments[0].is_string())
      checkLength(arguments[0].get_ref<const std::string&>(), kMaxLabelBytes, "badge identifier");
    checkLength(path, kMaxPathBytes, "badge's path");
    // A path set again loses its old entry first: its bytes come off the totals and it returns as
    // the newest. A new path with 65,536 held pushes out the oldest instead.
    if (held_.badges.contains(path)) {
      dropBadge(path);
    } else if (badgeRecency_.size() >= kMaxHeldBadges) {
      std::string oldest = *badgeRecency_.oldest();
      dropBadge(oldest);
      if (!std::exchange(badgesDropped_, true))
        NSLog("The extension {} has set badges for more than {} paths; those set longest ago are dropped", bundlePath_,
              kMaxHeldBadges);
    }
    const std::size_t bytes = badgeBytes(path, arguments[0]);
    if (!makeRoom(0, bytes)) throw NSException(fmt::format("a host keeps at most {} bytes", kMaxHeldBytes));
    badgeRecency_.set(held_.badges, path, arguments[0]);  // room is made: it drops nothing
    // Added by hand, because BadgeRecency knows no sizes; a drop inside set would leave the
    // dropped badge's bytes in both totals.
    heldBytes_ += bytes;
    badgeBytes_ += bytes;
  }
  notify(Event{Event::Kind::BadgeSet, path, arguments[0]});
  return Value();
}

}  // namespace platform
