#pragma once
// What every host of a Finder Sync extension needs besides the link itself
// (FinderSyncExtensionHost): where the extension's bundle is, which paths lie in a
// watched folder, what a folder shows, and the badge images as emblems of a desktop
// icon theme. mirvane-finder and the GNOME Files module both use it.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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

// The most badges a host keeps, badge images and watched folders: an extension may
// name any number of paths and identifiers, and a host only shows a window's worth.
inline constexpr std::size_t kMaxHeldBadges = 65536;
inline constexpr std::size_t kMaxBadgeImages = 256;
inline constexpr std::size_t kMaxWatchedFolders = 4096;

// Keeps a host's badge map (path -> badge) to the paths set last: past `limit` the
// badge set longest ago is dropped, and setting a path again makes it the newest.
// The map stays the caller's; every change to it goes through here.
class BadgeRecency {
 public:
  explicit BadgeRecency(std::size_t limit = kMaxHeldBadges) : limit_(limit) {}
  BadgeRecency(const BadgeRecency&) = delete;
  BadgeRecency& operator=(const BadgeRecency&) = delete;

  // Sets the badge of `path` in `badges`: the path dropped to make room, if one was.
  template <typename Map>
  std::optional<std::string> set(Map& badges, const std::string& path, typename Map::mapped_type badge) {
    badges.insert_or_assign(path, std::move(badge));
    auto dropped = touch(path);
    if (dropped) badges.erase(*dropped);
    return dropped;
  }
  template <typename Map>
  void erase(Map& badges, const std::string& path) {
    badges.erase(path);
    forget(path);
  }
  // For a badge the caller removed from its map itself.
  void forget(const std::string& path);
  void clear();
  std::size_t size() const { return order_.size(); }

 private:
  std::optional<std::string> touch(const std::string& path);

  std::size_t limit_;
  std::list<std::string> order_;                                                  // oldest first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> where_;  // views of order_'s own strings
};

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
// nullopt when it cannot be read or holds no PNG. The path is the extension's word:
// the file is opened without following a link and without waiting for a writer, and
// read only when it is a regular file of at most 4 MiB. (A file on a hung network
// mount can still make the read wait: call it off any thread that must not.)
std::optional<std::string> badgeImagePng(const Value& image);

// Writes `png` as the emblem `emblemName` below `folder` (a folder on the icon
// theme's search path), as hicolor/128x128/emblems/emblem-NAME.png, replacing the
// file atomically and only when its content differs. Failed when it cannot, or when
// the name holds anything but a-z, 0-9, "-" and "_".
inline constexpr const char* kEmblemSubfolder = "hicolor/128x128/emblems";
enum class EmblemInstall { Failed, Unchanged, Written };
EmblemInstall installEmblem(const std::string& folder, const std::string& emblemName, const std::string& png);

// A new folder of this process's own for its emblems, mode 0700: below
// $XDG_RUNTIME_DIR when that names a folder, else below the temporary folder; never
// in the user's home. "" when none can be made.
std::string makePrivateEmblemFolder();

// Makes the emblems of badge images on a thread of its own. A badge image is a file
// the extension names, and a host's thread (which notices the extension's death)
// must never wait for it; the caller hears of each emblem on this thread. Later
// images of one identifier replace earlier ones still waiting.
class EmblemMaker {
 public:
  struct Made {
    std::string identifier;
    std::optional<std::string> emblem;  // its icon name; nullopt when the identifier cannot be one
    bool written = false;               // the emblem file is new or changed (false: the image was refused)
  };
  using Done = std::function<void(const Made&)>;

  EmblemMaker(std::string folder, Done done);
  // Waits for the image being read.
  ~EmblemMaker();
  EmblemMaker(const EmblemMaker&) = delete;
  EmblemMaker& operator=(const EmblemMaker&) = delete;

  const std::string& folder() const { return folder_; }
  void make(const std::string& identifier, const Value& image);

 private:
  void run();

  const std::string folder_;
  const Done done_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Value> waiting_;  // identifier -> image
  std::thread thread_;                    // last: it starts when everything else is in place
};

}  // namespace platform
