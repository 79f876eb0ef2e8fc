/*
 * Finds a path's parent purely as text, without consulting the file system, so links and dot
 * components are not resolved.
 */
#include "platform/Foundation/NSPathUtilities.h"

namespace platform {

namespace {

// Repeated separators read as one, as the platform reads them.
std::string withSingleSeparators(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  return out;
}

}  // namespace

std::string stringByDeletingLastPathComponent(const std::string& path) {
  std::string p = withSingleSeparators(path);
  // Collapsing leaves at most one trailing slash, so one pop is enough.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace platform
