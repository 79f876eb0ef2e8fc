/*
 * Speaks to the event daemon through a proxy on behalf of one named client, and decodes the
 * MessagePack answers its pulls give. DaemonSession sends its name with each request, so a client
 * registers first, then pulls or changes its folders, and unregisters at the end. The bytes of a
 * pull go to a RecordReader, which moves one cursor forward through them and stops for good at the
 * first malformed record. The remaining functions sort the daemon's failures by the text of their
 * reason and, for a refused peer, work out from the settings file what to tell the user.
 */
#include "DaemonSession.h"

#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/Foundation/NSEncodedValue.h"
#include "platform/posix/SystemPaths.h"

namespace mirvanetools {

using platform::NSException;
using platform::Value;

namespace {

// MessagePack's nil: a whole answer of this one byte means nothing came, whereas an empty list
// would be 0x90.
constexpr std::uint8_t kEncodedNull = 0xc0;
// In the failure a pull raises when the daemon had to drop records for this client.
constexpr const char* kRecordsDroppedText = "event records were dropped";
// What the daemon raises for a queue that is not (or no longer) this client's.
// What connect() raises when the service's peer check says no.
constexpr const char* kPeerRefusedText = "refused this connection";
// Each is looked for anywhere in the exception's reason, case included, and one match is enough.
constexpr const char* kForgottenTexts[] = {"not your client", "unknown client", "no client", "not registered"};

bool answeredAtOnce(std::chrono::steady_clock::time_point asked) {
  return std::chrono::steady_clock::now() - asked < kForgottenClientAnswer;
}

}  // namespace

RecordReader::RecordReader(std::span<const std::uint8_t> answer) : bytes_(answer) {
  if (bytes_.empty()) {
    fail("the answer is empty");
    return;
  }
  const std::uint8_t tag = bytes_[at_++];
  // The short form keeps the count in the tag's low four bits, so 0x93 announces 3 records; 0xdc
  // and 0xdd put it in the next 2 or 4 bytes.
  if ((tag & 0xf0) == 0x90)
    size_ = tag & 0x0f;
  else if (tag != 0xdc && tag != 0xdd)
    fail(fmt::format("the answer is not a list of records (it begins with 0x{:02x})", tag));
  else if (!number(tag == 0xdc ? 2 : 4, size_))
    fail("the answer ends inside the length of its list");
}

bool RecordReader::fail(const std::string& why) {
  // The first problem is kept. Setting size_ to read_ ends every later next(), and size() then
  // gives the number of records that were read whole.
  if (problem_.empty()) problem_ = why;
  size_ = read_;  // nothing more is read
  return false;
}

bool RecordReader::next(PulledRecord& record) {
  if (!problem_.empty() || read_ >= size_) return false;
  const std::size_t index = read_ + 1;
  // The message is formatted before fail() lowers size_, so it still names the count the list
  // announced.
  auto bad = [&](const char* why) { return fail(fmt::format("record {} of {} {}", index, size_, why)); };
  // The announced count is only a claim: a list that promises more records than its bytes hold
  // ends here.
  if (at_ >= bytes_.size()) return bad("is missing: the answer ends before it");
  const std::uint8_t tag = bytes_[at_++];
  std::size_t keys = 0;
  if ((tag & 0xf0) == 0x80)
    keys = tag & 0x0f;
  else if (!(tag == 0xde && number(2, keys)) && !(tag == 0xdf && number(4, keys)))
    return fail(fmt::format("record {} of {} is not a dictionary (it begins with 0x{:02x})", index, size_, tag));
  std::optional<std::int64_t> action;
  std::optional<std::string_view> path, destPath;
  // Each key is accepted once, so a fourth key always fails, however large a count the dictionary
  // announces. A repeated key falls through to the last branch, because its optional is already
  // set.
  for (std::size_t i = 0; i < keys; ++i) {
    std::string_view key, value;
    if (!text(key)) return bad("has a key that is not a string, or ends inside one");
    if (key == "action" && !action) {
      std::int64_t number = 0;
      if (!integer(number)) return bad("has an action that is not an integer");
      action = number;
    } else if ((key == "path" && !path) || (key == "destPath" && !destPath)) {
      if (!text(value)) return bad("has a path that is not a string, or ends inside one");
      (key == "path" ? path : destPath) = value;
    } else {
      return bad("has a key other than one action, path and destPath each");
    }
  }
  if (!action) return bad("has no action");
  // Written only once the whole dictionary has been read, so a failed call leaves the caller's
  // record as it was.
  record = PulledRecord{*action, path, destPath};
  ++read_;
  return true;
}

bool RecordReader::number(int bytes, std::size_t& out) {
  // at_ never passes the end, so the subtraction cannot wrap.
  if (static_cast<std::size_t>(bytes) > bytes_.size() - at_) return false;
  out = 0;
  // Big-endian, as MessagePack stores numbers: the bytes 01 02 give 1 << 8 | 2 = 258.
  for (int i = 0; i < bytes; ++i) out = out << 8 | bytes_[at_++];
  return true;
}

bool RecordReader::text(std::string_view& out) {
  if (at_ >= bytes_.size()) return false;
  const std::uint8_t tag = bytes_[at_++];
  std::size_t length = 0;
  // A short string has its length in the low five bits: 0xa4 is followed by 4 bytes, as for
  // "path".
  if ((tag & 0xe0) == 0xa0)
    length = tag & 0x1f;
  else if (!(tag == 0xd9 && number(1, length)) && !(tag == 0xda && number(2, length)) &&
           !(tag == 0xdb && number(4, length)))
    return false;
  // Compared with what is left rather than by adding to at_, so a huge length cannot overflow the
  // check.
  if (length > bytes_.size() - at_) return false;
  out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), length);
  at_ += length;
  return true;
}

bool RecordReader::integer(std::int64_t& out) {
  if (at_ >= bytes_.size()) return false;
  const std::uint8_t tag = bytes_[at_++];
  std::size_t raw = 0;
  if (tag <= 0x7f || tag >= 0xe0) {
    // The tag is itself the value: 0x7f is 127 and 0xff is -1.
    out = static_cast<std::int8_t>(tag);  // NOLINT(bugprone-signed-char-misuse): fixints are signed bytes
    return true;
  }
  if (tag >= 0xcc && tag <= 0xcf) {  // unsigned, 1 to 8 bytes
    // The tag gives the width, so 0xce reads 1 << 2 = 4 bytes. A value above INT64_MAX is refused,
    // as it would turn negative in the signed result.
    if (!number(1 << (tag - 0xcc), raw) || raw > static_cast<std::size_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(raw);
    return true;
  }
  if (tag >= 0xd0 && tag <= 0xd3) {  // signed, 1 to 8 bytes
    const int bytes = 1 << (tag - 0xd0);
    if (!number(bytes, raw)) return false;
    // For d1 ff fe, raw is 65534 and unused is 48: shifting up and back down copies the sign bit
    // and gives -2.
    const int unused = 64 - 8 * bytes;  // sign-extend from the value's width
    out = unused == 0 ? static_cast<std::int64_t>(raw)
                      : static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) << unused) >> unused;
    return true;
  }
  return false;
}

DaemonSession::DaemonSession(std::shared_ptr<platform::NSDistantObject> daemon, std::string name)
    : daemon_(std::move(daemon)), name_(std::move(name)) {}

std::shared_ptr<platform::NSDistantObject> DaemonSession::connect() {
  return platform::NSConnection::rootProxyForConnectionWithRegisteredName(kDaemonServiceName);
}

bool DaemonSession::descriptorCarries(const std::vector<std::string>& folders) {
  // The empty test comes first because front() needs an element.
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
  // Anything but a boolean true, null included, counts as a refusal, and no folder is then sent.
  if (!registered.is_boolean() || !registered.get<bool>()) return false;
  // Starts at 1 only when the descriptor already named the first folder recursively. With "/a::b"
  // first, the descriptor is the bare name, so that folder has to be added here.
  for (std::size_t i = exact || !descriptorCarries(folders) ? 0 : 1; i < folders.size(); ++i)
    daemon_->call("updatePredicateWithPath:forEventQueue:recursive:", {folders[i], name_, exact ? "False" : "True"});
  return true;
}

std::vector<std::uint8_t> DaemonSession::pullEncoded(bool& nothing, bool& forgotten) {
  const auto asked = std::chrono::steady_clock::now();
  // The clock is read before the call, so the measured time covers the daemon's whole wait.
  std::vector<std::uint8_t> answer = daemon_->callForEncodedAnswer("getEventsList:", {name_});
  nothing = answer.size() == 1 && answer[0] == kEncodedNull;
  forgotten = nothing && answeredAtOnce(asked);
  return answer;
}

std::span<const std::uint8_t> DaemonSession::pullInPlace(bool& nothing, bool& forgotten) {
  const auto asked = std::chrono::steady_clock::now();
  // Judged as in pullEncoded(), but the result is a view: a RecordReader over it, and the texts of
  // its records, must be finished with before the next call.
  std::span<const std::uint8_t> answer = daemon_->callInPlace("getEventsList:", {name_});
  nothing = answer.size() == 1 && answer[0] == kEncodedNull;
  forgotten = nothing && answeredAtOnce(asked);
  return answer;
}

void DaemonSession::followFolders(std::vector<std::string>& watched, const std::vector<std::string>& wanted) {
  // Additions go before removals, so the filter widens before it narrows. From {A, B} to {B, C}, C
  // is added, then A is removed, and B is not touched.
  for (const auto& folder : wanted)
    if (std::find(watched.begin(), watched.end(), folder) == watched.end())
      daemon_->call("updatePredicateWithPath:forEventQueue:recursive:", {folder, name_, "True"});
  for (const auto& folder : watched)
    if (std::find(wanted.begin(), wanted.end(), folder) == wanted.end())
      daemon_->call("removePredicatePath:forEventQueue:", {folder, name_});
  // Assigned last: if a call raises, watched keeps the old list and a repeat sends the whole
  // difference again.
  watched = wanted;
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
    // Without a '#', find() gives npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trimmed = [](std::string text) {
      // The carriage return is included so that lines ending in CRLF give the same names.
      const char* spaces = " \t\r";
      std::size_t first = text.find_first_not_of(spaces);
      if (first == std::string::npos) return std::string();
      return text.substr(first, text.find_last_not_of(spaces) - first + 1);
    };
    if (trimmed(line.substr(0, equals)) != "allow-group") continue;
    std::string group = trimmed(line.substr(equals + 1));
    // The name ends up in a command shown to the user. One with a blank or a listed shell
    // character inside is dropped whole, not shortened.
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
    // Cut to what was really read. An unopened file leaves the text empty, which gives no groups
    // and so the allow-uid advice.
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::vector<std::string> groups = admittingGroups(text);
  // getpwuid_r puts the strings of entry in this buffer, so it must live until pw_name has been
  // copied.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* user = nullptr;
  getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user);
  const std::string name = user != nullptr ? user->pw_name : std::to_string(uid);
  // Joining a group takes a user name, so a uid without a passwd entry gets the allow-uid line,
  // which needs only the number.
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
