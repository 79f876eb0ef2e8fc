/*
 * Opens the application that encloses this launcher's bundle and then quits; performSelector is
 * the entry by which the finished-launching notification reaches that work.
 */
#include "Launcher.h"

#include "platform/AppKit/NSApplication.h"
#include "platform/AppKit/NSWorkspace.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSPathUtilities.h"

namespace {

const platform::NSClassRegistration<Launcher> registration("Launcher");

// The launcher lies at Sync.app/Contents/Library/LoginItems/Launcher.app.
constexpr int kComponentsBelowApplication = 4;

}  // namespace

void Launcher::applicationDidFinishLaunching(const platform::Value&) {
  std::string path = platform::NSBundle::mainBundle()->bundlePath();
  // Each pass drops one component: /Apps/Sync.app/Contents/Library/LoginItems/Launcher.app becomes
  // /Apps/Sync.app after four.
  for (int i = 0; i < kComponentsBelowApplication; ++i) path = platform::stringByDeletingLastPathComponent(path);
  // A launch that fails is not the launcher's to report: it quits either way.
  platform::NSWorkspace::sharedWorkspace().launchApplication(path);
  platform::NSApp->terminate(nullptr);
}

// The argument count is part of the match, so the right selector with no argument also raises.
platform::Value Launcher::performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) {
  if (selector == "applicationDidFinishLaunching:" && arguments.size() == 1) {
    applicationDidFinishLaunching(arguments[0]);
    return {};
  }
  throw platform::NSException(selector + " is not an operation of Launcher");
}
