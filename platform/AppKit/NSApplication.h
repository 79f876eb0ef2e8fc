#pragma once
// The application object and the program entry of an application bundle.
//
// NSApplicationMain reads the main bundle's information list, makes the
// application's delegate and tells it applicationDidFinishLaunching:, then runs the
// main thread's run loop until terminate: is called. On the platform the delegate
// comes from the main interface file; here the information list names its class
// under "NSApplicationDelegateClass" (a class registered with NSClassRegistration).
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSRunLoop;

inline constexpr const char* kNSApplicationDelegateClassKey = "NSApplicationDelegateClass";
inline constexpr const char* NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";

class NSApplication {
 public:
  // Makes the one application object on first use and points NSApp at it.
  static NSApplication& sharedApplication();

  void setDelegate(std::shared_ptr<RemoteObject> delegate);
  const std::shared_ptr<RemoteObject>& delegate() const { return delegate_; }

  // Ends the application: its run ends, NSApplicationMain returns 0 and the program
  // leaves with status 0, as on the platform. Any thread; the sender is not looked at.
  void terminate(const Value& sender);

  // Delivers applicationDidFinishLaunching: to the delegate, then serves the main
  // thread's run loop until terminate:.
  void run();

 private:
  std::shared_ptr<RemoteObject> delegate_;
  mutable std::mutex mutex_;
  NSRunLoop* loop_ = nullptr;  // the loop run() serves, under mutex_
  std::condition_variable terminated_;
  bool terminating_ = false;
};

// The shared application; null until sharedApplication() first runs.
extern NSApplication* NSApp;

// The program entry of an application. Returns 0 after terminate:, 1 when the
// program lies in no bundle or its delegate class is unknown (with a log line).
// "--help" or "-h" prints what the application is and returns 0.
int NSApplicationMain(int argc, char** argv);

}  // namespace platform
