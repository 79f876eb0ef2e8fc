#pragma once
// The app sandbox's namespaces, for kernels whose Landlock cannot shut pathname Unix
// sockets, UDP, TCP or abstract sockets itself (AppSandbox.h says which ABI lacks
// what). Private to the sandbox.
#include <string>
#include <vector>

namespace platform::sandbox {

enum class NamespacesResult {
  Entered,   // the process lives in them from now on
  NotMade,   // nothing changed (the kernel or a setting refuses them); `error` says why
  Unusable,  // the namespaces were made but could not be set up: the process must not go on
};

// Makes the calling process the only member of a new user namespace, its user and
// group ids mapped to themselves, and of:
//  - with `files`, a mount namespace whose root is a fresh read-only tmpfs that
//    holds `visible` (each at its own path, bound with everything mounted beneath
//    it) and nothing else; paths that do not exist are left out;
//  - with `network`, a network namespace, whose only interface (loopback) is down.
// Then it gives up every capability it holds in the new user namespace. The caller
// must be single-threaded (the kernel refuses a new user namespace otherwise).
NamespacesResult enterNamespaces(const std::vector<std::string>& visible, bool files, bool network, std::string& error);

}  // namespace platform::sandbox
