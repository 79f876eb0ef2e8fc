#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/AppKit/NSMenu.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/NSExtension.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/Foundation/NSURL.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds seconds(double value) {
  return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

std::atomic<unsigned> hostCounter{0};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "unknown status";
}

void expectArguments(const std::string& selector, const std::vector<Value>& arguments, std::size_t count) {
  if (arguments.size() != count)
    throw NSException(fmt::format("{} takes {} argument(s), not {}", selector, count, arguments.size()));
}

std::string stringArgument(const Value& value, const char* what) {
  if (!value.is_string()) throw NSException(fmt::format("the {} is not a string", what));
  return value.get<std::string>();
}

// A menu item chosen by title: the first titled, non-separator item with an
// action, depth first.
std::shared_ptr<NSMenuItem> findItem(const NSMenu& menu, const std::string& title) {
  for (const auto& item : menu.itemArray()) {
    if (!item->isSeparatorItem() && !item->action().empty() && item->title() == title) return item;
    if (item->submenu())
      if (auto found = findItem(*item->submenu(), title)) return found;
  }
  return nullptr;
}

}  // namespace

struct FinderSyncExtensionHost::Impl : RemoteObject, NSConnectionDelegate, std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : options(std::move(o)) {
    serviceName = fmt::format("com.quorvel.mirvane.finderhost.{}.{}", getpid(), hostCounter++);
  }

  Options options;
  std::string serviceName;
  std::thread thread;

  // ---- shared between the host's thread and callers; guarded by `lock` ----
  mutable std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  bool checkedIn = false;
  pid_t pid = -1;
  std::optional<std::string> ended;
  State held;
  BadgeRecency badgeRecency;  // of held.badges
  bool badgesDropped = false;
  bool imagesRefused = false;
  Observer observer;
  std::optional<std::string> targeted;
  std::vector<std::string> selected;
  std::shared_ptr<NSMenu> lastMenu;
  NSRunLoop* loop = nullptr;

  // ---- the host's thread only ----
  std::shared_ptr<NSConnection> service;
  std::shared_ptr<NSConnection> extensionConnection;
  // The same connection as an address, for the death notices: the notification
  // center is the process's, so another thread's connection dying calls the
  // observer on that thread. Written on the host's thread.
  std::atomic<const void*> extensionConnectionAddress{nullptr};
  std::shared_ptr<NSDistantObject> principal;

  // Runs `task` on the host's thread and hands back its result or its raise.
  template <typename Result>
  Result onHostThread(std::function<Result()> task) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    {
      std::lock_guard guard(lock);
      if (stopping || loop == nullptr) throw NSException("The extension host has stopped");
      tasks.push_back([promise, task = std::move(task)] {
        try {
          if constexpr (std::is_void_v<Result>) {
            task();
            promise->set_value();
          } else {
            promise->set_value(task());
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
      loop->wakeUp();
    }
    return future.get();
  }

  void notify(const Event& event) {
    Observer current;
    {
      std::lock_guard guard(lock);
      current = observer;
    }
    if (current) current(event);
  }

  // ---- the host's thread ----

  void serve(std::promise<void>& ready) {
    service = NSConnection::connection();
    if (!service->registerName(serviceName)) {
      ready.set_exception(std::make_exception_ptr(
          NSException(fmt::format("The extension host cannot register the service name {}", serviceName))));
      service.reset();
      return;
    }
    service->setRootObject(this);
    service->setDelegate(this);
    NSNotificationCenter::defaultCenter().addObserver(
        this, NSConnectionDidDieNotification, nullptr, [this](const NSNotification& notice) {
          if (notice.object != nullptr && notice.object == extensionConnectionAddress.load()) lostExtension();
        });
    {
      std::lock_guard guard(lock);
      loop = &NSRunLoop::currentRunLoop();
    }
    ready.set_value();
    for (;;) {
      // Short passes: a child that ends before it connects is noticed by its exit.
      NSRunLoop::currentRunLoop().runModeBeforeDate(Clock::now() + std::chrono::milliseconds(200));
      std::deque<std::function<void()>> due;
      {
        std::lock_guard guard(lock);
        due.swap(tasks);
        if (stopping && due.empty()) break;
      }
      for (auto& task : due) task();
      reap(false);
    }
    NSNotificationCenter::defaultCenter().removeObserver(this);
    principal.reset();
    if (extensionConnection) extensionConnection->invalidate();
    extensionConnectionAddress = nullptr;
    extensionConnection.reset();
    service->invalidate();
    service.reset();
    std::lock_guard guard(lock);
    loop = nullptr;
  }

  void lostExtension() {
    principal.reset();
    extensionConnectionAddress = nullptr;
    extensionConnection.reset();
  }

  // Collects the extension's exit; with `wait`, waits for it a little first.
  void reap(bool wait) {
    pid_t child;
    {
      std::lock_guard guard(lock);
      child = ended ? -1 : pid;
    }
    if (child <= 0) return;
    int status = 0;
    pid_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      done = waitpid(child, &status, WNOHANG);
      if (done != 0 || !wait || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) return;
    std::string reason = done < 0 ? std::string("it cannot be waited for") : describeStatus(status);
    {
      std::lock_guard guard(lock);
      ended = reason;
    }
    changed.notify_all();
    principal.reset();
    if (extensionConnection) extensionConnection->invalidate();
    extensionConnectionAddress = nullptr;
    extensionConnection.reset();
    NSLog("The extension {} (pid {}) has ended: {}", options.bundlePath, child, reason);
    notify(Event{Event::Kind::ExtensionEnded, {}, reason});
  }

  bool makeNewConnection(const std::shared_ptr<NSConnection>& connection,
                         const std::shared_ptr<NSConnection>&) override {
    std::lock_guard guard(lock);
    // Only the process this host started, and only once.
    return pid > 0 && connection->peerCredentials().pid == pid && !checkedIn;
  }

  void launch() {
    auto bundle = NSBundle::bundleWithPath(options.bundlePath);
    if (!bundle) throw NSException(fmt::format("{} is not a bundle", options.bundlePath));
    std::string program = bundle->executablePath();
    if (program.empty())
      throw NSException(fmt::format("{} names no executable (CFBundleExecutable)", options.bundlePath));
    if (access(program.c_str(), X_OK) != 0)
      throw NSException(fmt::format("{} cannot be run: {}", program, strerror(errno)));

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (text.starts_with(std::string(kExtensionHostServiceVariable) + "=") ||
          text.starts_with("MIRVANE_SYSTEM_VERSION="))
        continue;
      environment.emplace_back(text);
    }
    environment.push_back(fmt::format("{}={}", kExtensionHostServiceVariable, serviceName));
    environment.push_back(fmt::format("MIRVANE_SYSTEM_VERSION={}", options.systemVersion));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data(), nullptr};

    // The extension reads nothing of the host's input and writes its lines to the
    // log, never into the host's own output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.logPath.empty())
      posix_spawn_file_actions_addopen(&actions, 2, options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw NSException(fmt::format("{} cannot be started: {}", program, strerror(error)));
    std::lock_guard guard(lock);
    pid = child;
  }

  Value callExtension(const std::string& selector, std::vector<Value> arguments) {
    {
      std::lock_guard guard(lock);
      if (ended) throw NSException(fmt::format("The extension has ended ({})", *ended));
    }
    if (!principal) throw NSException("The extension is not connected");
    auto connection = extensionConnection;
    try {
      return principal->call(selector, std::move(arguments));
    } catch (const NSException& e) {
      if (connection && !connection->isValid()) {
        reap(true);
        std::lock_guard guard(lock);
        throw NSException(
            fmt::format("The extension has ended during {} ({})", selector, ended.value_or("its connection was lost")));
      }
      throw NSException(fmt::format("The extension: {}", e.reason()));
    }
  }

  // ---- what the extension calls ----

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    if (selector == "setPrincipalObject:") {
      expectArguments(selector, arguments, 1);
      auto connection = NSConnection::connectionForCurrentRequest();
      auto object = connection->proxyFromValue(arguments[0]);
      connection->setReplyTimeout(options.replyTimeout);
      extensionConnection = connection;
      extensionConnectionAddress = connection.get();
      principal = object;
      {
        std::lock_guard guard(lock);
        checkedIn = true;
      }
      changed.notify_all();
      return Value();
    }
    if (selector == "setBadgeImage:label:forBadgeIdentifier:") {
      expectArguments(selector, arguments, 3);
      const Value& image = arguments[0];
      if (!image.is_null() && !image.is_object()) throw NSException("the badge image is not an image");
      BadgeImage badge{stringArgument(arguments[1], "badge label"), image};
      std::string identifier = stringArgument(arguments[2], "badge identifier");
      {
        std::lock_guard guard(lock);
        if (held.badgeImages.size() >= kMaxBadgeImages && !held.badgeImages.contains(identifier)) {
          if (!std::exchange(imagesRefused, true))
            NSLog("The extension {} has set {} badge images; more are refused", options.bundlePath, kMaxBadgeImages);
          throw NSException(fmt::format("a host keeps at most {} badge images", kMaxBadgeImages));
        }
        held.badgeImages[identifier] = badge;
      }
      notify(Event{Event::Kind::BadgeImageSet, identifier, Value{{"label", badge.label}, {"image", badge.image}}});
      return Value();
    }
    if (selector == "setDirectoryURLs:") {
      expectArguments(selector, arguments, 1);
      if (!arguments[0].is_array()) throw NSException("the folders to watch are not a list of URLs");
      // Each file shown is tested against every folder, on the file manager's thread.
      if (arguments[0].size() > kMaxWatchedFolders)
        throw NSException(
            fmt::format("a host watches at most {} folders, not {}", kMaxWatchedFolders, arguments[0].size()));
      std::vector<std::string> folders;
      for (const auto& url : arguments[0]) folders.push_back(NSURL::fromValue(url).path());
      std::sort(folders.begin(), folders.end());
      folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
      {
        std::lock_guard guard(lock);
        held.watchedFolders = folders;
      }
      notify(Event{Event::Kind::WatchedFoldersSet, {}, folders});
      return Value();
    }
    if (selector == "setBadgeIdentifier:forURL:") {
      expectArguments(selector, arguments, 2);
      if (!arguments[0].is_null() && !arguments[0].is_string())
        throw NSException("the badge identifier is not a string");
      std::string path = NSURL::fromValue(arguments[1]).path();
      {
        std::lock_guard guard(lock);
        if (badgeRecency.set(held.badges, path, arguments[0]) && !std::exchange(badgesDropped, true))
          NSLog("The extension {} has set badges for more than {} paths; those set longest ago are dropped",
                options.bundlePath, kMaxHeldBadges);
      }
      notify(Event{Event::Kind::BadgeSet, path, arguments[0]});
      return Value();
    }
    if (selector == "selectedItemURLs") {
      Value urls = Value::array();
      std::lock_guard guard(lock);
      for (const auto& path : selected) urls.push_back(NSURL::fileURLWithPath(path).value());
      return urls;
    }
    if (selector == "targetedURL") {
      std::lock_guard guard(lock);
      return targeted ? NSURL::fileURLWithPath(*targeted).value() : Value();
    }
    throw NSException(fmt::format("{} is not a selector of the extension host", selector));
  }
};

FinderSyncExtensionHost::FinderSyncExtensionHost(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  std::promise<void> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &ready] { impl->serve(ready); });
  try {
    started.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
}

FinderSyncExtensionHost::~FinderSyncExtensionHost() {
  pid_t child;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
    impl_->observer = nullptr;
    if (impl_->loop != nullptr) impl_->loop->wakeUp();
    child = impl_->ended ? -1 : impl_->pid;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (child <= 0) return;
  // Its link is closed: the extension leaves on its own, or is made to.
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FinderSyncExtensionHost::setObserver(Observer observer) {
  std::lock_guard guard(impl_->lock);
  impl_->observer = std::move(observer);
}

void FinderSyncExtensionHost::start() {
  impl_->onHostThread<void>([this] { impl_->launch(); });
  std::unique_lock guard(impl_->lock);
  bool ready = impl_->changed.wait_for(guard, seconds(impl_->options.startTimeout),
                                       [this] { return impl_->checkedIn || impl_->ended.has_value(); });
  if (impl_->checkedIn) return;
  if (impl_->ended) throw NSException(fmt::format("The extension ended before it started ({})", *impl_->ended));
  (void)ready;
  pid_t child = impl_->pid;
  guard.unlock();
  if (child > 0) kill(child, SIGKILL);
  throw NSException(fmt::format("The extension did not start within {} seconds", impl_->options.startTimeout));
}

void FinderSyncExtensionHost::beginObservingDirectory(const std::string& path) {
  callPrincipal("beginObservingDirectoryAtURL:", {NSURL::fileURLWithPath(path, true).value()});
}

void FinderSyncExtensionHost::endObservingDirectory(const std::string& path) {
  callPrincipal("endObservingDirectoryAtURL:", {NSURL::fileURLWithPath(path, true).value()});
}

void FinderSyncExtensionHost::requestBadgeIdentifier(const std::string& path) {
  callPrincipal("requestBadgeIdentifierForURL:", {NSURL::fileURLWithPath(path).value()});
}

Value FinderSyncExtensionHost::menuForMenuKind(FIMenuKind kind, const std::optional<std::string>& target,
                                               const std::vector<std::string>& selection) {
  {
    std::lock_guard guard(impl_->lock);
    impl_->targeted = target;
    impl_->selected = selection;
    impl_->lastMenu.reset();
  }
  Value menu = callPrincipal("menuForMenuKind:", {static_cast<unsigned long>(kind)});
  if (menu.is_null()) return menu;
  auto tree = NSMenu::fromValue(menu);  // refuses what is not a menu
  std::lock_guard guard(impl_->lock);
  impl_->lastMenu = tree;
  return tree->value();
}

void FinderSyncExtensionHost::chooseMenuItem(const std::string& title) {
  std::shared_ptr<NSMenuItem> item;
  {
    std::lock_guard guard(impl_->lock);
    if (!impl_->lastMenu) throw NSException("No menu is open");
    item = findItem(*impl_->lastMenu, title);
  }
  if (!item) throw NSException(fmt::format("The menu has no item titled {}", title));
  callPrincipal(item->action(), {item->value()});
}

Value FinderSyncExtensionHost::callPrincipal(const std::string& selector, std::vector<Value> arguments) {
  auto impl = impl_;
  return impl->onHostThread<Value>([impl, selector, arguments = std::move(arguments)]() mutable {
    return impl->callExtension(selector, std::move(arguments));
  });
}

FinderSyncExtensionHost::State FinderSyncExtensionHost::state() const {
  std::lock_guard guard(impl_->lock);
  return impl_->held;
}

pid_t FinderSyncExtensionHost::extensionPid() const {
  std::lock_guard guard(impl_->lock);
  return impl_->pid;
}

std::optional<std::string> FinderSyncExtensionHost::extensionEnded() const {
  std::lock_guard guard(impl_->lock);
  return impl_->ended;
}

}  // namespace platform
