#pragma once
// The home folder of the running process.
#include <string>

namespace platform {

// $HOME, or the user's folder from the password database when HOME is unset. In a
// sandboxed extension the platform points HOME at the extension's container, so
// this answers the container there.
std::string NSHomeDirectory();

}  // namespace platform
