#pragma once
// Bundles: folders laid out as the platform lays them out, X.app or X.appex with
// Contents/Info.plist (an XML property list), Contents/MacOS/<executable>,
// Contents/Resources/ and, in an application, Contents/PlugIns/. The layout is
// spelled here and nowhere else.
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/NSObject.h"

namespace platform {

inline constexpr const char* kCFBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kCFBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kCFBundleExecutableKey = "CFBundleExecutable";

class NSBundle {
 public:
  // The bundle whose Contents/MacOS/ holds the running program; nullptr when the
  // program does not lie in a bundle.
  static std::shared_ptr<NSBundle> mainBundle();
  // nullptr when `path` is not a folder.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const { return path_ + "/Contents/Resources"; }
  // Contents/PlugIns/, where an application's extensions lie.
  std::string builtInPlugInsPath() const { return path_ + "/Contents/PlugIns"; }
  std::string executablePath() const;
  // Contents/MacOS/<name>, a program of the bundle beside its main one, when it is
  // there (a name with a "/" in it names none).
  std::optional<std::string> pathForAuxiliaryExecutable(const std::string& name) const;
  // The information list; an empty dictionary when it is missing or unreadable.
  const Value& infoDictionary() const { return info_; }
  // The value under `key`, null when there is none.
  Value objectForInfoDictionaryKey(const std::string& key) const;
  std::optional<std::string> bundleIdentifier() const;
  // Contents/Resources/<name>.<type> (type "" : the name as it is), when it exists.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

  explicit NSBundle(std::string path);

 private:
  std::string path_;
  Value info_;
};

}  // namespace platform
