#pragma once
// Images by name from the main bundle's resources. An image travels to the file
// manager as a value: its name, the file it was read from, and its type ("icns" or
// "png", told by the file's first bytes).
#include <memory>
#include <string>

#include "platform/Foundation/NSObject.h"

namespace platform {

class NSImage {
 public:
  // Looks in the main bundle's Contents/Resources/ for `name` as it stands, then with
  // ".icns" and ".png" added. nullptr when no such image file is there (or it is
  // neither ICNS nor PNG).
  static std::shared_ptr<NSImage> imageNamed(const std::string& name);
  // The image in the file at `path`, nullptr when it is not an ICNS or PNG file.
  static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path, std::string name = {});

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const std::string& type() const { return type_; }
  Value value() const { return Value{{"name", name_}, {"path", path_}, {"type", type_}}; }

  NSImage(std::string name, std::string path, std::string type)
      : name_(std::move(name)), path_(std::move(path)), type_(std::move(type)) {}

 private:
  std::string name_, path_, type_;
};

}  // namespace platform
