/*
 * Turns the text of the settings file into peer rules, replaceable bundles and queue bounds, and
 * applies the peer rules to a connecting process. The loaders read the file and pass its text to
 * the parsers, which open no file and report the first line they cannot take; the loader then logs
 * that line and falls back to defaults. The cap of a single queue has a parser and loader of its
 * own, so a bad line in one reading does not spoil the other. Group membership is looked up at the
 * check, not when the file is loaded.
 */
#include "DaemonSettings.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "EventsQueue.h"
#include "platform/Foundation/NSLog.h"
#include "platform/posix/SystemPaths.h"

namespace {

// The result is a view into the caller's text and lives only as long as that text. A carriage
// return counts as a space, so a file with CRLF line ends parses the same.
std::string_view trim(std::string_view text) {
  const char* spaces = " \t\r";
  size_t first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

// The size test keeps a lone "/" and also keeps back() from being called on an empty path.
std::string withoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An absolute path that names its entry one way only: every component a plain name.
bool isPlainAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  size_t start = 1;
  // start may equal the size: for "/a/" the last round sees the empty text after the final slash
  // and refuses the path. With < that component would go unseen.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // System calls take C strings, so a NUL byte would make them see a shorter path than the one
  // listed.
  return path.find('\0') == std::string_view::npos;
}

// A positive decimal number, with a K, M or G suffix for 1024-based units when
// `withUnits`.
std::optional<size_t> parseSize(std::string_view value, bool withUnits) {
  // Whatever follows the digits is the unit. "512M" gives 512 and "M", so a shift of 20 and
  // 536870912 bytes; "512m", "512MB", or a suffix where units are not taken gives the shift -1,
  // which means refusal.
  unsigned long long amount = 0;
  auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), amount);
  std::string_view unit(end, static_cast<size_t>(value.data() + value.size() - end));
  int shift = unit.empty() ? 0 : !withUnits ? -1 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
  // The order matters: a negative shift is refused before SIZE_MAX is shifted by it, which would
  // be undefined. The last test refuses an amount whose high bits the shift would push out, so a
  // huge size cannot wrap round to a small one.
  if (status != std::errc() || value.empty() || shift < 0 || amount == 0 || amount > (SIZE_MAX >> shift))
    return std::nullopt;
  return static_cast<size_t>(amount) << shift;
}

}  // namespace

// Empty sets are enough, as accepts() lets uid 0 through before it looks at them.
PeerIdentityRules PeerIdentityRules::rootOnly() { return PeerIdentityRules{}; }

bool userInGroup(uid_t uid, const std::string& group) {
  // The records are read into buffers of their own (the _r forms): the service
  // thread is not the only one in the process that may look users up.
  std::vector<char> buffer(16384);
  struct passwd user {};
  struct passwd* foundUser = nullptr;
  // ERANGE means the record did not fit. The buffer doubles from 16 KiB up to 1 MiB; if that is
  // still too small, foundUser stays null and the user counts as no member. The group lookup below
  // works the same way.
  while (getpwuid_r(uid, &user, buffer.data(), buffer.size(), &foundUser) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (foundUser == nullptr) return false;
  const std::string name = user.pw_name;
  const gid_t primary = user.pw_gid;

  std::vector<char> groupBuffer(16384);
  struct group entry {};
  struct group* foundGroup = nullptr;
  while (getgrnam_r(group.c_str(), &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) == ERANGE &&
         groupBuffer.size() < (1u << 20))
    groupBuffer.resize(groupBuffer.size() * 2);
  if (foundGroup == nullptr) return false;
  const gid_t wanted = entry.gr_gid;
  // getgrouplist need not be asked when the primary group already matches.
  if (primary == wanted) return true;

  // The groups of the user as the group database lists them now, not as the peer's
  // process holds them: one added with adduser is a member from the next connection on.
  std::vector<gid_t> groups(64);
  for (;;) {
    // count goes in as the room available and, when that is too small, comes back as the number of
    // groups, which sizes the next try.
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // A failure that asks for no more room would repeat for ever, so it ends the loop; the upper
    // limit bounds the memory. Both answer "not a member".
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

bool PeerIdentityRules::admitsUser(uid_t uid) const {
  // A user listed by id is admitted without reading the user and group databases.
  if (uids.count(uid) != 0) return true;
  return std::any_of(groups.begin(), groups.end(), [uid](const std::string& group) { return userInGroup(uid, group); });
}

bool PeerIdentityRules::accepts(const platform::PeerCredentials& peer) const {
  if (peer.uid == 0) return true;
  if (!admitsUser(peer.uid)) return false;
  // No allow-executable line means no narrowing. Once there is one, a peer whose program could not
  // be determined is refused, since an empty path proves no match.
  return executables.empty() || (!peer.executable.empty() && executables.count(peer.executable) != 0);
}

// Meant for a peer that accepts() has just refused: it works out only which of the two rules
// failed, and returns the text for the caller to log.
std::optional<std::string> PeerRefusalLog::lineFor(const PeerIdentityRules& rules,
                                                   const platform::PeerCredentials& peer) {
  if (logged_.count(peer.uid) != 0) return std::nullopt;
  // With 256 users remembered, the 257th gets the closing notice and later new ones get nothing.
  // The set stops growing, so users starting many processes or many users connecting cannot fill
  // the memory.
  if (logged_.size() >= kMaxLogged) {
    if (fullSaid_) return std::nullopt;
    fullSaid_ = true;
    return fmt::format("Refused peers of {} users are logged; refusals of further users are not", kMaxLogged);
  }
  logged_.insert(peer.uid);
  const std::string settings = platform::systemPath(kDaemonSettingsPath);
  const std::string program = platform::quotedForLog(peer.executable.empty() ? "?" : peer.executable);
  // A user who is admitted here can only have failed on the program, which the second message
  // reports.
  if (!rules.admitsUser(peer.uid)) {
    std::string groups;
    for (const auto& group : rules.groups) groups += (groups.empty() ? "" : ", ") + group;
    return fmt::format(
        "Refused a peer of uid {} (pid {}, {}): no allow-uid line of {} names it (\"allow-uid = {}\" would admit "
        "it{}{}); further refusals of uid {} are not logged",
        peer.uid, peer.pid, program, settings, peer.uid,
        groups.empty() ? "" : ", or membership of a group it admits: ", groups, peer.uid);
  }
  return fmt::format(
      "Refused a peer of uid {} (pid {}, {}): its program is named by no allow-executable line of {}; further "
      "refusals of uid {} are not logged",
      peer.uid, peer.pid, program, settings, peer.uid);
}

std::optional<std::string> DaemonSettings::replaceableBundle(const std::string& path) const {
  // The parser strips final slashes from the entries too, so both sides compare in the same form.
  // Beyond that the match is exact text: no link is resolved, and "/a//b.app" does not find
  // "/a/b.app".
  auto found = replaceableBundles.find(withoutFinalSlashes(path));
  if (found == replaceableBundles.end()) return std::nullopt;
  return *found;
}

std::optional<DaemonSettings> parseDaemonSettings(const std::string& text, std::string* error) {
  DaemonSettings settings;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string_view line(raw);
    // A "#" starts a comment anywhere in the line, so no value can contain one.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // The first bad line discards all settings read so far, so a half-read file never takes
    // effect. The number counts blank and comment lines too, to match what an editor shows.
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
      // The whole value must be digits, so "501x" and "-1" fail. The top value 4294967295 is left
      // out because it equals (uid_t)-1, which system calls use for "no id".
      if (status != std::errc() || end != value.data() + value.size() || value.empty() || uid > UINT32_MAX - 1)
        return fail("allow-uid needs a user id, not \"" + std::string(value) + "\"");
      // The allow- keys add to sets, so repeats are harmless; for the keys with a single value the
      // last line wins.
      settings.peers.uids.insert(static_cast<uid_t>(uid));
    } else if (key == "allow-group") {
      // A group name as the system's tools accept one.
      const bool plain = !value.empty() && value.size() <= 64 && value.front() != '-' &&
                         std::all_of(value.begin(), value.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
                         });
      if (!plain) return fail("allow-group needs a group name, not \"" + std::string(value) + "\"");
      settings.peers.groups.insert(std::string(value));
    } else if (key == "allow-executable") {
      if (value.empty() || value.front() != '/')
        return fail("allow-executable needs an absolute path, not \"" + std::string(value) + "\"");
      settings.peers.executables.insert(std::string(value));
    } else if (key == "allow-bundle") {
      // Final slashes go first, as the check below would refuse the empty component they leave.
      std::string path = withoutFinalSlashes(std::string(value));
      if (!isPlainAbsolutePath(path))
        return fail("allow-bundle needs an absolute path without \".\", \"..\" or empty components, not \"" +
                    std::string(value) + "\"");
      settings.replaceableBundles.insert(std::move(path));
    } else if (key == "disconnection-grace-seconds") {
      double seconds = 0;
      auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // from_chars also reads "nan" and "inf". Written as !(seconds > 0), the test refuses nan,
      // for which every comparison is false; the upper limit refuses inf.
      if (status != std::errc() || end != value.data() + value.size() || value.empty() || !(seconds > 0) ||
          seconds > kLongestDisconnectionGraceSeconds)
        return fail(
            fmt::format("disconnection-grace-seconds needs a number of seconds above 0 and at most {}, not \"{}\"",
                        kLongestDisconnectionGraceSeconds, value));
      settings.disconnectionGraceSeconds = seconds;
    } else if (key == kMaxQueuedBytesKey) {
      // Read by parseMaxQueuedBytes.
    } else if (key == "max-queues-per-user" || key == "max-queued-bytes-per-user") {
      // Only the byte bound takes a unit: "2K" is a size but no number of queues.
      const bool count = key == "max-queues-per-user";
      std::optional<size_t> amount = parseSize(value, !count);
      if (!amount)
        return fail(std::string(key) + " needs a positive " + (count ? "number" : "size") + ", not \"" +
                    std::string(value) + "\"");
      (count ? settings.maxQueuesPerUser : settings.maxQueuedBytesPerUser) = *amount;
    } else {
      // An unknown key fails the file, so max-queued-bytes needs its empty branch above. A bad
      // value of that key passes here and is reported by its own parser.
      return fail("unknown key \"" + std::string(key) + "\"");
    }
  }
  return settings;
}

DaemonSettings loadDaemonSettings() {
  const std::string path = platform::systemPath(kDaemonSettingsPath);
  std::ifstream in(path);
  if (!in) {
    // A missing file is an ordinary setup and is not logged; other failures to open it are.
    if (errno != ENOENT)
      NSLog("Cannot read settings file {}: {}; only peers running as root are accepted", path, std::strerror(errno));
    return DaemonSettings{};
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto settings = parseDaemonSettings(text.str(), &error);
  if (!settings) {
    NSLog("Cannot parse settings file {}: {}; only peers running as root are accepted", path, error);
    return DaemonSettings{};
  }
  if (!settings->peers.executables.empty() && settings->peers.uids.empty() && settings->peers.groups.empty())
    NSLog(
        "Settings file {}: allow-executable lines only narrow allow-uid lines and allow-group lines; without one, only "
        "peers running as root are accepted",
        path);
  // An unknown group is only warned about: since names are looked up at each check, the line
  // starts to work once the group is created.
  for (const auto& group : settings->peers.groups)
    if (getgrnam(group.c_str()) == nullptr)
      NSLog(
          "Settings file {}: allow-group names {}, which the group database does not know (yet); it admits "
          "nobody until it exists",
          path, group);
  return *settings;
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
    // Lines without "=" or with another key are skipped, even malformed ones, because
    // parseDaemonSettings reports those.
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != kMaxQueuedBytesKey) continue;
    std::string_view value = trim(line.substr(equals + 1));
    std::optional<size_t> amount = parseSize(value, true);
    if (!amount) {
      if (error != nullptr)
        *error = "line " + std::to_string(number) + ": " + kMaxQueuedBytesKey + " needs a positive size, not \"" +
                 std::string(value) + "\"";
      return std::nullopt;
    }
    // Reading goes on after a match, so the last line with the key wins, and a bad value further
    // down still fails the text.
    bytes = *amount;
  }
  return bytes;
}

size_t loadMaxQueuedBytes() {
  const size_t fallback = EventsQueue::kDefaultCapBytes;
  const std::string path = platform::systemPath(kDaemonSettingsPath);
  std::ifstream in(path);
  if (!in) return fallback;  // loadDaemonSettings tells of a file it cannot read
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto bytes = parseMaxQueuedBytes(text.str(), fallback, &error);
  // Only a bad value of this one key leads here; the cap still counts when loadDaemonSettings
  // rejects the same file for another line.
  if (!bytes) {
    NSLog("Cannot parse settings file {}: {}; each client's queue holds up to {} bytes", path, error, fallback);
    return fallback;
  }
  return *bytes;
}
