// A third extension for the tests: the host's link and sandbox as the file-manager
// extension has them, with a principal object that tells the host whatever the test
// asks for through a stand-in sync application, as a hostile or broken extension
// might: a badge image that is any file at all, any call of the host with any
// values, floods of badges on long paths, and menus of any size.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/AppKit/NSImage.h"
#include "platform/FinderSync/FIFinderSync.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSExtension.h"
#include "platform/Foundation/NSObjCRuntime.h"

namespace {

using platform::NSException;
using platform::Value;

class HostProbe : public platform::FIFinderSync, public std::enable_shared_from_this<HostProbe> {
 public:
  // Hands itself to the sync application's per-user service, as the real extension does.
  void init() {
    auto proxy = platform::NSConnection::rootProxyForConnectionWithRegisteredName(
        fmt::format("com.quorvel.mirvane.clientipc.{}", getuid()));
    proxy->call("registerSyncExtension:", {proxy->connectionForProxy()->reference(shared_from_this())});
  }

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector == "setBadgeImagePath:identifier:") {
      if (arguments.size() != 2 || !arguments[0].is_string() || !arguments[1].is_string())
        throw NSException(selector + " takes a path and an identifier");
      std::string identifier = arguments[1].get<std::string>();
      platform::FIFinderSyncController::defaultController().setBadgeImage(
          std::make_shared<platform::NSImage>(identifier, arguments[0].get<std::string>(), "icns"), identifier,
          identifier);
      return Value();
    }
    // Any call of the host, as it stands: its answer, or {"refused": the reason}.
    if (selector == "callHost:arguments:") {
      if (arguments.size() != 2 || !arguments[0].is_string() || !arguments[1].is_array())
        throw NSException(selector + " takes a selector and a list of arguments");
      try {
        return platform::NSExtensionHostProxy()->call(arguments[0].get<std::string>(),
                                                      arguments[1].get<std::vector<Value>>());
      } catch (const NSException& e) {
        return Value{{"refused", e.reason()}};
      }
    }
    // `count` badges `identifier` on paths of `pathBytes` bytes below `folder`, the
    // i-th ending in i: how many the host refused.
    if (selector == "floodBadges:folder:count:pathBytes:") {
      if (arguments.size() != 4 || !arguments[0].is_string() || !arguments[1].is_string() ||
          !arguments[2].is_number_unsigned() || !arguments[3].is_number_unsigned())
        throw NSException(selector + " takes an identifier, a folder and two counts");
      const auto identifier = arguments[0].get<std::string>(), folder = arguments[1].get<std::string>();
      const auto count = arguments[2].get<std::size_t>(), pathBytes = arguments[3].get<std::size_t>();
      std::size_t refused = 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::string path = fmt::format("{}/{}", folder, i);
        if (path.size() < pathBytes) path.insert(folder.size() + 1, pathBytes - path.size(), 'x');
        try {
          platform::FIFinderSyncController::defaultController().setBadgeIdentifier(
              identifier, platform::NSURL::fileURLWithPath(path, false));
        } catch (const NSException&) {
          ++refused;
        }
      }
      return refused;
    }
    // The answer to every menu request from now on, as it stands (null: none).
    if (selector == "answerMenu:") {
      if (arguments.size() != 1) throw NSException(selector + " takes a menu");
      menu_ = arguments[0];
      return Value();
    }
    // ...or a menu of one entry whose submenu holds `count` items titled with
    // `titleBytes` bytes each, made here: the test need not send it.
    if (selector == "answerMenuOfItems:titleBytes:") {
      if (arguments.size() != 2 || !arguments[0].is_number_unsigned() || !arguments[1].is_number_unsigned())
        throw NSException(selector + " takes two counts");
      auto submenu = platform::NSMenu::initWithTitle("Many");
      for (std::size_t i = 0, count = arguments[0].get<std::size_t>(); i < count; ++i) {
        std::string title = fmt::format("{}", i);
        title.resize(std::max(title.size(), arguments[1].get<std::size_t>()), '.');
        submenu->addItemWithTitle(title, "performAction:", "");
      }
      auto menu = platform::NSMenu::initWithTitle("Many");
      menu->addItemWithTitle("Many", "", "")->setSubmenu(submenu);
      menu_ = menu->value();
      return Value();
    }
    if (selector == "menuForMenuKind:" && !menu_.is_null()) return menu_;
    return FIFinderSync::performSelector(selector, arguments);
  }

 private:
  Value menu_;
};

const platform::NSClassRegistration<HostProbe> registration("HostProbe");

}  // namespace
