/*
 * Carries calls in both directions between the extension and its host. Outgoing, the controller's
 * operations pack their arguments into values and pass through callHost, and the answers are
 * unpacked into URLs. Incoming, performSelector matches the selector, unpacks its arguments and
 * calls the virtual operation a subclass may override. The controller keeps no state, so each
 * question is put to the host anew.
 */
#include <fmt/format.h>

#include "platform/FinderSync/FIFinderSync.h"

#include "platform/Foundation/NSExtension.h"

namespace platform {

namespace {

void expectArguments(const std::string& selector, const std::vector<Value>& arguments, std::size_t count) {
  if (arguments.size() != count)
    throw NSException(fmt::format("{} takes {} argument(s), not {}", selector, count, arguments.size()));
}

}  // namespace

FIFinderSyncController& FIFinderSyncController::defaultController() {
  static FIFinderSyncController controller;
  return controller;
}

Value FIFinderSyncController::callHost(const std::string& selector, std::vector<Value> arguments) {
  // The proxy is fetched for each call and not kept; without one the call raises instead of being
  // dropped.
  auto host = NSExtensionHostProxy();
  if (!host) throw NSException("This process was not started by an extension host");
  return host->call(selector, std::move(arguments));
}

void FIFinderSyncController::setBadgeImage(const std::shared_ptr<NSImage>& image, const std::string& label,
                                           const std::string& identifier) {
  // A missing image still sends a null, so that the label and identifier keep their positions.
  callHost("setBadgeImage:label:forBadgeIdentifier:", {image ? image->value() : Value(), label, identifier});
}

void FIFinderSyncController::setDirectoryURLs(const std::set<NSURL>& urls) {
  // An empty set must travel as [] and not as null, hence the explicit array.
  Value list = Value::array();
  for (const auto& url : urls) list.push_back(url.value());
  callHost("setDirectoryURLs:", {std::move(list)});
}

void FIFinderSyncController::setBadgeIdentifier(const std::optional<std::string>& identifier, const NSURL& url) {
  callHost("setBadgeIdentifier:forURL:", {identifier ? Value(*identifier) : Value(), url.value()});
}

std::vector<NSURL> FIFinderSyncController::selectedItemURLs() {
  Value answer = callHost("selectedItemURLs");
  std::vector<NSURL> urls;
  // A null answer counts as an empty selection; anything else that is not a list raises.
  if (answer.is_null()) return urls;
  if (!answer.is_array()) throw NSException("The host's selection is not a list");
  for (const auto& url : answer) urls.push_back(NSURL::fromValue(url));
  return urls;
}

std::optional<NSURL> FIFinderSyncController::targetedURL() {
  Value answer = callHost("targetedURL");
  if (answer.is_null()) return std::nullopt;
  return NSURL::fromValue(answer);
}

Value FIFinderSync::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  if (selector == "beginObservingDirectoryAtURL:") {
    // The count is checked before arguments[0] is read, since indexing an empty vector is
    // undefined.
    expectArguments(selector, arguments, 1);
    beginObservingDirectoryAtURL(NSURL::fromValue(arguments[0]));
    return Value();
  }
  if (selector == "endObservingDirectoryAtURL:") {
    expectArguments(selector, arguments, 1);
    endObservingDirectoryAtURL(NSURL::fromValue(arguments[0]));
    return Value();
  }
  if (selector == "requestBadgeIdentifierForURL:") {
    expectArguments(selector, arguments, 1);
    requestBadgeIdentifierForURL(NSURL::fromValue(arguments[0]));
    return Value();
  }
  if (selector == "menuForMenuKind:") {
    expectArguments(selector, arguments, 1);
    // A number may be stored as signed even when it is not negative, so both forms are accepted: 2
    // passes either way, while -1 and 2.0 raise.
    if (!arguments[0].is_number_unsigned() && !(arguments[0].is_number_integer() && arguments[0].get<long long>() >= 0))
      throw NSException("menuForMenuKind: takes a menu kind (an unsigned integer)");
    auto menu = menuForMenuKind(static_cast<FIMenuKind>(arguments[0].get<unsigned long long>()));
    // No menu, which is the base class's answer, goes back as null.
    return menu ? menu->value() : Value();
  }
  // Reached when nothing above matched, so each branch has to return before this.
  throw NSException(fmt::format("{} is not a selector of the extension", selector));
}

}  // namespace platform
