#include "FinderSession.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/FinderSyncHost/ExtensionHostKeeper.h"
#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/FinderSyncHost/HostReceiver.h"
#include "platform/posix/FileDescriptor.h"

namespace mirvanefinder {

using platform::absolutePath;
using platform::ExtensionHostKeeper;
using platform::FileDescriptor;
using platform::FinderSyncExtensionHost;
using platform::folderItems;
using platform::NSException;
using platform::Value;

namespace {

// One whole line per write, so that lines from the host's thread and the main
// thread never mix.
std::mutex outputLock;
// Dumps without indentation, so the newline added here is the line's only one. Linux file names
// may hold bytes that are not UTF-8; the replace handler puts a substitute character in their
// place where dump would otherwise throw. write() may take part of the line, so the loop goes on
// from where it stopped: with 100 bytes of which 60 are taken, the next call sends the last 40.
// Returns false once output fails.
bool writeLine(const Value& value) {
  std::string line = value.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
  std::lock_guard guard(outputLock);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The session's extension, started anew whenever the sync application's service is
// registered anew (the application has started again): the extension registers with
// it only as it starts. The folders opened are opened again in the new one. (A
// session may wait, and reports an extension that ends in its answers; `show` keeps
// its extension with the keeper, as a file manager's host does.)
class LiveHost {
 public:
  LiveHost(const HostSettings& settings, std::unique_ptr<FinderSyncExtensionHost> host)
      : settings_(settings), host_(std::move(host)) {}

  // Runs `use` with the extension's host, which no restart replaces meanwhile.
  template <typename Use>
  auto with(Use use) {
    // Held for the whole of `use`, so `use` must not call with() again: a std::mutex cannot be
    // taken twice by one thread. The same goes for `reopened_`, which runs with this lock held.
    std::lock_guard guard(lock_);
    return use(*host_, opened_);
  }

  void registeredAgain();

 private:
  const HostSettings& settings_;
  std::mutex lock_;
  std::unique_ptr<FinderSyncExtensionHost> host_;  // guarded by lock_
  std::set<std::string> opened_;                   // guarded by lock_
  // Last: it calls registeredAgain() until it has gone.
  platform::ServiceRegistrationWatch watch_{platform::syncApplicationServiceName(), [this] { registeredAgain(); }};
};

std::unique_ptr<FinderSyncExtensionHost> startHost(const HostSettings& settings);

void LiveHost::registeredAgain() {
  std::fprintf(stderr,
               "mirvane-finder: the sync application's service is registered anew; starting the extension again\n");
  auto fresh = startHost(settings_);
  if (!fresh) return;
  std::lock_guard guard(lock_);
  host_ = std::move(fresh);
  for (const auto& folder : opened_) {
    try {
      host_->beginObservingDirectory(folder);
    } catch (const NSException& e) {
      std::fprintf(stderr, "mirvane-finder: %s\n", e.what());
    }
  }
}

// Builds and starts a host, reporting an NSException on standard error and returning null. The
// first start makes the program exit with 2 on null, while a restart just keeps what it has.
std::unique_ptr<FinderSyncExtensionHost> startHost(const HostSettings& settings) {
  FinderSyncExtensionHost::Options options;
  options.bundlePath = absolutePath(settings.bundlePath);
  options.systemVersion = settings.systemVersion;
  options.replyTimeout = settings.replyTimeout;
  try {
    auto host = std::make_unique<FinderSyncExtensionHost>(options);
    host->start();
    return host;
  } catch (const NSException& e) {
    std::fprintf(stderr, "mirvane-finder: %s\n", e.what());
    return nullptr;
  }
}

// Copies the host's state once and builds the lists from that copy, so they agree with each other.
// Whether the extension still runs is asked separately and does not empty them: after its end, the
// last known badges are still reported.
Value stateValue(const FinderSyncExtensionHost& host) {
  auto state = host.state();
  Value images = Value::object();
  for (const auto& [identifier, image] : state.badgeImages)
    images[identifier] = Value{{"label", image.label}, {"image", image.image}};
  Value badges = Value::object();
  for (const auto& [path, identifier] : state.badges) badges[path] = identifier;
  auto ended = host.extensionEnded();
  return Value{{"watched", state.watchedFolders},
               {"badgeImages", std::move(images)},
               {"badges", std::move(badges)},
               {"extension", ended ? Value("ended: " + *ended) : Value("running")}};
}

// One item's badge, looked up where the host keeps it: a copy of the whole state
// for each question made a session that asked about every item of a large tree
// take minutes.
Value badgeOf(const FinderSyncExtensionHost& host, const std::string& path) {
  auto told = host.receiver();
  std::optional<Value> badge = told ? told->badge(path) : std::nullopt;
  return Value{{"path", path}, {"badge", badge ? *badge : Value()}};
}

// Index 0 is the command's name, so arguments count from 1: for ["open"], size 1 <= index 1 gives
// "open needs a folder (a string)". The message reads command[0] as a string, which perform() has
// checked before.
std::string textArgument(const Value& command, std::size_t index, const char* what) {
  if (command.size() <= index || !command[index].is_string())
    throw NSException(fmt::format("{} needs {} (a string)", command[0].get<std::string>(), what));
  return command[index].get<std::string>();
}

Value perform(FinderSyncExtensionHost& host, std::set<std::string>& opened, const Value& command) {
  if (!command.is_array() || command.empty() || !command[0].is_string())
    throw NSException("a command is a JSON array that starts with its name");
  const std::string name = command[0].get<std::string>();
  if (name == "open") {
    std::string folder = absolutePath(textArgument(command, 1, "a folder"));
    host.beginObservingDirectory(folder);
    // Remembered after the host has accepted it, so a folder whose opening threw is not tried
    // again at a restart.
    opened.insert(folder);
    return Value();
  }
  if (name == "close") {
    std::string folder = absolutePath(textArgument(command, 1, "a folder"));
    // Forgotten before the host is told: even if that call throws, a restart does not open the
    // folder again.
    opened.erase(folder);
    host.endObservingDirectory(folder);
    return Value();
  }
  if (name == "list") {
    Value answer = Value::array();
    for (const auto& item : folderItems(absolutePath(textArgument(command, 1, "a folder")))) {
      host.requestBadgeIdentifier(item);
      answer.push_back(badgeOf(host, item));
    }
    return answer;
  }
  if (name == "badge") {
    std::string path = absolutePath(textArgument(command, 1, "a path"));
    host.requestBadgeIdentifier(path);
    return badgeOf(host, path);
  }
  if (name == "menu") {
    // A missing or null target stays empty, which differs from an empty path. Arguments are
    // positional, so giving a kind needs a selection before it, if only []: ["menu", null, [], 2].
    std::optional<std::string> target;
    if (command.size() > 1 && !command[1].is_null()) target = absolutePath(textArgument(command, 1, "a target path"));
    std::vector<std::string> selection;
    if (command.size() > 2) {
      if (!command[2].is_array()) throw NSException("menu takes the selection as a list of paths");
      for (const auto& path : command[2]) {
        if (!path.is_string()) throw NSException("menu takes the selection as a list of paths");
        selection.push_back(absolutePath(path.get<std::string>()));
      }
    }
    auto kind = platform::FIMenuKind::FIMenuKindContextualMenuForItems;
    if (command.size() > 3) {
      // The range is checked before the cast to the enum. A negative number or a fraction such as
      // 2.0 is not parsed as unsigned and is refused too.
      if (!command[3].is_number_unsigned() || command[3].get<unsigned long>() > 3)
        throw NSException("the menu kind is a number from 0 to 3");
      kind = static_cast<platform::FIMenuKind>(command[3].get<unsigned long>());
    }
    return host.menuForMenuKind(kind, target, selection);
  }
  if (name == "choose") {
    host.chooseMenuItem(textArgument(command, 1, "an item title"));
    return Value();
  }
  if (name == "state") return stateValue(host);
  if (name == "watched") return stateValue(host)["watched"];
  if (name == "badgeImages") return stateValue(host)["badgeImages"];
  if (name == "badges") return stateValue(host)["badges"];
  throw NSException(fmt::format("{} is not a command", name));
}

}  // namespace

int runSession(const HostSettings& settings) {
  auto started = startHost(settings);
  if (!started) return 2;
  LiveHost host(settings, std::move(started));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Value answer;
    Value command = Value::parse(line, nullptr, false);
    if (command.is_discarded()) {
      answer = Value{{"error", "the line is not valid JSON"}};
    } else {
      try {
        answer = host.with([&](FinderSyncExtensionHost& current, std::set<std::string>& opened) {
          return perform(current, opened, command);
        });
      } catch (const NSException& e) {
        answer = Value{{"error", e.reason()}};
      } catch (const std::exception& e) {
        answer = Value{{"error", e.what()}};
      }
    }
    if (!writeLine(answer)) return 1;
  }
  return 0;
}

int runShow(const HostSettings& settings, const std::string& folderArgument) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the keeper's threads start, so that only the signal descriptor
  // below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  FileDescriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  // Written once, when the first start fails: there is nothing to show.
  FileDescriptor cannotStart(eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !cannotStart.valid()) {
    std::fprintf(stderr, "mirvane-finder: %s\n", std::strerror(errno));
    return 2;
  }

  const std::string folder = absolutePath(folderArgument);
  ExtensionHostKeeper::Options options;
  options.host.bundlePath = absolutePath(settings.bundlePath);
  options.host.systemVersion = settings.systemVersion;
  options.host.replyTimeout = settings.replyTimeout;
  options.restartInterval = settings.restartInterval;
  // The keeper starts a dead extension again, as a file manager's host does, and one
  // whose sync application has started again. Each new one is asked for the
  // folder's items; every badge set in the folder is printed.
  ExtensionHostKeeper* keeper = nullptr;  // set before the first event can come
  std::atomic<bool> everStarted{false};
  auto observe = [&](const ExtensionHostKeeper::Event& event) {
    using Kind = ExtensionHostKeeper::Event::Kind;
    switch (event.kind) {
      case Kind::BadgeSet:
        if (platform::isInsideFolder(folder, event.path))
          writeLine(Value{{"path", event.path}, {"badge", event.value}});
        break;
      case Kind::Started:
        everStarted = true;
        std::fprintf(stderr, "mirvane-finder: the extension runs (pid %d)\n", static_cast<int>(keeper->extensionPid()));
        try {
          for (const auto& item : folderItems(folder)) keeper->requestBadgeIdentifier(item);
        } catch (const NSException& e) {
          std::fprintf(stderr, "mirvane-finder: %s\n", e.what());
        }
        break;
      case Kind::StartFailed:
        if (!everStarted) {
          const std::uint64_t one = 1;
          if (::write(cannotStart.get(), &one, sizeof one) < 0) {
            // One write to a fresh counter cannot fail.
          }
        }
        break;
      default:
        break;
    }
  };
  ExtensionHostKeeper kept(options, observe);
  keeper = &kept;
  kept.beginObservingDirectory(folder);
  kept.start();

  pollfd waits[2] = {{signals.get(), POLLIN, 0}, {cannotStart.get(), POLLIN, 0}};
  while (poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  if (waits[1].revents == 0) return 0;
  std::fprintf(stderr, "mirvane-finder: the extension could not start; there is nothing to show\n");
  return 2;
}

}  // namespace mirvanefinder
