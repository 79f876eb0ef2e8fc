/*
 * Thin wrappers over system calls and std::filesystem that turn each outcome into a bool.
 */
#include "FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace installer {

bool fileExistsAtPath(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool removeItemAtPath(const std::string& path) {
  std::error_code error;
  // A missing path removes nothing and gives no error, so the count makes it false.
  return std::filesystem::remove_all(path, error) > 0 && !error;
}

bool setPosixPermissions(const std::string& path, mode_t permissions) {
  return ::fchmodat(AT_FDCWD, path.c_str(), permissions, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace installer
