#pragma once
// The few file-manager operations the installer needs, with the platform's meaning.
// Each reports success; the installer decides which results it looks at.
#include <string>
#include <sys/types.h>

namespace installer {

// fileExistsAtPath: follows a final symbolic link, so a dangling link counts as absent.
bool fileExistsAtPath(const std::string& path);

// removeItemAtPath:error: removes a file, or a folder with everything in it; a
// symbolic link is removed itself, never what it points to.
bool removeItemAtPath(const std::string& path);

// setAttributes: with NSFilePosixPermissions; a symbolic link at `path` is left alone.
bool setPosixPermissions(const std::string& path, mode_t permissions);

}  // namespace installer
