#pragma once
// The one way tests and benchmarks reach the daemon object's private state: to feed
// its read buffer and pending list, and to look at its registry, the way its own
// code does. Each accessor names the field it gives.
#include "FSLogger.h"

class FSLoggerTestPeer {
 public:
  static uint8_t* largeBuf(FSLogger& daemon) { return daemon.large_buf; }
  static std::map<ClientKey, std::shared_ptr<EventsQueue>>& ipcPaths(FSLogger& daemon) { return daemon._ipcPaths; }
  static EventList& eventsListing(FSLogger& daemon) { return daemon._eventsListing; }
  static platform::NSCondition& processLock(FSLogger& daemon) { return daemon._processLock; }
  static std::atomic<bool>& terminateServer(FSLogger& daemon) { return daemon.stop_._terminateServer; }
  static bool alreadyRegistered(const FSLogger& daemon) { return daemon._alreadyRegistered; }
  static size_t& queueCapBytes(FSLogger& daemon) { return daemon.queueCapBytes_; }
};
