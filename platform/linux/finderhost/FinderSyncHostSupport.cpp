/*
 * Handles paths, folder listings and badge images for a Finder Sync host on Linux. A badge takes
 * three steps: emblemNameForBadge makes a file name from its identifier, badgeImagePng gets PNG
 * bytes from its image (through pngFromIcns for an icns file), and installEmblem writes them into
 * an icon theme folder such as the one userIconThemeFolder returns. Bad input in these steps ends
 * in nullopt or EmblemInstall::Failed, while folderItems throws. No state is kept between calls.
 */
#include "platform/FinderSync/FinderSyncHostSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

std::string extensionBundlePath() {
  const char* setting = getenv(kExtensionBundleVariable);
  return setting != nullptr && *setting != '\0' ? absolutePath(setting) : std::string(kInstalledExtensionBundle);
}

std::string absolutePath(const std::string& path) {
  // An absolute path comes back as it is, so /a/../b keeps its dots; only a relative one is joined
  // to the working directory and normalised.
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Compares text only: links and dots are not resolved. Folder /a/b/ is trimmed to /a/b, which
// holds /a/b itself and /a/b/c but not /a/bc, whose character after the prefix is c. The root
// keeps its slash and so needs its own test.
bool isInsideFolder(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return false;
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool isInsideAnyFolder(const std::vector<std::string>& folders, std::string_view path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return isInsideFolder(folder, path); });
}

std::vector<std::string> folderItems(const std::string& folder) {
  std::vector<std::string> items;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    items.push_back(it->path().string());
  // An error on opening or on a later step lands here, so the caller gets no partial list.
  if (ec) throw NSException(fmt::format("cannot list {}: {}", folder, ec.message()));
  std::sort(items.begin(), items.end());
  return items;
}

std::optional<std::string> emblemNameForBadge(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 64) return std::nullopt;
  std::string name = "mirvane-";
  for (char c : identifier) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

namespace {

// The caller makes sure that four bytes exist at the offset. Going through uint8_t keeps a byte
// above 0x7f from sign-extending: 00 00 01 08 gives 264.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kMaxImageFile = 4 * 1024 * 1024;

}  // namespace

std::optional<std::string> pngFromIcns(std::string_view icns) {
  // "icns", the whole length, then entries of a 4-byte type, a length that counts
  // its own 8 header bytes, and the data. Every length is checked against what is
  // there before it is used.
  if (icns.size() < 8 || icns.substr(0, 4) != "icns") return std::nullopt;
  std::uint32_t total = bigEndian32(icns, 4);
  if (total < 8 || total > icns.size()) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t at = 8;
  while (at < total) {
    if (total - at < 8) return std::nullopt;
    std::uint32_t length = bigEndian32(icns, at + 4);
    // The minimum of 8 also keeps the loop moving: a zero length would leave it at the same entry
    // for good.
    if (length < 8 || length > total - at) return std::nullopt;
    std::string_view data = icns.substr(at + 8, length - 8);
    // The largest image is the one with the most bytes, not pixels; of two equal sizes the first
    // stays.
    if (data.starts_with(kPngSignature) && (!best || data.size() > best->size())) best = data;
    at += length;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<std::string> badgeImagePng(const Value& image) {
  if (!image.is_object() || !image.contains("path") || !image["path"].is_string()) return std::nullopt;
  std::ifstream in(image["path"].get<std::string>(), std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte reveals a file over the limit: 4194304 bytes pass, while 4194305 fill the
  // buffer and are refused. A short read sets failbit, hence the test of bad() alone.
  std::string bytes(kMaxImageFile + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxImageFile) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (std::string_view(bytes).starts_with(kPngSignature)) return bytes;
  return pngFromIcns(bytes);
}

EmblemInstall installEmblem(const std::string& themeFolder, const std::string& emblemName, const std::string& png) {
  // The name becomes a file name: only what emblemNameForBadge makes.
  if (themeFolder.empty() || emblemName.empty() || !std::all_of(emblemName.begin(), emblemName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return EmblemInstall::Failed;
  fs::path folder = fs::path(themeFolder) / "128x128" / "emblems";
  fs::path target = folder / ("emblem-" + emblemName + ".png");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return EmblemInstall::Failed;
  {
    std::ifstream existing(target, std::ios::binary);
    if (existing) {
      std::ostringstream content;
      content << existing.rdbuf();
      if (content.str() == png) return EmblemInstall::Unchanged;
    }
  }
  // Written beside the target under a hidden name, so that the rename stays on one file system and
  // readers see the old image or the whole new one.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return EmblemInstall::Failed;
  bool written = true;
  std::size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file for its owner alone. The call stands before the && so that it runs,
  // as close does below, even after a failed write.
  written = fchmod(fd, 0644) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return EmblemInstall::Failed;
  }
  return EmblemInstall::Written;
}

// A relative or missing variable is passed over; the empty result makes installEmblem fail.
std::string userIconThemeFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return fmt::format("{}/icons/hicolor", data);
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return fmt::format("{}/.local/share/icons/hicolor", home);
}

}  // namespace platform
