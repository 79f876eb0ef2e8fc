#include "platform/Foundation/NSExtension.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSObjCRuntime.h"
#include "platform/Foundation/NSPathUtilities.h"
#include "platform/Foundation/NSPropertyList.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/linux/remote/RemoteServiceFolder.h"
#include "platform/linux/sandbox/AppSandbox.h"

namespace platform {

namespace {

std::mutex registryLock;
// Built on first call, so a registration made from another source file's static initializer finds
// a live map whatever the initialization order. Callers hold registryLock while they use the
// reference.
std::map<std::string, NSClassFactory>& registry() {
  static std::map<std::string, NSClassFactory> classes;
  return classes;
}

// The host proxy is set and used on the extension's main thread only.
std::shared_ptr<NSDistantObject>& hostProxy() {
  static std::shared_ptr<NSDistantObject> proxy;
  return proxy;
}

// The result is an object on every return path, so callers can use find on it without checking its
// type.
Value readEntitlements(const NSBundle& bundle) {
  std::ifstream in(bundle.resourcePath() + "/Entitlements.plist", std::ios::binary);
  if (!in) return Value::object();
  std::ostringstream bytes;
  bytes << in.rdbuf();
  try {
    Value entitlements = NSPropertyListSerialization::propertyListWithData(bytes.str());
    if (entitlements.is_object()) return entitlements;
  } catch (const NSException&) {
  }
  return Value::object();
}

// Only a boolean true grants the key: a missing key, false, the string "true" or the integer 1 all
// count as not entitled.
bool entitled(const Value& entitlements, const char* key) {
  auto it = entitlements.find(key);
  return it != entitlements.end() && it->is_boolean() && it->get<bool>();
}

// The Landlock ABI the sandbox may use at most, as an older kernel would offer it:
// the tests' way to see what holds on such a kernel. 0: all the kernel has.
int landlockAbiLimit() {
  const char* limit = secure_getenv(kLandlockAbiLimitVariable);
  if (limit == nullptr || limit[0] == '\0') return 0;
  char* end = nullptr;
  long value = std::strtol(limit, &end, 10);
  if (*end != '\0' || value < 1 || value > 1000) {
    NSLog("{}={} is no Landlock ABI: the sandbox uses all the kernel has", kLandlockAbiLimitVariable, limit);
    return 0;
  }
  return static_cast<int>(value);
}

// The app sandbox as the entitlements ask for it. false when the extension must not
// run (it asked for a sandbox that could not be put in force).
bool enterAppSandbox(const NSBundle& bundle) {
  Value entitlements = readEntitlements(bundle);
  if (!entitled(entitlements, "com.apple.security.app-sandbox")) return true;
  auto identifier = bundle.bundleIdentifier();
  std::string error;
  auto container = identifier ? sandbox::prepareContainer(*identifier, error) : std::nullopt;
  if (!container) {
    NSLog("Cannot make the sandbox container of {}: {}", identifier.value_or("the extension"),
          identifier ? error : "the bundle has no identifier");
    return false;
  }
  sandbox::Policy policy;
  policy.writable.push_back(*container);
  if (auto groups = entitlements.find("com.apple.security.application-groups");
      groups != entitlements.end() && groups->is_array()) {
    for (const auto& group : *groups) {
      if (!group.is_string()) continue;
      auto groupContainer = sandbox::prepareGroupContainer(group.get<std::string>(), error);
      if (!groupContainer) {
        NSLog("Cannot make the group container {}: {}", group.get<std::string>(), error);
        return false;
      }
      policy.writable.push_back(*groupContainer);
    }
  }
  policy.readable = sandbox::systemReadableFolders();
  policy.readable.push_back(bundle.bundlePath());
  if (entitled(entitlements, "com.apple.security.files.user-selected.read-only"))
    policy.readable.push_back(NSHomeDirectory());
  policy.networkClient = entitled(entitlements, "com.apple.security.network.client");
  policy.networkServer = entitled(entitlements, "com.apple.security.network.server");
  // Inside, the shared folder that holds the user's service folder cannot be listed:
  // where the user's names live is settled now. The host registered its name in the
  // same folders as the sync application does: they are the only sockets it reaches.
  remote::settleLookupFolders(geteuid());
  policy.services = remote::ownServiceFolders(geteuid());
  policy.abiLimit = landlockAbiLimit();
  sandbox::Confinement confinement;
  auto outcome = sandbox::confine(policy, confinement);
  std::string kernel =
      confinement.abi == 0
          ? std::string("The kernel offers no Landlock")
          : fmt::format("The kernel's Landlock (ABI {}) is older than the app sandbox", confinement.abi);
  if (outcome != sandbox::Outcome::Failed && !confinement.isolated.empty())
    NSLog("{}: namespaces of the extension's own shut {}", kernel, confinement.isolated);
  if (outcome != sandbox::Outcome::Failed && !confinement.unapplied.empty())
    NSLog("{}: it cannot shut {}{}", kernel, confinement.unapplied,
          confinement.isolationError.empty() ? "" : fmt::format(" ({})", confinement.isolationError));
  switch (outcome) {
    case sandbox::Outcome::Confined:
      break;
    case sandbox::Outcome::Unsupported:
      NSLog("The kernel offers no Landlock: the extension runs outside the app sandbox");
      break;
    case sandbox::Outcome::Failed:
      NSLog("Cannot enter the app sandbox: {}", confinement.error);
      return false;
  }
  // As on the platform, a sandboxed program's home is its container.
  setenv("HOME", container->c_str(), 1);
  return true;
}

}  // namespace

void NSRegisterClass(const std::string& name, NSClassFactory factory) {
  std::lock_guard lock(registryLock);
  // Registering a name again replaces its earlier factory.
  registry()[name] = std::move(factory);
}

std::shared_ptr<RemoteObject> NSCreateObjectOfClass(const std::string& name) {
  NSClassFactory factory;
  {
    std::lock_guard lock(registryLock);
    auto it = registry().find(name);
    if (it == registry().end()) return nullptr;
    // The factory is copied out and called after the lock is released: registryLock is not
    // recursive, so a factory that registers or creates another class would otherwise deadlock.
    factory = it->second;
  }
  return factory();
}

std::shared_ptr<NSDistantObject> NSExtensionHostProxy() { return hostProxy(); }

void NSExtensionSetHostProxy(std::shared_ptr<NSDistantObject> proxy) { hostProxy() = std::move(proxy); }

int NSExtensionMain(int, char**) {
  // With the signal ignored, writing to a socket whose peer has gone fails with EPIPE instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  // A standard stream that came closed would be taken by the first socket opened,
  // and log lines would go down the host's link.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return 1;
  auto bundle = NSBundle::mainBundle();
  if (!bundle) {
    NSLog("NSExtensionMain: the program does not lie in a bundle");
    return 1;
  }
  std::string principalClass;
  if (auto extension = bundle->objectForInfoDictionaryKey("NSExtension"); extension.is_object())
    if (auto it = extension.find("NSExtensionPrincipalClass"); it != extension.end() && it->is_string())
      principalClass = it->get<std::string>();
  if (principalClass.empty()) {
    NSLog("NSExtensionMain: {} names no principal class", bundle->bundlePath());
    return 1;
  }
  const char* hostName = std::getenv(kExtensionHostServiceVariable);
  if (hostName == nullptr || hostName[0] == '\0') {
    NSLog("NSExtensionMain: no host started this extension ({} is not set)", kExtensionHostServiceVariable);
    return 1;
  }
  // Comes before the connection and the principal object, so the factory already runs under
  // whatever confinement was put in force.
  if (!enterAppSandbox(*bundle)) return 1;

  // Declared outside the try block because the run loop below still needs it.
  std::shared_ptr<NSConnection> hostConnection;
  try {
    auto host = NSConnection::rootProxyForConnectionWithRegisteredName(hostName);
    hostConnection = host->connectionForProxy();
    // Set before the principal object is created, so its constructor can already reach the host
    // through NSExtensionHostProxy. Each failure exit after this point clears it again.
    NSExtensionSetHostProxy(host);
    auto principal = NSCreateObjectOfClass(principalClass);
    if (!principal) {
      NSLog("NSExtensionMain: no class named {}", principalClass);
      NSExtensionSetHostProxy(nullptr);
      return 1;
    }
    host->call("setPrincipalObject:", {hostConnection->reference(principal)});
  } catch (const NSException& e) {
    NSLog("NSExtensionMain: cannot reach the host {}: {}", hostName, e.reason());
    NSExtensionSetHostProxy(nullptr);
    return 1;
  }
  // The host's calls, and the callbacks of anyone else the extension handed itself
  // to, are served here until the host goes away.
  auto& loop = NSRunLoop::currentRunLoop();
  // Validity is tested again after each pass of the loop; a false result from the run loop also
  // ends the serving, and both ways out return 0.
  while (hostConnection->isValid())
    if (!loop.runModeBeforeDate(distantFuture())) break;
  NSExtensionSetHostProxy(nullptr);
  return 0;
}

}  // namespace platform
