#include "DaemonSession.h"

#include <pwd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/Foundation/NSEncodedValue.h"
#include "platform/posix/SystemPaths.h"

namespace mirvanetools {

using platform::NSException;
using platform::Value;

namespace {

constexpr std::uint8_t kEncodedNull = 0xc0;
// In the failure a pull raises when the daemon had to drop records for this client.
constexpr const char* kRecordsDroppedText = "event records were dropped";
// What the daemon raises for a queue that is not (or no longer) this client's.
// What connect() raises when the service's peer check says no.
constexpr const char* kPeerRefusedText = "refused this connection";
constexpr const char* kForgottenTexts[] = {"not your client", "unknown client", "no client", "not registered"};

bool answeredAtOnce(std::chrono::steady_clock::time_point asked) {
  return std::chrono::steady_clock::now() - asked < kForgottenClientAnswer;
}

}  // namespace

DaemonSession::DaemonSession(std::shared_ptr<platform::NSDistantObject> daemon, std::string name)
    : daemon_(std::move(daemon)), name_(std::move(name)) {}

std::shared_ptr<platform::NSDistantObject> DaemonSession::connect() {
  return platform::NSConnection::rootProxyForConnectionWithRegisteredName(kDaemonServiceName);
}

bool DaemonSession::descriptorCarries(const std::vector<std::string>& folders) {
  return !folders.empty() && folders.front().find("::") == std::string::npos;
}

std::string DaemonSession::descriptor(const std::vector<std::string>& folders) const {
  return descriptorCarries(folders) ? name_ + "::" + folders.front() : name_;
}

bool DaemonSession::registerWithFolders(const std::vector<std::string>& folders, bool exact) {
  // The daemon's filter grows to what was asked in a few calls, and a registration
  // without a folder would receive every record until the first folder came: so the
  // registration names the first folder.
  Value registered = daemon_->call("registerClient:", {descriptor(folders)});
  if (!registered.is_boolean() || !registered.get<bool>()) return false;
  for (std::size_t i = exact || !descriptorCarries(folders) ? 0 : 1; i < folders.size(); ++i)
    daemon_->call("updatePredicateWithPath:forEventQueue:recursive:", {folders[i], name_, exact ? "False" : "True"});
  return true;
}

Value DaemonSession::pull(bool& forgotten) {
  const auto asked = std::chrono::steady_clock::now();
  Value batch = daemon_->call("getEventsList:", {name_});
  // No list, and at once: the daemon does not know this client (any more).
  forgotten = !batch.is_array() && answeredAtOnce(asked);
  return batch;
}

std::vector<std::uint8_t> DaemonSession::pullEncoded(bool& nothing, bool& forgotten) {
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> answer = daemon_->callForEncodedAnswer("getEventsList:", {name_});
  nothing = answer.size() == 1 && answer[0] == kEncodedNull;
  forgotten = nothing && answeredAtOnce(asked);
  return answer;
}

std::span<const std::uint8_t> DaemonSession::pullInPlace(bool& nothing, bool& forgotten) {
  const auto asked = std::chrono::steady_clock::now();
  std::span<const std::uint8_t> answer = daemon_->callInPlace("getEventsList:", {name_});
  nothing = answer.size() == 1 && answer[0] == kEncodedNull;
  forgotten = nothing && answeredAtOnce(asked);
  return answer;
}

bool DaemonSession::saysRecordsDropped(const NSException& e) {
  return e.reason().find(kRecordsDroppedText) != std::string::npos;
}

bool DaemonSession::saysForgotten(const NSException& e) {
  for (const char* text : kForgottenTexts)
    if (e.reason().find(text) != std::string::npos) return true;
  return false;
}

bool DaemonSession::saysPeerRefused(const NSException& e) {
  return e.reason().find(kPeerRefusedText) != std::string::npos;
}

std::vector<std::string> DaemonSession::admittingGroups(const std::string& settingsText) {
  std::vector<std::string> groups;
  std::istringstream lines(settingsText);
  std::string line;
  while (std::getline(lines, line) && groups.size() < 16) {
    line = line.substr(0, line.find('#'));
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trimmed = [](std::string text) {
      const char* spaces = " \t\r";
      std::size_t first = text.find_first_not_of(spaces);
      if (first == std::string::npos) return std::string();
      return text.substr(first, text.find_last_not_of(spaces) - first + 1);
    };
    if (trimmed(line.substr(0, equals)) != "allow-group") continue;
    std::string group = trimmed(line.substr(equals + 1));
    if (!group.empty() && group.size() <= 64 && group.find_first_of(" \t'\"$`\\;&|<>") == std::string::npos)
      groups.push_back(std::move(group));
  }
  return groups;
}

std::string DaemonSession::peerRefusedHint(uid_t uid) {
  const std::string settings = platform::systemPath(kDaemonSettingsFile);
  // The settings file is for all to read (the package ships it so); what it admits
  // decides which command to give. A file that cannot be read gives the line to add.
  std::string text;
  if (std::ifstream in(settings); in) {
    text.resize(64 * 1024);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::vector<std::string> groups = admittingGroups(text);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* user = nullptr;
  getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user);
  const std::string name = user != nullptr ? user->pw_name : std::to_string(uid);
  if (!groups.empty() && user != nullptr)
    return fmt::format(
        "the daemon admits the members of the group {} (its settings file {}): run \"sudo adduser {} {}\"; the "
        "daemon reads the group at every connection, so no new login and no restart are needed",
        groups.front(), settings, name, groups.front());
  return fmt::format(
      "the daemon accepts root and the users named by allow-uid lines in its settings file {}: add the line "
      "\"allow-uid = {}\" there and restart the daemon (\"sudo systemctl restart {}.service\"); allow-executable "
      "lines, when there are any, must also name the program",
      settings, uid, kDaemonServiceName);
}

void DaemonSession::unregister() { daemon_->call("unregisterClient:", {name_}); }

}  // namespace mirvanetools
