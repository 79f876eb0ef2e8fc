#include "DaemonClient.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "OutputLines.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSEncodedValue.h"
#include "platform/Foundation/NSPredicate.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanectl {

using mirvanetools::DaemonSession;
using platform::NSDistantObject;
using platform::NSException;
using platform::Value;

namespace {

std::shared_ptr<NSDistantObject> connectToDaemon() {
  try {
    return DaemonSession::connect();
  } catch (const NSException& e) {
    std::fprintf(stderr, "mirvanectl: %s\n", e.what());
    if (DaemonSession::saysPeerRefused(e))
      std::fprintf(stderr, "mirvanectl: %s\n", DaemonSession::peerRefusedHint(geteuid()).c_str());
    return nullptr;
  }
}

Value errorLine(const std::string& reason) { return Value{{"error", reason}}; }

// A session line is a JSON array: a selector, then plain arguments.
std::optional<std::string> parseCall(const std::string& line, std::string& selector, std::vector<Value>& arguments) {
  Value parsed = Value::parse(line, nullptr, false);
  if (parsed.is_discarded()) return "the line is not valid JSON";
  if (!parsed.is_array() || parsed.empty() || !parsed[0].is_string())
    return "the line must be a JSON array that starts with a selector string";
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    const Value& argument = parsed[i];
    if (!(argument.is_string() || argument.is_number() || argument.is_boolean() || argument.is_null()))
      return "arguments must be strings, numbers, booleans or null";
  }
  selector = parsed[0].get<std::string>();
  arguments.assign(std::make_move_iterator(parsed.begin() + 1), std::make_move_iterator(parsed.end()));
  return std::nullopt;
}

// Set by SIGINT and SIGTERM. The handlers restart what they interrupt, so a pull
// under way is answered (within the daemon's 3 s) and the flag is looked at between
// calls: the registration is always undone over a connection in a known state, and
// a pull costs no system call of its own for the check.
volatile sig_atomic_t stopSignal = 0;

void noteStop(int signal) { stopSignal = signal; }

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stopSignal != 0; }

// Waits `pause`, or less when a stop is requested meanwhile; true when it was.
bool pauseUnlessStopped(std::chrono::milliseconds pause) {
  // The signals are held while the flag is looked at, so that one that comes just
  // after the look ends the wait rather than being missed by it.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, &previous);
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopRequested()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    siginfo_t info;
    int taken = sigtimedwait(&stopSignals, &info, &wait);
    if (taken > 0) stopSignal = taken;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return stopRequested();
}

}  // namespace

int runSession() {
  auto daemon = connectToDaemon();
  if (!daemon) return 2;
  OutputLines output;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string selector;
    std::vector<Value> arguments;
    if (auto problem = parseCall(line, selector, arguments)) {
      output.add(errorLine(*problem));
    } else {
      try {
        output.add(daemon->call(selector, std::move(arguments)));
      } catch (const NSException& e) {
        output.add(errorLine(e.reason()));
      }
    }
    if (!output.flush()) return 1;
  }
  // Closing is all: the client's registration, if any, is left for the daemon to judge.
  daemon->connectionForProxy()->invalidate();
  return 0;
}

namespace {

// The filter the daemon holds for these folders once every one is in place: the
// same test of "path" and "destPath" on each folder, exact or below it.
std::shared_ptr<const platform::NSPredicate> ownFilterOf(const WatchOptions& options) {
  std::vector<std::shared_ptr<const platform::NSPredicate>> terms;
  for (const auto& folder : options.folders) {
    auto test = options.exact ? platform::NSPredicate::Test::equals : platform::NSPredicate::Test::beginsWith;
    terms.push_back(platform::NSPredicate::comparison(platform::NSPredicate::Key::path, test, folder));
    terms.push_back(platform::NSPredicate::comparison(platform::NSPredicate::Key::destPath, test, folder));
  }
  return platform::NSPredicate::orPredicateWithSubpredicates(terms);
}

// Adds the records of one answer to `output`, straight from its bytes when it is a
// list of records (else built as a value first), `printed` counting them up to
// `count` (0: no end). True once `count` is reached.
bool printAnswer(OutputLines& output, std::span<const std::uint8_t> answer, std::size_t count, std::size_t& printed,
                 const RecordFilter* recordFilter) {
  if (auto added = output.addEncodedRecords(answer, count == 0 ? 0 : count - printed, recordFilter)) {
    printed += *added;
    return count != 0 && printed >= count;
  }
  Value batch;
  std::string problem;
  if (!platform::decodeValue(answer.data(), answer.size(), batch, problem)) throw NSException(problem);
  if (!batch.is_array()) return false;
  for (const auto& record : batch) {
    if (!output.addRecord(record, recordFilter)) continue;
    if (count != 0 && ++printed >= count) return true;
  }
  return false;
}

}  // namespace

int runWatch(const WatchOptions& options) {
  catchStopSignals();

  auto daemon = connectToDaemon();
  if (!daemon) return 2;
  const std::string& name = options.name;
  // Absolute paths, as the command line checked.
  const std::vector<std::string>& folders = options.folders;

  OutputLines output(options.human ? RecordFormat::human : RecordFormat::json);
  std::size_t printed = 0;
  int status = 0;
  // The daemon's filter grows to what was asked in a few calls, and a registration
  // without a folder would receive every record until the first folder came. So the
  // registration names the first folder (recursive: the only kind a registration
  // makes), and --exact then narrows it. What reached the queue in between, or in a
  // fan-out that began before a change, may lie below an exact folder: for --exact
  // every record is tested here too, with the same filter. So it is for a first folder
  // whose path holds "::", which a registration cannot carry.
  const auto ownFilter = ownFilterOf(options);
  const RecordFilter filter = [&](std::optional<std::string_view> path, std::optional<std::string_view> destPath) {
    platform::FoldedKeys keys;
    if (path) keys.path = platform::foldForComparison(*path);
    if (destPath) keys.destPath = platform::foldForComparison(*destPath);
    return ownFilter->evaluateWithObject(keys);
  };
  const bool folderInDescriptor = DaemonSession::descriptorCarries(folders);
  const RecordFilter* recordFilter = options.exact || !folderInDescriptor ? &filter : nullptr;
  DaemonSession session(daemon, name);
  // The registration and the folders after the first; false when the daemon says no.
  auto registerWithFolders = [&] {
    if (session.registerWithFolders(folders, options.exact)) return true;
    std::fprintf(stderr, "mirvanectl: the daemon refused to register %s\n", session.descriptor(folders).c_str());
    return false;
  };
  try {
    if (!registerWithFolders()) return 1;
    std::chrono::milliseconds registrationPause = kFirstRegistrationPause;
    bool done = false;
    while (!done && !stopRequested()) {
      // A plain blocking call: the answer is printed straight from its bytes where
      // they were received; only an answer of another shape than a list of records
      // is built as a value first.
      std::span<const std::uint8_t> answer;
      bool nothing = false, forgotten = false;
      try {
        answer = session.pullInPlace(nothing, forgotten);
      } catch (const NSException& e) {
        // The daemon dropped records of ours while we did not pull: say so and go
        // on with what comes next, as the queue has started afresh.
        if (!DaemonSession::saysRecordsDropped(e)) throw;
        output.flush();
        std::fprintf(stderr, "mirvanectl: %s\n", e.what());
        continue;
      }
      if (forgotten) {
        // The daemon no longer knows this client: what changed meanwhile is lost to
        // it, so it says so, and registers again after a pause.
        output.flush();
        std::fprintf(stderr, "mirvanectl: the daemon does not know %s any more; registering again in %lld ms\n",
                     name.c_str(), static_cast<long long>(registrationPause.count()));
        if (pauseUnlessStopped(registrationPause)) break;
        registrationPause = std::min(registrationPause * 2, kLongestRegistrationPause);
        if (!registerWithFolders()) return 1;
        continue;
      }
      registrationPause = kFirstRegistrationPause;
      if (nothing) continue;  // nothing arrived
      done = printAnswer(output, answer, options.count, printed, recordFilter);
      if (!output.flush()) {
        status = 1;
        break;
      }
    }
    session.unregister();
  } catch (const NSException& e) {
    output.flush();
    std::fprintf(stderr, "mirvanectl: %s\n", e.what());
    return 2;
  }
  return status;
}

}  // namespace mirvanectl
