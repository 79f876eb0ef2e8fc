#pragma once
// What every host of a Finder Sync extension needs besides the link itself
// (FinderSyncExtensionHost): where the extension's bundle is, which paths lie in a
// watched folder, what a folder shows, and the badge images as emblems of a desktop
// icon theme. mirvane-finder and the GNOME Files module both use it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace platform {

// The setting that names the extension bundle a host starts, and where it is found
// without it: inside the application bundle as the package installs it.
inline constexpr const char* kExtensionBundleVariable = "MIRVANE_EXTENSION_BUNDLE";
inline constexpr const char* kInstalledExtensionBundle =
    "/opt/Mirvane/Mirvane.app/Contents/PlugIns/Mirvane Finder Integration.appex";
std::string extensionBundlePath();

// A relative `path` made absolute against the working folder and normalised; an
// absolute one, or one that cannot be made absolute, as it stands.
std::string absolutePath(const std::string& path);

// `path` is `folder` or lies below it: whole path components, case-sensitive, a
// trailing "/" on the folder ignored. (Not the extension's own raw-prefix test,
// which decides only what it refreshes: the host offers nothing outside a folder.)
bool isInsideFolder(std::string_view folder, std::string_view path);
bool isInsideAnyFolder(const std::vector<std::string>& folders, std::string_view path);

// The entries of `folder`, sorted; raises NSException when it cannot be listed.
std::vector<std::string> folderItems(const std::string& folder);

// The icon name under which a badge is an emblem: "mirvane-" and the identifier in
// lower case ("SYNCED" -> "mirvane-synced"; the theme's file is
// "emblem-mirvane-synced.png"). nullopt for an identifier that is empty, longer
// than 64 bytes or holds anything but ASCII letters, digits, "-" and "_": it comes
// from the sync application and must never become a path.
std::optional<std::string> emblemNameForBadge(std::string_view identifier);

// The largest PNG image an ICNS file holds, nullopt when `icns` is not a
// well-formed ICNS file or holds no PNG.
std::optional<std::string> pngFromIcns(std::string_view icns);

// The PNG of a badge image as NSImage::value gives it ({"path":..,"type":"icns"|"png"}),
// read from its file (at most 4 MiB); nullopt when it cannot be read or holds no PNG.
std::optional<std::string> badgeImagePng(const Value& image);

// Writes `png` as the emblem `emblemName` into the icon theme folder `themeFolder`
// (".../icons/hicolor"), as 128x128/emblems/emblem-NAME.png, replacing the file
// atomically and only when its content differs. Failed when it cannot, or when the
// name holds anything but a-z, 0-9, "-" and "_".
enum class EmblemInstall { Failed, Unchanged, Written };
EmblemInstall installEmblem(const std::string& themeFolder, const std::string& emblemName, const std::string& png);

// The user's own hicolor folder: ${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor,
// which the icon theme reads without a cache, so a new emblem is found at once; ""
// when neither is set to an absolute path.
std::string userIconThemeFolder();

}  // namespace platform
