#pragma once
// The badge images of the Finder Sync extension as emblems of a desktop icon
// theme, as every file manager's module shows them: an emblem name for each badge
// identifier, the PNG of a badge image, the emblem file in a folder of the module's
// own, and a thread that makes them, so that no file the extension names holds up a
// thread that must not wait.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Foundation/NSObject.h"

namespace filemanagers {

using platform::Value;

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

// The sizes (square, in pixels) at which the hicolor theme, every theme's fallback,
// has a folder for emblems: hicolor/NxN/emblems.
inline constexpr unsigned kEmblemSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 256};

// The PNG images of a badge image by the size at which the icon theme is to hold
// each, so that GTK shows a badge drawn for the size it asks rather than one scaled
// from another: every PNG that is square at one of kEmblemSizes goes to that size
// (from an ICNS file, a high-resolution "@2x" entry only where no plain entry has
// the size); when none is, the largest PNG goes to 128, which GTK scales. nullopt
// when `file` is neither a PNG nor a well-formed ICNS file holding one.
using EmblemImages = std::map<unsigned, std::string>;
std::optional<EmblemImages> emblemImages(std::string_view file);

// The same, of a badge image as NSImage::value gives it, read as badgeImagePng reads it.
std::optional<EmblemImages> badgeImageEmblems(const Value& image);

// Writes `png` as the emblem `emblemName` below `folder` (a folder on the icon
// theme's search path), as hicolor/128x128/emblems/emblem-NAME.png, replacing the
// file atomically and only when its content differs. Failed when it cannot, or when
// the name holds anything but a-z, 0-9, "-" and "_".
inline constexpr const char* kEmblemSubfolder = "hicolor/128x128/emblems";
enum class EmblemInstall { Failed, Unchanged, Written };
EmblemInstall installEmblem(const std::string& folder, const std::string& emblemName, const std::string& png);

// Writes each image as the emblem at its size (hicolor/NxN/emblems/emblem-NAME.png,
// as installEmblem writes one), and removes the emblem's files at the sizes
// `images` lacks, so that none is left from an earlier image. Written when any file
// changed; Failed, writing nothing, when a size is not one of kEmblemSizes; Failed
// too when a file cannot be written (the sizes before it are written).
EmblemInstall installEmblems(const std::string& folder, const std::string& emblemName, const EmblemImages& images);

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

}  // namespace filemanagers
