#pragma once
// What every host of a Finder Sync extension needs besides the link itself
// (FinderSyncExtensionHost): where the extension's bundle is, which paths lie in a
// watched folder, what a folder shows, and the bounds on what a host keeps.
// mirvane-finder, the keeper and every file manager's module use it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Foundation/NSObject.h"
#include "platform/posix/FileDescriptor.h"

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

// The folder that holds `path` ("/a/b/" and "/a/b" are both in "/a"); "/" for "/".
std::string parentFolder(std::string_view path);

// The per-user service of the sync application an extension talks to: the name
// under which it registers ("com.quorvel.mirvane.clientipc.<uid>").
std::string syncApplicationServiceName();

// Watches for a service name being registered anew: a new process has claimed it
// (its socket is another file than the one seen last, or there was none). A host
// starts its extension again then, so that the extension registers with the new
// service. An inotify watch on this user's own service folder (where the user's
// services register, never the shared /tmp around it) wakes a thread of its own,
// which looks where a lookup by this user looks, never through a link, and calls
// `registeredAgain`; nothing runs while the folder does not change. What is there
// when the constructor returns is not news; a registration after it is.
class ServiceRegistrationWatch {
 public:
  ServiceRegistrationWatch(std::string name, std::function<void()> registeredAgain);
  // Returns at once if the callback is not running, else once it has returned.
  ~ServiceRegistrationWatch();
  ServiceRegistrationWatch(const ServiceRegistrationWatch&) = delete;
  ServiceRegistrationWatch& operator=(const ServiceRegistrationWatch&) = delete;

  // The socket file the name is registered with now, if any: its device, inode and
  // birth time. A file system may give a new file the inode of one just removed
  // (ext4 does), so the inode alone cannot tell a new registration from the old.
  // The change time could, but it also moves when the service sets the socket's
  // mode just after binding it, which a look between the two took for a second
  // registration: where the file system keeps no birth time, the change time
  // stands in for it, with that narrow fault.
  struct SocketFile {
    dev_t device;
    ino_t inode;
    std::int64_t bornSeconds;
    std::uint32_t bornNanoseconds;
    bool operator==(const SocketFile&) const = default;
  };
  static std::optional<SocketFile> registeredSocket(const std::string& name);

 private:
  void run();
  // (Re)places the watch on the user's service folder, made if it is missing; the
  // watch descriptor, or -1 (logged) when there is no folder to watch.
  int watchFolder();

  const std::string name_;
  const std::function<void()> registeredAgain_;
  FileDescriptor inotify_;
  FileDescriptor stop_;  // an eventfd: the destructor's wake-up
  // Set by the constructor, then the thread's alone.
  int watch_ = -1;
  std::optional<SocketFile> last_;
  std::thread thread_;  // started by the constructor once everything else is in place
};

// The most badges a host keeps, badge images and watched folders: an extension may
// name any number of paths and identifiers, and a host only shows a window's worth.
inline constexpr std::size_t kMaxHeldBadges = 65536;
inline constexpr std::size_t kMaxBadgeImages = 256;
inline constexpr std::size_t kMaxWatchedFolders = 4096;

// The longest path a host takes from an extension (Linux's PATH_MAX, its NUL left
// out), and the longest identifier or label (a badge's identifier and label, an
// image's name and type, a menu item's title, action and key equivalent). A frame
// may carry 64 MiB, and a host lives in a file manager's process: longer strings
// are refused, with one log line for each start of the extension.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxLabelBytes = 256;

// All a host keeps of what one extension has told (its badges, badge images and
// watched folders) counts at most 32 MiB; past it the badges set longest ago are
// dropped, as past kMaxHeldBadges. Each entry counts its texts and
// kHeldEntryBytes, about what its containers' nodes cost; a badge counts its path
// twice, as the recency order holds a copy. 65,536 badges of 100-byte paths count
// some 29 MiB, so the bound bites before the count only on longer paths. (The
// images' files are read one at a time for the emblems, and not kept.)
inline constexpr std::size_t kMaxHeldBytes = 32u * 1024 * 1024;
inline constexpr std::size_t kHeldEntryBytes = 256;

// A menu from an extension, before any module builds it on a window's thread: at
// most 4,096 items in all (the extension's own bound on the sync application's
// items), and at most 1 MiB, each item counting kMenuItemBytes and its texts. A
// larger one is refused whole: the file manager shows no entry for it.
inline constexpr std::size_t kMaxMenuItems = 4096;
inline constexpr std::size_t kMaxMenuBytes = 1024u * 1024;
inline constexpr std::size_t kMenuItemBytes = 128;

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
  // The path set longest ago, nullptr when none is kept.
  const std::string* oldest() const { return order_.empty() ? nullptr : &order_.front(); }
  void clear();
  std::size_t size() const { return order_.size(); }

 private:
  std::optional<std::string> touch(const std::string& path);

  std::size_t limit_;
  std::list<std::string> order_;                                                  // oldest first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> where_;  // views of order_'s own strings
};

}  // namespace platform
