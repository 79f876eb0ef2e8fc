#pragma once
// Root's rights as Linux splits them: a service manager or a container may start a
// process as root and still take some of them away (its bounding set), and the
// process then fails in ways that read like other faults. This lets a program ask
// before it relies on one.
#include <optional>
#include <string>

namespace platform {

// Whether this process holds the capability `name` ("CAP_SYS_ADMIN", as the kernel's
// headers spell it) in its effective set; nullopt when the name is not one of them or
// the kernel does not say.
std::optional<bool> hasEffectiveCapability(const std::string& name);

}  // namespace platform
