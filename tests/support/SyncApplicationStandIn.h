#pragma once
// A stand-in for the sync application, as the extension sees it: it serves the
// per-user service "com.quorvel.mirvane.clientipc.<uid>" on a thread of its own,
// answers from data the test sets, records every call it gets, and calls the
// extension it was given back (updateSyncingPaths:, refreshPaths:). Its service
// thread is the reference sync application's own.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/ServiceThread.h"

namespace testsupport {

class SyncApplicationStandIn : public platform::RemoteObject {
 public:
  struct Call {
    std::string selector;
    std::vector<platform::Value> arguments;  // an object reference is recorded as "<object>"
  };

  static std::string serviceNameForThisUser();

  explicit SyncApplicationStandIn(std::string name = serviceNameForThisUser());
  ~SyncApplicationStandIn() override;
  bool registered() const { return registered_; }

  // Answers. Each is the value sent as it stands (any value, of any type).
  void setSyncingPaths(platform::Value answer);
  void setFileStatus(const std::string& path, platform::Value answer);
  void setDefaultFileStatus(platform::Value answer);
  void setMenu(platform::Value answer);  // for every path
  // The next calls of `selector` end the caller's connection instead of answering,
  // as a sync application that dies in the middle of a call.
  void dropConnectionOn(const std::string& selector);
  // Calls of `selector` are recorded, then wait to be answered until
  // releaseAnswers() (or at most `bound`), as a hung sync application: the
  // stand-in serves nothing else meanwhile.
  void holdAnswersOf(const std::string& selector, std::chrono::milliseconds bound = std::chrono::seconds(60));
  void releaseAnswers();

  std::vector<Call> calls() const;
  std::vector<Call> callsOf(const std::string& selector) const;
  // Waits (bounded) until `count` calls of `selector` have arrived.
  bool waitForCalls(const std::string& selector, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Calls the object that registerSyncExtension: handed over; raises NSException
  // when there is none or the call raised.
  platform::Value callExtension(const std::string& selector, std::vector<platform::Value> arguments);

  platform::Value performSelector(const std::string& selector, const std::vector<platform::Value>& arguments) override;

 private:
  std::string name_;
  std::unique_ptr<platform::ServiceThread> service_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  platform::Value syncingPaths_ = platform::Value::array();
  std::map<std::string, platform::Value> fileStatus_;
  platform::Value defaultFileStatus_;
  platform::Value menu_;
  std::vector<std::string> dropOn_;
  std::optional<std::string> holdOn_;
  bool stopping_ = false;
  std::chrono::milliseconds holdBound_{0};
  std::vector<Call> calls_;
  // The service thread only.
  std::shared_ptr<platform::NSDistantObject> extension_;
};

}  // namespace testsupport
