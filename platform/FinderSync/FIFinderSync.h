#pragma once
// The Finder Sync framework: the extension's base class and its controller.
//
// FIFinderSyncController is the extension's line to the file manager that hosts
// it: what the extension tells it (badge images, the folders to watch, a badge for
// an item) travels to the host at once, and what it asks (the selection, the menu's
// target) is asked of the host. Every operation raises NSException when the host
// cannot be reached or refuses the call.
//
// FIFinderSync is the principal class's base: the host's requests (begin and end
// observing a folder, a badge request, a menu, a chosen menu item) arrive as calls
// of the principal object and are handed to these virtual operations.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AppKit/NSImage.h"
#include "platform/AppKit/NSMenu.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSURL.h"

namespace platform {

enum class FIMenuKind : unsigned long {
  FIMenuKindContextualMenuForItems = 0,
  FIMenuKindContextualMenuForContainer = 1,
  FIMenuKindContextualMenuForSidebar = 2,
  FIMenuKindToolbarItemMenu = 3,
};

class FIFinderSyncController {
 public:
  static FIFinderSyncController& defaultController();

  // A null image leaves the badge without an image.
  void setBadgeImage(const std::shared_ptr<NSImage>& image, const std::string& label, const std::string& identifier);
  // Replaces the set of watched folders.
  void setDirectoryURLs(const std::set<NSURL>& urls);
  // nullopt: no identifier for the item.
  void setBadgeIdentifier(const std::optional<std::string>& identifier, const NSURL& url);
  std::vector<NSURL> selectedItemURLs();
  std::optional<NSURL> targetedURL();

 private:
  Value callHost(const std::string& selector, std::vector<Value> arguments = {});
};

class FIFinderSync : public RemoteObject {
 public:
  virtual void beginObservingDirectoryAtURL(const NSURL& url) { (void)url; }
  virtual void endObservingDirectoryAtURL(const NSURL& url) { (void)url; }
  virtual void requestBadgeIdentifierForURL(const NSURL& url) { (void)url; }
  virtual std::shared_ptr<NSMenu> menuForMenuKind(FIMenuKind kind) {
    (void)kind;
    return nullptr;
  }

  // The host's requests. Raises NSException for an unknown selector or arguments of
  // the wrong kind; a subclass adds its own selectors and hands the rest on here.
  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override;
};

}  // namespace platform
