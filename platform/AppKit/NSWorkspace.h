#pragma once
// The workspace: opening applications. An application is a bundle folder laid out
// as the platform lays it out (X.app/Contents/Info.plist naming its program under
// CFBundleExecutable, the program in Contents/MacOS/).
#include <string>

namespace platform {

class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // launchApplication: opens the application bundle at `path`. Its program is
  // started detached, as the platform starts applications: in a session of its own,
  // not this process's child, with the working directory "/", the standard streams
  // on /dev/null, the environment of this process, no other argument than its own
  // path, an empty signal mask and every signal at its default action. YES once the
  // program runs; NO, without a message, when `path` is not an application bundle
  // (no folder, no information list, no program named in it, or a program that is
  // not an executable file) or the program could not be started.
  bool launchApplication(const std::string& path);
};

}  // namespace platform
