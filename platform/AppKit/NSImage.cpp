/*
 * Recognises an image file by its first eight bytes, whatever its extension, and finds images by
 * name through the main bundle.
 */
#include <fmt/format.h>

#include "platform/AppKit/NSImage.h"

#include <fstream>

#include "platform/Foundation/NSBundle.h"

namespace platform {

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path, std::string name) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  if (!in.read(head, sizeof head)) return nullptr;
  std::string type;
  if (std::string_view(head, 4) == "icns")
    type = "icns";
  else if (std::string_view(head, 8) == "\x89PNG\r\n\x1a\n")
    type = "png";
  else
    return nullptr;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0: the whole path becomes the name.
  if (name.empty()) name = path.substr(path.rfind('/') + 1);
  return std::make_shared<NSImage>(std::move(name), path, std::move(type));
}

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name) {
  auto bundle = NSBundle::mainBundle();
  if (!bundle) return nullptr;
  // A resource that is found but not recognised does not end the search.
  for (const char* type : {"", "icns", "png"})
    if (auto path = bundle->pathForResource(name, type))
      if (auto image = imageWithContentsOfFile(*path, name)) return image;
  return nullptr;
}

}  // namespace platform
