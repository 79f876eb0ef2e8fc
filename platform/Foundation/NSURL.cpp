/*
 * Converts between file paths and percent-encoded file URLs. Paths are made absolute and encoded,
 * while URL strings are decoded, checked and encoded again, so both routes store the same spelling
 * and the defaulted comparison in the class can work on the string alone. path() decodes that
 * stored string on each call.
 */
#include "platform/Foundation/NSURL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr std::string_view kScheme = "file://";

// Characters a path keeps as they are in a URL; everything else is %XX.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte: a space becomes %20, and a literal percent sign becomes %25, so that
// percentDecode() restores the exact path. The unsigned type keeps bytes from 0x80 up within two
// hex digits.
std::string percentEncode(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The result is never empty, which the callers' use of back() relies on.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return "/" + path;
  std::string base = current.string();
  if (path.empty()) return base;
  return base == "/" ? "/" + path : base + "/" + path;
}

}  // namespace

NSURL NSURL::fileURLWithPath(const std::string& path) {
  std::string absolute = absolutePath(path);
  struct stat st {};
  bool directory = absolute.back() == '/' || (stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  return fileURLWithPath(absolute, directory);
}

NSURL NSURL::fileURLWithPath(const std::string& path, bool isDirectory) {
  std::string absolute = absolutePath(path);
  // A slash already there is kept even when isDirectory is false.
  if (isDirectory && absolute.back() != '/') absolute.push_back('/');
  return NSURL(std::string(kScheme) + percentEncode(absolute));
}

std::optional<NSURL> NSURL::URLWithString(const std::string& string) {
  if (string.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  auto path = percentDecode(std::string_view(string).substr(kScheme.size()));
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return NSURL(std::string(kScheme) + percentEncode(*path));
}

std::string NSURL::path() const {
  // Dereferenced unchecked because string_ is only ever built from the scheme and percentEncode()
  // output, which always decodes.
  std::string path = *percentDecode(std::string_view(string_).substr(kScheme.size()));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

NSURL NSURL::fromValue(const Value& value) {
  if (value.is_string())
    if (auto url = URLWithString(value.get<std::string>())) return *url;
  // The replace handler keeps invalid UTF-8 in the value from raising a different exception while
  // the message is built.
  std::string shown = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  throw NSException(fmt::format("{} is not a file URL", shown));
}

}  // namespace platform
