#include "FinderSession.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/posix/FileDescriptor.h"

namespace mirvanefinder {

using platform::absolutePath;
using platform::FinderSyncExtensionHost;
using platform::folderItems;
using platform::NSException;
using platform::Value;

namespace {

// One whole line per write, so that lines from the host's thread and the main
// thread never mix.
std::mutex outputLock;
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

// The extension, started anew whenever the sync application's service is registered
// anew (the application has started again): the extension registers with it only as
// it starts. The folders opened are opened again in the new one, and `reopened` is
// told (under the lock) so that it can ask for what it shows.
class LiveHost {
 public:
  using Reopened = std::function<void(FinderSyncExtensionHost&)>;
  LiveHost(const HostSettings& settings, std::unique_ptr<FinderSyncExtensionHost> host, Reopened reopened)
      : settings_(settings), reopened_(std::move(reopened)), host_(std::move(host)) {}

  // Runs `use` with the extension's host, which no restart replaces meanwhile.
  template <typename Use>
  auto with(Use use) {
    std::lock_guard guard(lock_);
    return use(*host_, opened_);
  }

  void registeredAgain();

 private:
  const HostSettings& settings_;
  const Reopened reopened_;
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
  if (reopened_) reopened_(*host_);
}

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

Value badgeOf(const FinderSyncExtensionHost& host, const std::string& path) {
  auto state = host.state();
  auto it = state.badges.find(path);
  return Value{{"path", path}, {"badge", it == state.badges.end() ? Value() : it->second}};
}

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
    opened.insert(folder);
    return Value();
  }
  if (name == "close") {
    std::string folder = absolutePath(textArgument(command, 1, "a folder"));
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
  LiveHost host(settings, std::move(started), nullptr);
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
  // Blocked before the host's thread starts, so that only the signalfd below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // What the wait below sleeps on until one comes: a stop signal, or the extension's
  // end (told by the host as it happens).
  platform::FileDescriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  platform::FileDescriptor endNotice(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals.valid() || !endNotice.valid()) {
    std::fprintf(stderr, "mirvane-finder: cannot wait for signals: %s\n", strerror(errno));
    return 1;
  }

  std::string folder = absolutePath(folderArgument);
  auto started = startHost(settings);
  if (!started) return 2;
  // The folder's items are asked for, and each badge set in it printed: at the start,
  // and again in each extension started anew.
  auto show = [folder, ended = endNotice.get()](FinderSyncExtensionHost& host) {
    host.setObserver([folder, ended](const FinderSyncExtensionHost::Event& event) {
      if (event.kind == FinderSyncExtensionHost::Event::Kind::ExtensionEnded) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(ended, &one, sizeof one);
        return;
      }
      if (event.kind != FinderSyncExtensionHost::Event::Kind::BadgeSet) return;
      if (!platform::isInsideFolder(folder, event.path)) return;
      writeLine(Value{{"path", event.path}, {"badge", event.value}});
    });
    try {
      for (const auto& item : folderItems(folder)) host.requestBadgeIdentifier(item);
    } catch (const NSException& e) {
      std::fprintf(stderr, "mirvane-finder: %s\n", e.what());
    }
  };
  LiveHost host(settings, std::move(started), show);
  bool ended = host.with([&](FinderSyncExtensionHost& current, std::set<std::string>& opened) {
    try {
      current.beginObservingDirectory(folder);
      opened.insert(folder);
    } catch (const NSException& e) {
      std::fprintf(stderr, "mirvane-finder: %s\n", e.what());
    }
    show(current);
    return current.extensionEnded().has_value();
  });
  if (ended) return 2;
  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {endNotice.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "mirvane-finder: cannot wait for signals: %s\n", strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;  // SIGINT or SIGTERM
    std::uint64_t told = 0;
    [[maybe_unused]] ssize_t drained = ::read(endNotice.get(), &told, sizeof told);
    // An extension replaced by a fresh one ended too: only the current one's end counts.
    auto why = host.with([](FinderSyncExtensionHost& current, std::set<std::string>&) {
      auto reason = current.extensionEnded();
      if (reason) current.setObserver(nullptr);
      return reason;
    });
    if (why) {
      std::fprintf(stderr, "mirvane-finder: the extension has ended (%s)\n", why->c_str());
      return 2;
    }
  }
  host.with([](FinderSyncExtensionHost& current, std::set<std::string>&) { current.setObserver(nullptr); });
  return 0;
}

}  // namespace mirvanefinder
