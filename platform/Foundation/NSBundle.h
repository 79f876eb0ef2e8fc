#pragma once
// Bundles: folders laid out as the platform lays them out, X.app or X.appex with
// Contents/Info.plist (an XML property list), Contents/MacOS/<executable> and
// Contents/Resources/.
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
  std::string executablePath() const;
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
