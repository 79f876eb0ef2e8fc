#pragma once
// A tool's session with the event daemon: its registration, a pull, the reading of
// what a pull raised, and its unregistration. mirvanectl's watch and mirvane-sync's
// feed both talk to the daemon through one; each keeps its own loop around it, as
// they wait, print and recover differently.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSObject.h"

namespace mirvanetools {

inline constexpr const char* kDaemonServiceName = "com.quorvel.mirvane.daemon";
// launchd keeps the daemon running while this file exists.
inline constexpr const char* kDaemonLaunchMarker = "/tmp/mirvane-daemon.launch";

// A pull answers nothing at once for a name the daemon does not know (its client
// was unregistered: by its grace timer, by a daemon that lost its registry), and
// otherwise waits 3 s for records before it answers nothing. Only an empty answer
// sooner than this is taken for the first: an idle pull is not a forgotten client.
inline constexpr std::chrono::milliseconds kForgottenClientAnswer{1000};

// The daemon's settings file, below MIRVANE_ROOT: its allow-uid lines name the users
// (besides root) whose peers it accepts.
inline constexpr const char* kDaemonSettingsFile = "/etc/mirvane/mirvaned.conf";

// One event record of a pull's answer: its action number and its texts, as views
// into the answer's bytes (valid while they are).
struct PulledRecord {
  std::int64_t action = 0;
  std::optional<std::string_view> path, destPath;
};

// Reads a pull's encoded answer (MessagePack: a list of dictionaries with an integer
// "action" and string "path" and "destPath", each key at most once) in place, one
// record at a time, without building a value. Both clients read their answers so:
// tens of thousands of records make no tree of values on the way.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> answer);

  // How many records the list says it holds (0 when it is no list).
  std::size_t size() const { return size_; }
  // The next record; false at the end of the list, and when the bytes are not a list
  // of records (problem() then says which record and why; nothing more is read).
  bool next(PulledRecord& record);
  // "" while the bytes read so far are a list of records.
  const std::string& problem() const { return problem_; }

 private:
  bool fail(const std::string& why);
  bool number(int bytes, std::size_t& out);
  bool text(std::string_view& out);
  bool integer(std::int64_t& out);

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  std::size_t read_ = 0;
  std::string problem_;
};

class DaemonSession {
 public:
  DaemonSession(std::shared_ptr<platform::NSDistantObject> daemon, std::string name);

  // The daemon's proxy by its service name; raises when it cannot be reached.
  static std::shared_ptr<platform::NSDistantObject> connect();

  // Whether a registration can name this first folder: a descriptor carries one
  // folder after "::", and none with "::" in it.
  static bool descriptorCarries(const std::vector<std::string>& folders);
  // The name, with the first folder when the descriptor can carry it.
  std::string descriptor(const std::vector<std::string>& folders) const;

  // Registers with the first folder in the descriptor (recursive: the only kind a
  // registration makes), then adds the others. `exact` adds every folder, the first
  // too, as not recursive, which narrows what the registration began with. false
  // when the daemon refused the registration; raises when a call fails.
  bool registerWithFolders(const std::vector<std::string>& folders, bool exact = false);

  // One pull, its answer's bytes (for a RecordReader). `nothing`: the daemon answered
  // nothing at all; `forgotten`: it did so at once, so it no longer knows this
  // client. The call turns the thread's run loop, so it keeps the connection's reply
  // timeout and ends when another thread invalidates the connection.
  std::vector<std::uint8_t> pullEncoded(bool& nothing, bool& forgotten);
  // The same pull in plain blocking calls (NSDistantObject::callInPlace), for a loop
  // that does nothing but pull: the answer's bytes, valid until the next call.
  std::span<const std::uint8_t> pullInPlace(bool& nothing, bool& forgotten);

  // Adds to and removes from the daemon's filter for this client, which watches
  // `watched` (recursive), the folders that make it watch `wanted` instead; `watched`
  // becomes `wanted`. Raises when a call fails.
  void followFolders(std::vector<std::string>& watched, const std::vector<std::string>& wanted);

  // The failure a pull raises when the daemon had to drop records for this client.
  static bool saysRecordsDropped(const platform::NSException& e);
  // The failures the daemon raises for a queue that is not (or no longer) this client's.
  static bool saysForgotten(const platform::NSException& e);
  // The failure of connect() when the daemon's peer check turned this process away,
  // and what would admit it: a line for a person, naming the setting.
  static bool saysPeerRefused(const platform::NSException& e);
  // The command that admits the user `uid`: joining a group that an allow-group line
  // of the settings file names, else adding an allow-uid line (and a restart).
  static std::string peerRefusedHint(uid_t uid);
  // The groups the allow-group lines of a settings file's text name (at most 16, and
  // only names a command line can carry as they stand).
  static std::vector<std::string> admittingGroups(const std::string& settingsText);

  void unregister();

  const std::shared_ptr<platform::NSDistantObject>& daemon() const { return daemon_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<platform::NSDistantObject> daemon_;
  std::string name_;
};

}  // namespace mirvanetools
