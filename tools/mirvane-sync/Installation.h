#pragma once
// What the sync application does for its own installation: the daemon's launchd
// job (through mirvane-utils, with root rights) and its login item.
#include <string>

namespace mirvanesync {

// Runs "mirvane-utils --daemon-install <mirvaned>" from this application's bundle
// with root rights: directly when this process has them, otherwise through sudo.
// Refused, with the reason, when anyone but root could change that daemon program.
// Returns the exit status to leave with (1 also when launchctl did not take the job).
int installDaemon();

// The login item: an XDG autostart entry that starts the launcher inside this
// application's bundle. Returns the exit status to leave with.
int setLoginItem(bool on);

// The entry's text for a launcher at `launcherProgram`; throws std::invalid_argument
// for a path that an entry cannot carry (a line break in it).
std::string autostartEntry(const std::string& launcherProgram);
// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/com.quorvel.mirvane.MirvaneLauncher.desktop
std::string autostartEntryPath();

}  // namespace mirvanesync
