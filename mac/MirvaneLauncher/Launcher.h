#pragma once
// The login launcher's application delegate: opens the sync application whose
// bundle holds the launcher, then quits.
#include <string>
#include <vector>

#include "platform/Foundation/NSObject.h"

class Launcher : public platform::RemoteObject {
 public:
  void init() {}

  void applicationDidFinishLaunching(const platform::Value& notification);

  platform::Value performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) override;
};
