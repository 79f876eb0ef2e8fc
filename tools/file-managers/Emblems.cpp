/*
 * Reads a badge image file, sorts its PNG images by size and stores them as icon theme files, with
 * a worker thread to do so. EmblemMaker::make queues an image under its identifier; run takes it
 * out, derives the emblem name, gets the images through badgeImageEmblems, hands them to
 * installEmblems and reports through the callback. Parsing works on views into the bytes read and
 * copies out the images it keeps. The queue and the stop flag are shared between threads under one
 * mutex, which is released during file work and the callback.
 */
#include "Emblems.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"

namespace filemanagers {

namespace fs = std::filesystem;
using platform::kMaxBadgeImages;
using platform::NSException;
using platform::quotedForLog;

std::optional<std::string> emblemNameForBadge(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 64) return std::nullopt;
  std::string name = "mirvane-";
  for (char c : identifier) {
    // Letters are compared as ASCII ranges, so the locale has no say, and "/" and "." are refused.
    // With capitals lowered below, the result holds only characters that isPlainEmblemName
    // accepts.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

namespace {

// The caller must have checked that four bytes exist at `at`. Each byte goes through uint8_t
// first, because a signed char of 0x80 or more would otherwise extend its sign over the higher
// bytes. Bytes 00 00 01 00 give 256.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kMaxImageFile = 4 * 1024 * 1024;

}  // namespace

namespace {

struct IcnsEntry {
  std::string_view type;
  std::string_view data;
};

// The entries are views into `icns`, so its buffer must outlive them. One bad length refuses the
// whole file; bytes past the stated total are ignored.
std::optional<std::vector<IcnsEntry>> icnsEntries(std::string_view icns) {
  // "icns", the whole length, then entries of a 4-byte type, a length that counts
  // its own 8 header bytes, and the data. Every length is checked against what is
  // there before it is used.
  if (icns.size() < 8 || icns.substr(0, 4) != "icns") return std::nullopt;
  std::uint32_t total = bigEndian32(icns, 4);
  if (total < 8 || total > icns.size()) return std::nullopt;
  std::vector<IcnsEntry> entries;
  std::size_t at = 8;
  while (at < total) {
    if (total - at < 8) return std::nullopt;
    std::uint32_t length = bigEndian32(icns, at + 4);
    // The lower bound makes every round advance, and the upper one keeps `at` from passing
    // `total`, so `total - at` cannot wrap. With a total of 40, an entry of length 32 at 8 has 24
    // data bytes and ends the loop at 40.
    if (length < 8 || length > total - at) return std::nullopt;
    entries.push_back({icns.substr(at, 4), icns.substr(at + 8, length - 8)});
    at += length;
  }
  return entries;
}

// The side of a PNG whose image is square at one of the theme's emblem sizes, from
// its header chunk (the first, as PNG requires); nullopt for any other.
std::optional<unsigned> emblemSizeOfPng(std::string_view png) {
  // The signature takes bytes 0 to 7, the chunk length 8 to 11, "IHDR" 12 to 15, the width 16 to
  // 19 and the height 20 to 23; hence at least 24 bytes.
  if (png.size() < 24 || !png.starts_with(kPngSignature) || png.substr(12, 4) != "IHDR") return std::nullopt;
  std::uint32_t width = bigEndian32(png, 16), height = bigEndian32(png, 20);
  if (width != height || std::find(std::begin(kEmblemSizes), std::end(kEmblemSizes), width) == std::end(kEmblemSizes))
    return std::nullopt;
  return width;
}

// ICNS types that hold an image for a high-resolution screen: "ic11" is the 16-point
// image in 32 pixels, and so on.
bool isHighResolutionIcnsType(std::string_view type) {
  return type == "ic10" || type == "ic11" || type == "ic12" || type == "ic13" || type == "ic14";
}

// Must stay one of kEmblemSizes: installEmblems refuses a whole set that holds any other size.
constexpr unsigned kUnsizedEmblemSize = 128;

}  // namespace

std::optional<std::string> pngFromIcns(std::string_view icns) {
  auto entries = icnsEntries(icns);
  if (!entries) return std::nullopt;
  std::optional<std::string_view> best;
  // Largest means most bytes, not most pixels; of two equally long entries the first is kept.
  for (const auto& entry : *entries)
    if (entry.data.starts_with(kPngSignature) && (!best || entry.data.size() > best->size())) best = entry.data;
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<EmblemImages> emblemImages(std::string_view file) {
  if (file.starts_with(kPngSignature)) {
    // A lone PNG is accepted whatever its shape: 64x64 is filed under 64, while 100x100 or 64x32
    // is filed under 128.
    return EmblemImages{{emblemSizeOfPng(file).value_or(kUnsizedEmblemSize), std::string(file)}};
  }
  auto entries = icnsEntries(file);
  if (!entries) return std::nullopt;
  EmblemImages images;
  std::map<unsigned, bool> plain;  // size -> taken from a plain entry
  std::optional<std::string_view> largest;
  for (const auto& entry : *entries) {
    if (!entry.data.starts_with(kPngSignature)) continue;
    // Noted before the size is examined, so that a file whose PNGs all have other sizes, such as
    // 512x512, still has an image to fall back on.
    if (!largest || entry.data.size() > largest->size()) largest = entry.data;
    auto size = emblemSizeOfPng(entry.data);
    if (!size) continue;
    bool highResolution = isHighResolutionIcnsType(entry.type);
    auto taken = plain.find(*size);
    // A plain entry replaces a high-resolution one of the same size, whichever comes first in the
    // file; among entries of the same sort the first stays. If "ic11" fills 32 and a plain
    // 32-pixel entry follows, the plain one takes over, and later 32-pixel entries are skipped.
    if (taken != plain.end() && (highResolution || taken->second)) continue;
    images[*size] = std::string(entry.data);
    plain[*size] = !highResolution;
  }
  if (!largest) return std::nullopt;
  if (images.empty()) images[kUnsizedEmblemSize] = std::string(*largest);
  return images;
}

namespace {

// The bytes of a badge image file, as badgeImagePng says it reads them.
std::optional<std::string> readBadgeImageFile(const Value& image) {
  if (!image.is_object() || !image.contains("path") || !image["path"].is_string()) return std::nullopt;
  const std::string path = image["path"].get<std::string>();
  // Without O_NONBLOCK a FIFO's open waits for a writer; with it, the open returns
  // and the check below refuses anything but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The checks use the open descriptor rather than the path, so they concern the very file that is
  // read below. The negative size is ruled out before the cast to unsigned.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxImageFile) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than its size: a file that grew since fstat is refused.
  const auto size = static_cast<std::size_t>(info.st_size);
  // For a file of 1000 bytes the buffer holds 1001: reading 1001 means it grew, while a file that
  // shrank ends early and is cut to what was read.
  std::string bytes(size + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done > size) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::optional<std::string> badgeImagePng(const Value& image) {
  auto bytes = readBadgeImageFile(image);
  if (!bytes) return std::nullopt;
  if (std::string_view(*bytes).starts_with(kPngSignature)) return bytes;
  return pngFromIcns(*bytes);
}

std::optional<EmblemImages> badgeImageEmblems(const Value& image) {
  auto bytes = readBadgeImageFile(image);
  if (!bytes) return std::nullopt;
  return emblemImages(*bytes);
}

namespace {

bool isPlainEmblemName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The theme's own layout: GTK finds only themed icons for an emblem, and hicolor
// is every theme's fallback.
fs::path emblemFile(const std::string& folder, const std::string& emblemName, unsigned size) {
  return fs::path(folder) / fmt::format("hicolor/{0}x{0}/emblems", size) / ("emblem-" + emblemName + ".png");
}

// The name becomes a file name: only what emblemNameForBadge makes.
EmblemInstall writeEmblem(const std::string& folder, const std::string& emblemName, const std::string& png,
                          unsigned size) {
  if (folder.empty() || !isPlainEmblemName(emblemName)) return EmblemInstall::Failed;
  fs::path target = emblemFile(folder, emblemName, size);
  fs::path emblems = target.parent_path();
  std::error_code ec;
  fs::create_directories(emblems, ec);
  if (ec) return EmblemInstall::Failed;
  {
    std::ifstream existing(target, std::ios::binary);
    if (existing) {
      std::ostringstream content;
      content << existing.rdbuf();
      // Leaving an identical file alone lets EmblemMaker report `written` as false, so its
      // listener can tell that nothing changed.
      if (content.str() == png) return EmblemInstall::Unchanged;
    }
  }
  // The temporary file lies in the target's own folder, since rename replaces a file atomically
  // only within one file system. mkostemp needs the six X at the very end and fills them in place.
  std::string temporary = (emblems / ("." + target.filename().string() + ".XXXXXX")).string();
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
  written = fchmod(fd, 0600) == 0 && written;
  // The call stands before `&& written` so that the descriptor is closed even after a failed
  // write. An error from close counts as a failed write too, and the old emblem then stays.
  written = ::close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return EmblemInstall::Failed;
  }
  return EmblemInstall::Written;
}

}  // namespace

EmblemInstall installEmblem(const std::string& folder, const std::string& emblemName, const std::string& png) {
  return writeEmblem(folder, emblemName, png, kUnsizedEmblemSize);
}

EmblemInstall installEmblems(const std::string& folder, const std::string& emblemName, const EmblemImages& images) {
  if (folder.empty() || !isPlainEmblemName(emblemName) || images.empty()) return EmblemInstall::Failed;
  // All sizes are checked before the first file is touched, so an unsupported size leaves the
  // folder as it was.
  for (const auto& [size, png] : images)
    if (std::find(std::begin(kEmblemSizes), std::end(kEmblemSizes), size) == std::end(kEmblemSizes))
      return EmblemInstall::Failed;
  auto result = EmblemInstall::Unchanged;
  // Walks every theme size, not just those given. If an earlier image left 32 and 64 and the new
  // one has only 32, the 64 file is removed, and that alone makes the result Written.
  for (unsigned size : kEmblemSizes) {
    auto image = images.find(size);
    if (image == images.end()) {
      // A size the new image lacks: GTK would show the old image's file there.
      if (unlink(emblemFile(folder, emblemName, size).c_str()) == 0) result = EmblemInstall::Written;
      continue;
    }
    switch (writeEmblem(folder, emblemName, image->second, size)) {
      case EmblemInstall::Failed:
        return EmblemInstall::Failed;
      case EmblemInstall::Written:
        result = EmblemInstall::Written;
        break;
      case EmblemInstall::Unchanged:
        break;
    }
  }
  return result;
}

std::string makePrivateEmblemFolder() {
  std::string base;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  // The variable is used only when it is an absolute path to a directory owned by the effective
  // user.
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == geteuid())
    base = runtime;
  else
    base = fs::temp_directory_path().string();
  // mkdtemp makes a new folder or fails: a name another user has taken is never used.
  std::string folder = fmt::format("{}/mirvane-emblems-XXXXXX", base);
  if (mkdtemp(folder.data()) == nullptr) return {};
  return folder;
}

// ---- emblems off the host's thread ----

EmblemMaker::EmblemMaker(std::string folder, Done done)
    : folder_(std::move(folder)), done_(std::move(done)), thread_([this] { run(); }) {}

// Images still queued are dropped, because run looks at the flag before the queue. The join also
// waits for a callback in progress, so the callback must not destroy its own maker.
EmblemMaker::~EmblemMaker() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EmblemMaker::make(const std::string& identifier, const Value& image) {
  {
    std::lock_guard guard(lock_);
    // The limit applies to new identifiers only: one that is already waiting can still have its
    // image replaced when the queue is full.
    if (waiting_.size() >= kMaxBadgeImages && !waiting_.contains(identifier)) {
      NSLog("The badge image of {} is dropped: {} are waiting already", quotedForLog(identifier), waiting_.size());
      return;
    }
    waiting_[identifier] = image;
  }
  wake_.notify_all();
}

void EmblemMaker::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Takes the entry out of the map, so the work below needs no lock and a newer image of the
    // same identifier can queue meanwhile. The order is that of the identifiers, not of arrival.
    auto next = waiting_.extract(waiting_.begin());
    guard.unlock();
    Made made{next.key(), emblemNameForBadge(next.key()), false};
    auto images = made.emblem ? badgeImageEmblems(next.mapped()) : std::nullopt;
    auto installed =
        images && !folder_.empty() ? installEmblems(folder_, *made.emblem, *images) : EmblemInstall::Failed;
    if (made.emblem && installed == EmblemInstall::Failed) {
      NSLog("The badge image of {} could not be made an emblem in {}", quotedForLog(made.identifier), folder_);
    }
    // False for an unchanged file as well as for a failure.
    made.written = installed == EmblemInstall::Written;
    if (done_) {
      // An exception that left the thread's function would end the process.
      try {
        done_(made);
      } catch (const std::exception& e) {
        NSLog("The emblem of {} was not taken: {}", quotedForLog(made.identifier), e.what());
      }
    }
    guard.lock();
  }
}

}  // namespace filemanagers
