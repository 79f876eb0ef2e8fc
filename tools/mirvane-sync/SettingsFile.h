#pragma once
// What comes into the sync application as text from outside: its settings file and
// the paths that callers name. Pure functions, so that they can be fuzzed alone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvanesync {

struct SettingsFileContents {
  std::vector<std::string> folders;  // as written, in order
  std::string mirror;                // the last "mirror =" line's, or empty
};

// "folder = DIR" and "mirror = DIR" lines; blank lines and lines whose first
// non-blank character is "#" are skipped. nullopt, with `problem` naming the line,
// for anything else.
std::optional<SettingsFileContents> parseSettingsFile(std::string_view text, std::string* problem);

// `path` made absolute (against `base`, itself absolute; a relative path is refused
// when `base` is empty) and normalised by its text alone: no ".", no "..", no empty
// or trailing component. Links are not looked at: whoever walks the result must not
// follow them. nullopt, with `reason`, for an empty path or one with a NUL byte.
std::optional<std::string> normalisedPath(std::string_view path, std::string_view base, std::string* reason);

}  // namespace mirvanesync
