/*
 * Gathers everything known about the daemon in one dictionary, the report, and prints it as a JSON
 * line or as text for a person. A failed connection, a refusal or a missing status become keys of
 * the report instead of errors that end the command. The exit status is read from the same
 * "daemon" and "admitted" keys that the text is built on.
 */
#include "Status.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "OutputLines.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/posix/SystemPaths.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanectl {

using mirvanetools::DaemonSession;
using platform::NSException;
using platform::Value;

namespace {

// What the daemon says of itself, or why it says nothing.
Value askDaemon() {
  Value report{{"service", mirvanetools::kDaemonServiceName}, {"uid", static_cast<int64_t>(geteuid())}};
  std::shared_ptr<platform::NSDistantObject> daemon;
  try {
    daemon = DaemonSession::connect();
  } catch (const NSException& e) {
    // A refusal still proves that a daemon is there, so it counts as running. "admit" is set in
    // this case alone, and forPerson reads it only then.
    const bool refused = DaemonSession::saysPeerRefused(e);
    report["daemon"] = refused ? "running" : "not running";
    report["admitted"] = false;
    report["reason"] = e.reason();
    if (refused) report["admit"] = DaemonSession::peerRefusedHint(geteuid());
    return report;
  }
  // Set before the status call, so that they stand even when that call fails.
  report["daemon"] = "running";
  report["admitted"] = true;
  try {
    Value status = daemon->call("status", {});
    if (!status.is_object()) throw NSException("its answer is not a dictionary");
    // The daemon's keys join the report and replace those of the same name.
    for (auto& [key, value] : status.items()) report[key] = std::move(value);
  } catch (const NSException& e) {
    // A daemon that answers no status (an older one) still runs and admits us.
    report["reason"] = "it does not tell its status: " + e.reason();
  }
  // Reached whether or not the status call worked; the early return above has no connection to
  // end.
  daemon->connectionForProxy()->invalidate();
  return report;
}

// Strings come without quotes, anything else as JSON: the number 42 gives 42.
std::string text(const Value& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A name or path from the daemon, safe on a terminal.
std::string shown(const Value& value) {
  std::string out;
  appendForTerminal(out, text(value));
  return out;
}

// Stops as soon as the report has no more to tell: after the reason when no daemon runs, after the
// hint on a refusal, and after the reason when the status call failed. The order of these tests
// matters, since later parts read keys that the earlier cases lack.
std::string forPerson(const Value& report) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  const std::string service = text(report["service"]);
  if (report["daemon"] != "running") {
    line("Daemon: not running (" + shown(report["reason"]) + ")");
    line("  The sync application starts it when it needs it (the launch marker " +
         platform::systemPath(mirvanetools::kDaemonLaunchMarker) + ").");
    return out;
  }
  std::string daemon = "Daemon: running";
  if (report.contains("pid")) daemon += ", pid " + text(report["pid"]);
  if (report.contains("version")) daemon += ", version " + text(report["version"]);
  line(daemon + " (" + service + ")");
  const std::string uid = text(report["uid"]);
  if (!report["admitted"].get<bool>()) {
    line("This user (uid " + uid + "): not admitted by the daemon.");
    line("  To admit it: " + shown(report["admit"]));
    return out;
  }
  line("This user (uid " + uid + "): admitted.");
  if (report.contains("reason")) {
    line("  The daemon " + shown(report["reason"]));
    return out;
  }
  const Value& clients = report["clients"];
  // text() turns the number 0 into "0", hence the comparison with a string.
  line(std::string(uid == "0" ? "Clients" : "Your clients") + ": " + (clients.empty() ? "none" : ""));
  for (const auto& client : clients) {
    line("  " + shown(client["name"]) + " (uid " + text(client["uid"]) + ")" +
         (client["disconnected"].get<bool>() ? ", its connection lost: dropped unless it pulls again" : ""));
    for (const auto& [folder, recursive] : client["folders"].items())
      line("    " + shown(Value(folder)) + (recursive.get<bool>() ? " and below" : ", itself only"));
  }
  const Value& fileSystems = report["fileSystems"];
  if (!fileSystems.is_array()) {
    line("File systems: the event device does not say which it watches.");
    return out;
  }
  line("File systems watched:");
  for (const auto& fileSystem : fileSystems)
    if (fileSystem["watched"].get<bool>())
      line("  " + shown(fileSystem["point"]) + " (" + shown(fileSystem["type"]) + ")");
  // A second pass lists the unwatched ones after all the watched; the heading waits for the first
  // of them, so it does not appear when there are none.
  bool header = false;
  for (const auto& fileSystem : fileSystems) {
    if (fileSystem["watched"].get<bool>()) continue;
    if (!header) line("File systems not watched (changes there are not seen):");
    header = true;
    line("  " + shown(fileSystem["point"]) + " (" + shown(fileSystem["type"]) + "): " + shown(fileSystem["reason"]));
  }
  return out;
}

}  // namespace

int runStatus(bool json) {
  Value report = askDaemon();
  OutputLines output;
  if (json) {
    output.add(report);
    if (!output.flush()) return 1;
  } else {
    std::string out = forPerson(report);
    // stdio may hold the text back, so a closed output can show up only at fflush; both results
    // are checked.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
  }
  // A failed output has already returned 1, whatever the daemon said. A daemon that admits the
  // user but gives no status still counts as 0.
  return report["daemon"] == "running" && report["admitted"].get<bool>() ? 0 : 2;
}

}  // namespace mirvanectl
