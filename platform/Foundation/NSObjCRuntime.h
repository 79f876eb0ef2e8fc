#pragma once
// Classes by name, as the platform finds a bundle's principal class from the name
// in its information list. A class is registered by a static object in the file
// that defines it, and created as the platform creates it: allocated, then `init`.
#include <functional>
#include <memory>
#include <string>

#include "platform/Foundation/NSObject.h"

namespace platform {

using NSClassFactory = std::function<std::shared_ptr<RemoteObject>()>;

void NSRegisterClass(const std::string& name, NSClassFactory factory);
// A new, initialised object of the named class; nullptr for a name nobody registered.
std::shared_ptr<RemoteObject> NSCreateObjectOfClass(const std::string& name);

template <typename T>
struct NSClassRegistration {
  explicit NSClassRegistration(const char* name) {
    NSRegisterClass(name, [] {
      auto object = std::make_shared<T>();
      object->init();
      return std::shared_ptr<RemoteObject>(object);
    });
  }
};

}  // namespace platform

namespace platform {

enum NSComparisonResult : long { NSOrderedAscending = -1, NSOrderedSame = 0, NSOrderedDescending = 1 };

}  // namespace platform
