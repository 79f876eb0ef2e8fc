// A third extension for the tests: the host's link and sandbox as the file-manager
// extension has them, with a principal object that tells the host whatever the test
// asks for through a stand-in sync application, as a hostile or broken extension
// might: a badge image that is any file at all.
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "platform/AppKit/NSImage.h"
#include "platform/FinderSync/FIFinderSync.h"
#include "platform/Foundation/NSConnection.h"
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
    return FIFinderSync::performSelector(selector, arguments);
  }
};

const platform::NSClassRegistration<HostProbe> registration("HostProbe");

}  // namespace
