/*
 * Takes an application from its program entry to its end. The entry answers --help and --version,
 * makes the delegate that the bundle's information list names, gives it to the shared application
 * and enters run(). There the delegate first hears that launching is done, then the calling
 * thread's run loop is served until terminating_ is set. Since terminate: may come from another
 * thread, mutex_ guards that flag and the loop pointer.
 */
#include "platform/AppKit/NSApplication.h"

#include <cstdio>
#include <cstring>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSRunLoop.h"

namespace platform {

NSApplication* NSApp = nullptr;

NSApplication& NSApplication::sharedApplication() {
  static NSApplication application;
  NSApp = &application;
  return application;
}

void NSApplication::setDelegate(std::shared_ptr<RemoteObject> delegate) { delegate_ = std::move(delegate); }

void NSApplication::terminate(const Value&) {
  {
    std::lock_guard lock(mutex_);
    terminating_ = true;
    // From another thread, the loop being run is not this thread's own.
    if (loop_ != nullptr) loop_->wakeUp();
  }
  terminated_.notify_all();
}

void NSApplication::run() {
  if (delegate_) {
    Value notification{{"name", NSApplicationDidFinishLaunchingNotification}};
    // A delegate that calls terminate: in here finds loop_ still null: only the flag is set, and
    // the first check below returns before the loop is served.
    delegate_->performSelector("applicationDidFinishLaunching:", {notification});
  }
  auto& loop = NSRunLoop::currentRunLoop();
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (terminating_) {
        // Cleared under the lock, so a later terminate: cannot wake a loop that run() no longer
        // serves.
        loop_ = nullptr;
        return;
      }
    }
    // A loop with nothing to serve returns at once; then only terminate: can end the wait.
    if (!loop.runModeBeforeDate(distantFuture())) {
      std::unique_lock lock(mutex_);
      // The flag is tested under the lock before sleeping, so a terminate: that came just before
      // is not missed.
      terminated_.wait(lock, [this] { return terminating_; });
    }
  }
}

int NSApplicationMain(int argc, char** argv) {
  auto bundle = NSBundle::mainBundle();
  // Answered before the bundle is needed, so both options also work for a program outside one.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "%s: an application%s%s. It takes no arguments: it is opened at login or by the workspace,\n"
          "does its work and quits by itself. --version prints its bundle's version.\n",
          argv[0], bundle ? " in the bundle " : "", bundle ? bundle->bundlePath().c_str() : "");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      // The bundle's own version, as the platform shows an application's.
      Value version = bundle ? bundle->objectForInfoDictionaryKey("CFBundleShortVersionString") : Value();
      // "/a/b/Tool" prints as "Tool"; a name without a slash prints whole.
      const char* name = std::strrchr(argv[0], '/');
      std::printf("%s %s\n", name ? name + 1 : argv[0],
                  version.is_string() ? version.get<std::string>().c_str() : "(no bundle version)");
      return 0;
    }
  }
  if (!bundle) {
    NSLog("NSApplicationMain: the program does not lie in an application bundle");
    return 1;
  }
  Value className = bundle->objectForInfoDictionaryKey(kNSApplicationDelegateClassKey);
  std::shared_ptr<RemoteObject> delegate;
  if (className.is_string()) delegate = NSCreateObjectOfClass(className.get<std::string>());
  if (!delegate) {
    NSLog("NSApplicationMain: {} names no application delegate class that this program has", bundle->bundlePath());
    return 1;
  }
  auto& application = NSApplication::sharedApplication();
  application.setDelegate(std::move(delegate));
  application.run();
  return 0;
}

}  // namespace platform
