#pragma once
// File URLs: "file://" and the absolute path, percent-encoded. A URL made for a
// folder ends in "/", so that two URLs of one folder are one URL whichever way its
// path was spelled; `path` gives the path without that final "/".
#include <compare>
#include <optional>
#include <string>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSURL {
 public:
  // A relative path is taken relative to the current folder. A path that ends in
  // "/", or names an existing folder, gives a folder URL.
  static NSURL fileURLWithPath(const std::string& path);
  // With the caller's word on whether the path is a folder; the disk is not asked.
  static NSURL fileURLWithPath(const std::string& path, bool isDirectory);
  // A "file://" URL string, as absoluteString gives it; nullopt for anything else.
  static std::optional<NSURL> URLWithString(const std::string& string);

  const std::string& absoluteString() const { return string_; }
  std::string path() const;
  bool hasDirectoryPath() const { return string_.size() > 7 && string_.back() == '/'; }

  // On the wire a URL is its string. Raises NSException for a value that is not a
  // file URL string.
  Value value() const { return string_; }
  static NSURL fromValue(const Value& value);

  auto operator<=>(const NSURL&) const = default;

 private:
  explicit NSURL(std::string string) : string_(std::move(string)) {}
  std::string string_;
};

}  // namespace platform
