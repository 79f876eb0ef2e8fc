// The daemon's status for a person (mirvanectl status): what it watches and for
// whom. It is a remote operation of the daemon's own, beside those clients use, and
// like every call it reaches the daemon only after the peer check has accepted the
// caller.
#include <unistd.h>

#include "FSLogger.h"
#include "platform/fsevents/fsevents.h"

using platform::Value;

Value FSLogger::status(const platform::PeerCredentials* caller) {
  NSAssertOnThread(serviceThreadRole_);
  Value answer = Value::object();
  answer["pid"] = static_cast<int64_t>(getpid());
  answer["version"] = MIRVANE_VERSION;

  // A caller that is not root sees its own clients only: the folders another user
  // watches are that user's business.
  Value clients = Value::array();
  for (const auto& [key, queue] : _ipcPaths) {
    if (caller != nullptr && key.uid != caller->uid) continue;
    // Root sees every user's names in the form it reaches them by; a user its own.
    const std::string name = caller == nullptr ? key.rootForm() : key.name;
    Value folders = Value::object();
    for (const auto& [folder, recursive] : queue->watchFolders()) folders[folder] = recursive == "True";
    clients.push_back(Value{{"name", name},
                            {"uid", static_cast<int64_t>(key.uid)},
                            {"folders", std::move(folders)},
                            {"disconnected", queue->markedDisconnected()}});
  }
  answer["clients"] = std::move(clients);

  // The device says which file systems it watches; the replay device says nothing.
  const int32_t clone = statusClone_.load();
  std::optional<std::vector<platform::FseventsFileSystem>> fileSystems;
  if (clone >= 0) fileSystems = platform::fsevents_filesystems(clone);
  if (fileSystems) {
    Value list = Value::array();
    for (const auto& fileSystem : *fileSystems) {
      Value entry{{"point", fileSystem.point}, {"type", fileSystem.type}, {"watched", fileSystem.watched}};
      if (!fileSystem.watched) entry["reason"] = fileSystem.reason;
      list.push_back(std::move(entry));
    }
    answer["fileSystems"] = std::move(list);
  } else {
    answer["fileSystems"] = nullptr;
  }
  return answer;
}
