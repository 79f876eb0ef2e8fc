#pragma once
// App extensions. The platform starts an extension's program from its bundle, in
// a process of its own, for a host (the file manager). The program has no main of
// its own: its entry is NSExtensionMain, which
//   1. reads the bundle's information list (NSExtension / NSExtensionPrincipalClass);
//   2. enters the app sandbox when the bundle's entitlements ask for it
//      (Contents/Resources/Entitlements.plist): from then on the process writes only
//      in its container and its groups' containers, and HOME names its container;
//   3. connects to the host that started it: the host's service name comes in the
//      environment, under kExtensionHostServiceVariable;
//   4. creates the principal class by its name and hands the host a reference to it
//      ("setPrincipalObject:" on the host's root object);
//   5. runs the run loop until the host goes away.
// Exit status: 0 when the host went away, 1 when the extension could not start.
#include <memory>

#include "platform/Foundation/NSConnection.h"

namespace platform {

inline constexpr const char* kExtensionHostServiceVariable = "MIRVANE_EXTENSION_HOST";
// For tests: the highest Landlock ABI the app sandbox may use, as on an older kernel.
inline constexpr const char* kLandlockAbiLimitVariable = "MIRVANE_SANDBOX_LANDLOCK_ABI";

int NSExtensionMain(int argc, char** argv);

// The root object of the host that started this extension; nullptr outside an
// extension. The frameworks an extension uses (FIFinderSyncController) talk to
// the host through it.
std::shared_ptr<NSDistantObject> NSExtensionHostProxy();
// For the host connection's owner (NSExtensionMain) and for tests.
void NSExtensionSetHostProxy(std::shared_ptr<NSDistantObject> proxy);

}  // namespace platform
