#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace mirvanesync {

// Watches the synced folders for names that the event daemon cannot report: its
// records carry text, and a name that is not UTF-8 would otherwise go unseen until
// the next comparison. `notice` (on the watch's own thread) names the folder in
// which such a name has appeared or gone. Every folder below the synced folders is
// watched, up to a bound: the user's watches (fs.inotify.max_user_watches) are
// shared with every program the user runs, the file manager and editors among them,
// and another user can make any number of folders in a shared synced folder. A
// folder that leaves the synced tree gives its watch back; links are never followed.
class NameWatch {
 public:
  using Notice = std::function<void(const std::string& folder)>;
  // The most folders watched, from the user's limit: a quarter of it, and never more
  // than 16384.
  static std::size_t watchBound(long maxUserWatches);
  static std::size_t watchBoundForThisUser();  // reads fs.inotify.max_user_watches

  explicit NameWatch(Notice notice, std::size_t maxWatches = watchBoundForThisUser());
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  // Any thread: the folders to watch from now on.
  void setFolders(std::vector<std::string> folders);

 private:
  void wake();
  void run();
  void watchTree(const std::string& folder);
  // Gives back the watches of `folder` and of every folder watched below it.
  void unwatchTree(const std::string& folder);
  void readEvents();

  Notice notice_;
  const std::size_t maxWatches_;
  platform::FileDescriptor inotify_, wake_;
  std::mutex lock_;
  std::optional<std::vector<std::string>> wanted_;  // guarded by lock_
  bool stopping_ = false;                           // guarded by lock_
  // The watch's thread only.
  std::map<int, std::string> watched_;  // watch descriptor -> folder
  bool full_ = false;
  std::thread thread_;  // last: it starts when everything else is in place
};

}  // namespace mirvanesync
