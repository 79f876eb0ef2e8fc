/*
 * Answers the extension's calls on the service thread with values that tests set from their own
 * threads; mutex_ guards those values, the call log and the hold. performSelector logs a call, may
 * hold it, picks the answer under the lock, and after unlocking drops the connection, stores the
 * extension, returns or raises. extension_ has no lock: callExtension and the destructor reach it
 * by posting work to the service thread.
 */
#include "SyncApplicationStandIn.h"

#include <unistd.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

namespace testsupport {

using platform::NSConnection;
using platform::NSException;
using platform::Value;

std::string SyncApplicationStandIn::serviceNameForThisUser() {
  return fmt::format("com.quorvel.mirvane.clientipc.{}", getuid());
}

SyncApplicationStandIn::SyncApplicationStandIn(std::string name) : name_(std::move(name)) {
  // Created in the body because calls may arrive as soon as the thread runs, and they need members
  // declared after service_, mutex_ among them.
  service_ = std::make_unique<platform::ServiceThread>(name_, this);
  registered_ = service_->registered();
}

SyncApplicationStandIn::~SyncApplicationStandIn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // a held answer goes out now
  }
  changed_.notify_all();
  // The proxy is released on the thread that uses it, before that thread stops. Without stopping_
  // above, a held call could keep the thread from this work for the whole of holdBound_.
  if (registered_) service_->post([this] { extension_.reset(); });
  service_->stop();
}

void SyncApplicationStandIn::setSyncingPaths(Value answer) {
  std::lock_guard lock(mutex_);
  syncingPaths_ = std::move(answer);
}

void SyncApplicationStandIn::setFileStatus(const std::string& path, Value answer) {
  std::lock_guard lock(mutex_);
  fileStatus_[path] = std::move(answer);
}

void SyncApplicationStandIn::setDefaultFileStatus(Value answer) {
  std::lock_guard lock(mutex_);
  defaultFileStatus_ = std::move(answer);
}

void SyncApplicationStandIn::setMenu(Value answer) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(answer);
}

void SyncApplicationStandIn::dropConnectionOn(const std::string& selector) {
  std::lock_guard lock(mutex_);
  // Names are never taken off this list, so every later call of the selector is dropped too.
  dropOn_.push_back(selector);
}

void SyncApplicationStandIn::holdAnswersOf(const std::string& selector, std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  // There is one slot: holding a second selector replaces the first.
  holdOn_ = selector;
  holdBound_ = bound;
}

void SyncApplicationStandIn::releaseAnswers() {
  {
    std::lock_guard lock(mutex_);
    holdOn_.reset();
  }
  changed_.notify_all();
}

std::vector<SyncApplicationStandIn::Call> SyncApplicationStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<SyncApplicationStandIn::Call> SyncApplicationStandIn::callsOf(const std::string& selector) const {
  std::vector<Call> matching;
  for (auto& call : calls())
    if (call.selector == selector) matching.push_back(call);
  return matching;
}

bool SyncApplicationStandIn::waitForCalls(const std::string& selector, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Counts from the start of the log, not from this call: after two earlier calls, waiting for
    // the next one takes a count of 3.
    return static_cast<std::size_t>(std::count_if(
               calls_.begin(), calls_.end(), [&](const Call& call) { return call.selector == selector; })) >= count;
  });
}

Value SyncApplicationStandIn::callExtension(const std::string& selector, std::vector<Value> arguments) {
  if (!registered_) throw NSException("The stand-in serves no name");
  auto promise = std::make_shared<std::promise<Value>>();
  auto answer = promise->get_future();
  service_->post([this, promise, selector, arguments = std::move(arguments)]() mutable {
    try {
      if (!extension_) throw NSException("No extension has registered");
      promise->set_value(extension_->call(selector, std::move(arguments)));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // Waits without a time limit and rethrows here what the posted work raised, a missing extension
  // included.
  return answer.get();
}

Value SyncApplicationStandIn::performSelector(const std::string& selector, const std::vector<Value>& arguments) {
  Call call{selector, arguments};
  // Only the logged copy is changed; the real reference in `arguments` is still needed for the
  // proxy below.
  if (selector == "registerSyncExtension:" && !arguments.empty()) call.arguments[0] = "<object>";
  bool drop;
  Value answer;
  {
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    if (holdOn_ == selector) {
      // The call is already logged, so waitForCalls can see it while it is held; the other
      // notification comes only after the hold.
      changed_.notify_all();
      // Waiting releases the mutex, so setters still work meanwhile. The answer is picked
      // afterwards: a value set during the hold is the one sent.
      changed_.wait_for(lock, holdBound_, [&] { return holdOn_ != selector || stopping_; });
    }
    drop = std::find(dropOn_.begin(), dropOn_.end(), selector) != dropOn_.end();
    if (selector == "getSyncingPaths") answer = syncingPaths_;
    if (selector == "getFileStatus:") {
      // A missing, surplus or non-string argument gets the default status instead of an exception.
      auto it = arguments.size() == 1 && arguments[0].is_string() ? fileStatus_.find(arguments[0].get<std::string>())
                                                                  : fileStatus_.end();
      answer = it != fileStatus_.end() ? it->second : defaultFileStatus_;
    }
    if (selector == "getMenuWithTitleForFile:") answer = menu_;
  }
  changed_.notify_all();
  auto current = NSConnection::connectionForCurrentRequest();
  if (drop) {
    current->invalidate();
    return Value();
  }
  if (selector == "registerSyncExtension:") {
    if (arguments.size() != 1) throw NSException("registerSyncExtension: takes one argument");
    // A later registration replaces the earlier extension.
    extension_ = current->proxyFromValue(arguments[0]);
    return Value();
  }
  if (selector == "getSyncingPaths" || selector == "getFileStatus:" || selector == "getMenuWithTitleForFile:" ||
      selector == "performAction:method:")
    return answer;
  // An unknown selector raises, but it has been logged by now and calls() shows it.
  throw NSException(fmt::format("{} is not an operation of the sync application", selector));
}

}  // namespace testsupport
