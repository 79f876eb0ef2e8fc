#include "platform/FinderSyncHost/FinderSyncExtensionHost.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/AppKit/NSMenu.h"
#include "platform/FinderSyncHost/ExtensionProcess.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/FinderSyncHost/HostReceiver.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/Foundation/NSURL.h"
#include "platform/Foundation/ServiceThread.h"

namespace platform {

namespace {

std::chrono::milliseconds seconds(double value) {
  return std::chrono::milliseconds(static_cast<long long>(value * 1000));
}

std::atomic<unsigned> hostCounter{0};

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

// The three parts together: the extension's process, the receiving side, and the
// service thread that serves the receiver and makes every call on the extension.
struct FinderSyncExtensionHost::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        serviceName(fmt::format("com.quorvel.mirvane.finderhost.{}.{}", getpid(), hostCounter++)),
        receiver(std::make_shared<HostReceiver>(options.bundlePath, options.replyTimeout, process)) {}

  const Options options;
  const std::string serviceName;
  ExtensionProcess process;  // before the receiver, which refers to it, and the thread
  std::shared_ptr<HostReceiver> receiver;
  std::unique_ptr<ServiceThread> service;  // last made, first gone

  // Wakes start() when the extension has checked in or ended.
  std::mutex startLock;
  std::condition_variable changed;

  std::mutex menuLock;
  std::shared_ptr<NSMenu> lastMenu;      // guarded by menuLock
  std::atomic<bool> menuRefused{false};  // a menu past the bounds has been logged

  void wakeStart() {
    { std::lock_guard guard(startLock); }
    changed.notify_all();
  }

  // Runs `task` on the service thread and hands back its result or its raise. An
  // NSException crosses as its reason and is raised anew on the caller's thread: the
  // exception object itself (its reason shares a reference-counted buffer) would
  // otherwise be let go on the service thread while the caller still reads it.
  template <typename Result>
  Result onServiceThread(std::function<Result()> task) {
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    struct Outcome {
      std::optional<Stored> value;
      std::optional<std::string> refusal;  // an NSException's reason
      std::exception_ptr other;            // any other raise
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    bool posted = service->post([promise, task = std::move(task)] {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<Result>) {
          task();
          outcome.value = true;
        } else {
          outcome.value = task();
        }
      } catch (const NSException& e) {
        outcome.refusal = std::string(e.what());
      } catch (...) {
        outcome.other = std::current_exception();
      }
      promise->set_value(std::move(outcome));
    });
    if (!posted) throw NSException("The extension host has stopped");
    Outcome outcome = future.get();
    if (outcome.refusal) throw NSException(*outcome.refusal);
    if (outcome.other) std::rethrow_exception(outcome.other);
    if constexpr (!std::is_void_v<Result>) return std::move(*outcome.value);
  }

  // ---- the service thread ----

  void setUp() {
    NSNotificationCenter::defaultCenter().addObserver(this, NSConnectionDidDieNotification, nullptr,
                                                      [this](const NSNotification& notice) {
                                                        if (receiver->isLink(notice.object)) receiver->dropLink(false);
                                                      });
  }

  void tearDown() {
    // No end notice posts to the service after this: the service goes before the process.
    process.stopEndNotice();
    NSNotificationCenter::defaultCenter().removeObserver(this);
    receiver->dropLink(true);
  }

  // Collects the extension's exit; with `wait`, waits for it a little first.
  void reap(bool wait) {
    auto reason = process.reap(wait);
    if (!reason) return;
    wakeStart();
    receiver->dropLink(true);
    NSLog("The extension {} (pid {}) has ended: {}", options.bundlePath, process.pid(), *reason);
    receiver->notify(Event{Event::Kind::ExtensionEnded, {}, *reason});
  }

  Value callExtension(const std::string& selector, std::vector<Value> arguments) {
    if (auto ended = process.ended()) throw NSException(fmt::format("The extension has ended ({})", *ended));
    auto principal = receiver->principal();
    if (!principal) throw NSException("The extension is not connected");
    auto connection = receiver->connection();
    try {
      return principal->call(selector, std::move(arguments));
    } catch (const NSException& e) {
      if (connection && !connection->isValid()) {
        reap(true);
        throw NSException(fmt::format("The extension has ended during {} ({})", selector,
                                      process.ended().value_or("its connection was lost")));
      }
      throw NSException(fmt::format("The extension: {}", e.reason()));
    }
  }
};

FinderSyncExtensionHost::FinderSyncExtensionHost(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->receiver->setCheckInHandler([impl = impl_.get()] { impl->wakeStart(); });
  impl_->service = std::make_unique<ServiceThread>(impl_->serviceName, impl_->receiver.get(), impl_->receiver.get());
  if (!impl_->service->registered())
    throw NSException(fmt::format("The extension host cannot register the service name {}", impl_->serviceName));
  impl_->service->post([impl = impl_.get()] { impl->setUp(); });
}

FinderSyncExtensionHost::~FinderSyncExtensionHost() {
  impl_->receiver->setObserver(nullptr);
  impl_->service->post([impl = impl_.get()] { impl->tearDown(); });
  impl_->service->stop();
  // The process, its link closed, ends with impl_.
}

void FinderSyncExtensionHost::setObserver(Observer observer) { impl_->receiver->setObserver(std::move(observer)); }

void FinderSyncExtensionHost::start() {
  impl_->onServiceThread<void>([impl = impl_.get()] {
    impl->process.launch(
        {impl->options.bundlePath, impl->serviceName, impl->options.systemVersion, impl->options.logPath});
    // An extension that ends, before it connects or after, is reaped at once.
    impl->process.notifyEnd([impl] { impl->service->post([impl] { impl->reap(false); }); });
  });
  {
    std::unique_lock guard(impl_->startLock);
    impl_->changed.wait_for(guard, seconds(impl_->options.startTimeout),
                            [this] { return impl_->receiver->checkedIn() || impl_->process.ended().has_value(); });
  }
  if (impl_->receiver->checkedIn()) return;
  if (auto ended = impl_->process.ended())
    throw NSException(fmt::format("The extension ended before it started ({})", *ended));
  impl_->process.kill();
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
  impl_->receiver->setMenuContext(target, selection);
  {
    std::lock_guard guard(impl_->menuLock);
    impl_->lastMenu.reset();
  }
  Value menu = callPrincipal("menuForMenuKind:", {static_cast<unsigned long>(kind)});
  if (menu.is_null()) return menu;
  std::shared_ptr<NSMenu> tree;
  try {
    // Refuses what is not a menu, and a menu too large for a file manager to build
    // on its window's thread, which is no menu: the file manager shows no entry.
    tree = NSMenu::fromValue(menu, NSMenuBounds{kMaxMenuItems, kMaxMenuBytes, kMenuItemBytes, kMaxLabelBytes});
  } catch (const NSMenuTooLarge& e) {
    if (!impl_->menuRefused.exchange(true))
      NSLog(
          "The extension {} has given a menu too large to show ({}); it is refused, as is every such menu from this "
          "run of the extension, without another line",
          impl_->options.bundlePath, e.reason());
    return Value();
  }
  std::lock_guard guard(impl_->menuLock);
  impl_->lastMenu = tree;
  return tree->value();
}

void FinderSyncExtensionHost::chooseMenuItem(const std::string& title) {
  std::shared_ptr<NSMenuItem> item;
  {
    std::lock_guard guard(impl_->menuLock);
    if (!impl_->lastMenu) throw NSException("No menu is open");
    item = findItem(*impl_->lastMenu, title);
  }
  if (!item) throw NSException(fmt::format("The menu has no item titled {}", title));
  callPrincipal(item->action(), {item->value()});
}

Value FinderSyncExtensionHost::callPrincipal(const std::string& selector, std::vector<Value> arguments) {
  auto impl = impl_;
  return impl->onServiceThread<Value>([impl, selector, arguments = std::move(arguments)]() mutable {
    return impl->callExtension(selector, std::move(arguments));
  });
}

FinderSyncExtensionHost::State FinderSyncExtensionHost::state() const { return impl_->receiver->state(); }

std::shared_ptr<const HostReceiver> FinderSyncExtensionHost::receiver() const { return impl_->receiver; }

pid_t FinderSyncExtensionHost::extensionPid() const { return impl_->process.pid(); }

std::optional<std::string> FinderSyncExtensionHost::extensionEnded() const { return impl_->process.ended(); }

}  // namespace platform
