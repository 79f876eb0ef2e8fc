/*
 * Reads settings text line by line into folder and mirror values, and separately reduces a path to
 * an absolute one by its text alone. The two parsers share no state and don't call each other:
 * settings values come back as written, so a caller that needs them normalised must pass them on
 * itself. Both give up at the first problem and return no partial result.
 */
#include "SettingsFile.h"

#include <fmt/format.h>

namespace mirvanesync {

namespace {

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<SettingsFileContents> parseSettingsFile(std::string_view text, std::string* problem) {
  SettingsFileContents contents;
  int number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    auto equals = content.find('=');
    // The first "=" splits the line, so "folder = /a=b" yields "/a=b". Without one, the key stays
    // empty and the line is refused below.
    std::string_view key = equals == std::string_view::npos ? std::string_view() : trimmed(content.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : trimmed(content.substr(equals + 1));
    if (key == "folder" && !value.empty()) {
      contents.folders.emplace_back(value);
    } else if (key == "mirror" && !value.empty()) {
      contents.mirror = value;
    } else {
      if (problem) *problem = fmt::format("line {}: expected \"folder = DIR\" or \"mirror = DIR\"", number);
      return std::nullopt;
    }
  }
  return contents;
}

std::optional<std::string> normalisedPath(std::string_view path, std::string_view base, std::string* reason) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (path.empty()) return refuse("the path is empty");
  if (path.find('\0') != std::string_view::npos) return refuse("the path holds a NUL byte");
  // The base is checked only when it will be used; an absolute path ignores it.
  if (path.front() != '/') {
    if (base.empty() || base.front() != '/') return refuse("the path is not absolute");
    if (base.find('\0') != std::string_view::npos) return refuse("the path holds a NUL byte");
  }
  // These views point into the path and base, which must outlive the joining below.
  std::vector<std::string_view> components;
  auto take = [&](std::string_view text) {
    while (!text.empty()) {
      auto slash = text.find('/');
      std::string_view name = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        // Above the root is the root, as the kernel has it.
        if (!components.empty()) components.pop_back();
        continue;
      }
      components.push_back(name);
    }
  };
  // The base goes first so that ".." in the path can climb out of it: "/a/b" with "../c" gives
  // "/a/c".
  if (path.front() != '/') take(base);
  take(path);
  std::string normal;
  for (auto name : components) {
    normal += '/';
    normal += name;
  }
  return normal.empty() ? std::string("/") : normal;
}

}  // namespace mirvanesync
