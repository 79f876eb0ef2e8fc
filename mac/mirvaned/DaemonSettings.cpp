#include "DaemonSettings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "EventsQueue.h"
#include "platform/Foundation/NSLog.h"
#include "platform/posix/SystemPaths.h"

namespace {

std::string_view trim(std::string_view text) {
  const char* spaces = " \t\r";
  size_t first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

}  // namespace

PeerIdentityRules PeerIdentityRules::rootOnly() {
  PeerIdentityRules rules;
  rules.uids.insert(0);
  return rules;
}

bool PeerIdentityRules::accepts(const platform::PeerCredentials& peer) const {
  if (uids.count(peer.uid) != 0) return true;
  return !peer.executable.empty() && executables.count(peer.executable) != 0;
}

std::optional<PeerIdentityRules> parsePeerIdentityRules(const std::string& text, std::string* error) {
  PeerIdentityRules rules;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string_view line(raw);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("expected \"key = value\"");
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key == "allow-uid") {
      unsigned long long uid = 0;
      auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (status != std::errc() || end != value.data() + value.size() || value.empty() || uid > UINT32_MAX - 1)
        return fail("allow-uid needs a user id, not \"" + std::string(value) + "\"");
      rules.uids.insert(static_cast<uid_t>(uid));
    } else if (key == "allow-executable") {
      if (value.empty() || value.front() != '/')
        return fail("allow-executable needs an absolute path, not \"" + std::string(value) + "\"");
      rules.executables.insert(std::string(value));
    } else if (key == kMaxQueuedBytesKey) {
      // Read by parseMaxQueuedBytes.
    } else {
      return fail("unknown key \"" + std::string(key) + "\"");
    }
  }
  return rules;
}

PeerIdentityRules loadPeerIdentityRules() {
  const std::string path = platform::systemPath(kDaemonSettingsPath);
  std::ifstream in(path);
  if (!in) {
    if (errno != ENOENT)
      NSLog("Cannot read settings file {}: {}; only peers running as root are accepted", path, std::strerror(errno));
    return PeerIdentityRules::rootOnly();
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto rules = parsePeerIdentityRules(text.str(), &error);
  if (!rules) {
    NSLog("Cannot parse settings file {}: {}; only peers running as root are accepted", path, error);
    return PeerIdentityRules::rootOnly();
  }
  return *rules;
}

std::optional<size_t> parseMaxQueuedBytes(const std::string& text, size_t fallback, std::string* error) {
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  size_t bytes = fallback;
  while (std::getline(lines, raw)) {
    ++number;
    std::string_view line(raw);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != kMaxQueuedBytesKey) continue;
    std::string_view value = trim(line.substr(equals + 1));
    unsigned long long amount = 0;
    auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), amount);
    std::string_view unit(end, static_cast<size_t>(value.data() + value.size() - end));
    int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    if (status != std::errc() || value.empty() || shift < 0 || amount == 0 || amount > (SIZE_MAX >> shift)) {
      if (error != nullptr)
        *error = "line " + std::to_string(number) + ": " + kMaxQueuedBytesKey + " needs a positive size, not \"" +
                 std::string(value) + "\"";
      return std::nullopt;
    }
    bytes = static_cast<size_t>(amount) << shift;
  }
  return bytes;
}

size_t loadMaxQueuedBytes() {
  const size_t fallback = EventsQueue::kDefaultCapBytes;
  const std::string path = platform::systemPath(kDaemonSettingsPath);
  std::ifstream in(path);
  if (!in) return fallback;  // loadPeerIdentityRules tells of a file it cannot read
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto bytes = parseMaxQueuedBytes(text.str(), fallback, &error);
  if (!bytes) {
    NSLog("Cannot parse settings file {}: {}; each client's queue holds up to {} bytes", path, error, fallback);
    return fallback;
  }
  return *bytes;
}
