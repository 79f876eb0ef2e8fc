/*
 * Reads a bundle folder from disk and answers questions about it. The information list is parsed
 * once, when the object is made, and later lookups work from that copy; paths of programs and
 * resources are checked against the file system on each request. Missing things come back as null,
 * an empty string or no value, not as exceptions.
 */
#include <fmt/format.h>

#include "platform/Foundation/NSBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Foundation/NSPropertyList.h"

namespace platform {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Starting from an empty dictionary means each early way out still leaves something the lookups
// can search.
NSBundle::NSBundle(std::string path) : path_(std::move(path)), info_(Value::object()) {
  std::ifstream in(path_ + "/Contents/Info.plist", std::ios::binary);
  if (!in) return;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  try {
    Value info = NSPropertyListSerialization::propertyListWithData(bytes.str());
    // A list whose top level is not a dictionary is dropped, since lookups search by key.
    if (info.is_object()) info_ = std::move(info);
  } catch (const NSException&) {
    // An unreadable list reads as an empty one, as on the platform.
  }
}

// Worked out once per process, a null result included: /opt/X.app/Contents/MacOS/x gives
// /opt/X.app.
std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  static std::once_flag once;
  static std::shared_ptr<NSBundle> bundle;
  std::call_once(once, [] {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto macos = program.parent_path();
    auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return;
    bundle = std::make_shared<NSBundle>(contents.parent_path().string());
  });
  return bundle;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  if (!isDirectory(path)) return nullptr;
  return std::make_shared<NSBundle>(path);
}

// Empty when the key is missing or not a string; whether the file exists is not checked.
std::string NSBundle::executablePath() const {
  Value name = objectForInfoDictionaryKey(kCFBundleExecutableKey);
  if (!name.is_string()) return {};
  return path_ + "/Contents/MacOS/" + name.get<std::string>();
}

std::optional<std::string> NSBundle::pathForAuxiliaryExecutable(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  std::string path = path_ + "/Contents/MacOS/" + name;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

Value NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? Value() : *it;
}

std::optional<std::string> NSBundle::bundleIdentifier() const {
  Value identifier = objectForInfoDictionaryKey(kCFBundleIdentifierKey);
  if (!identifier.is_string()) return std::nullopt;
  return identifier.get<std::string>();
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name, const std::string& type) const {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // "Entitlements" with type "plist" gives Entitlements.plist; an empty type adds no dot.
  std::string path = resourcePath() + "/" + name + (type.empty() ? "" : "." + type);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace platform
