#pragma once
// The home folder of the running process, and path strings as the platform's string
// methods take them apart.
#include <string>

namespace platform {

// $HOME, or the user's folder from the password database when HOME is unset. In a
// sandboxed extension the platform points HOME at the extension's container, so
// this answers the container there.
std::string NSHomeDirectory();

// NSString's stringByDeletingLastPathComponent: the path without its last component
// and the separator before it. Trailing and repeated separators do not count as
// components: "/tmp/lock/" gives "/tmp", "/tmp//x" gives "/tmp". The root stays the
// root ("/tmp" and "/" give "/"), and a relative name of one component, like "",
// gives "".
std::string stringByDeletingLastPathComponent(const std::string& path);

}  // namespace platform
