#include "FSLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "DaemonSettings.h"
#include "FilterIndex.h"
#include "KernelEventDecoder.h"
#include "platform/Foundation/NSEncodedValue.h"
#include "platform/Foundation/NSFileManager.h"
#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSRunLoop.h"
#include "platform/posix/SystemPaths.h"

using platform::NSConnection;
using platform::NSException;
using platform::NSPredicate;
using platform::Value;

namespace {

// Event-type selection of the clone, by kernel event type 0 to 8: everything but
// FSE_FINDER_INFO_CHANGED and FSE_CHOWN.
constexpr int8_t kEventSelection[9] = {FSE_REPORT, FSE_REPORT, FSE_REPORT, FSE_REPORT, FSE_REPORT,
                                       FSE_REPORT, FSE_IGNORE, FSE_REPORT, FSE_IGNORE};
constexpr int32_t kCloneQueueDepth = 4096;

// A read that keeps failing is retried after a pause that doubles up to a cap.
constexpr std::chrono::milliseconds kFirstReadPause{10};
constexpr std::chrono::milliseconds kLongestReadPause{1000};

// A record's texts as the filters compare them.
void foldKeys(const EventRecord& record, platform::FoldedKeys& keys) {
  if (auto path = record.path())
    keys.path = platform::foldForComparison(*path);
  else
    keys.path.reset();
  if (auto destPath = record.destPath())
    keys.destPath = platform::foldForComparison(*destPath);
  else
    keys.destPath.reset();
}

// How long the service thread waits for a user's right to list a watch folder, and
// how many such checks may still be waiting (on servers that never answer), of one
// user and in all, before that user's next folder is refused without one: a user who
// stops a server of their own holds up only their own later checks.
constexpr std::chrono::milliseconds kFolderCheckBound{2000};
constexpr int kMostChecksWaitingOfAUser = 4;
constexpr int kMostChecksWaiting = 64;
std::mutex checksLock;
std::map<uid_t, int> checksWaitingByUser;  // guarded by checksLock; no entry at 0
int checksWaiting = 0;                     // guarded by checksLock

bool startCheck(uid_t user) {
  std::lock_guard<std::mutex> held(checksLock);
  auto found = checksWaitingByUser.find(user);
  if (checksWaiting >= kMostChecksWaiting ||
      (found != checksWaitingByUser.end() && found->second >= kMostChecksWaitingOfAUser))
    return false;
  ++checksWaitingByUser[user];
  ++checksWaiting;
  return true;
}

void endCheck(uid_t user) {
  std::lock_guard<std::mutex> held(checksLock);
  if (--checksWaitingByUser[user] <= 0) checksWaitingByUser.erase(user);
  --checksWaiting;
}

// userMayListFolder, asked on a thread of its own for at most kFolderCheckBound;
// nullopt when it has not answered by then. The check opens the folder as the user,
// and that open waits on the folder's file system: one whose server does not answer
// (a FUSE server stopped, perhaps by the user asking, on purpose) must not hold up the
// service thread, and every other client with it. A check that never ends keeps its
// thread, so few may wait at once.
std::optional<bool> userMayListFolderWithin(const platform::PeerCredentials& user, const std::string& folder,
                                            int* error) {
  struct Answer {
    std::mutex lock;
    std::condition_variable came;
    std::optional<bool> mayList;  // guarded by lock
    int error = 0;                // guarded by lock
  };
  if (!startCheck(user.uid)) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  std::thread([answer, user, folder] {
    int failure = 0;
    const bool mayList = userMayListFolder(user, folder, true, &failure);
    {
      std::lock_guard<std::mutex> held(answer->lock);
      answer->mayList = mayList;
      answer->error = failure;
    }
    answer->came.notify_all();
    endCheck(user.uid);
  }).detach();
  std::unique_lock<std::mutex> held(answer->lock);
  if (!answer->came.wait_for(held, kFolderCheckBound, [&] { return answer->mayList.has_value(); })) return std::nullopt;
  *error = answer->error;
  return answer->mayList;
}

}  // namespace

// Said before die()'s bare system error when the device refuses an ordinary user: the
// real device watches whole file systems (fanotify), which only root may do.
static void explainDeviceRefusal() {
  const int error = errno;
  if (error == EPERM)
    std::fputs(
        "mirvaned: the event device needs root rights: it watches whole file systems through fanotify,\n"
        "which only root may do. Run mirvaned as root (its launchd job does; by hand: sudo mirvaned).\n",
        stderr);
  errno = error;
}

[[noreturn]] void die() {
  std::perror(nullptr);
  std::fflush(stderr);
  // The other two threads are still running: end without running static
  // destructors under their feet.
  _exit(1);
}

FSLogger::FSLogger() {
  std::copy(std::begin(kEventSelection), std::end(kEventSelection), event_list);
  std::memset(large_buf, 0, sizeof large_buf);
}

FSLogger::~FSLogger() {
  // The daemon's own process never destroys its FSLogger; tests do, and then every
  // thread must be told to stop and be waited for.
  stop_.stopAll();
  if (serviceThread_.joinable()) serviceThread_.join();
  if (fanOutThread_.joinable()) fanOutThread_.join();
  platform::NSNotificationCenter::defaultCenter().removeObserver(this);
}

// ---------------------------------------------------------------------------
// Service thread

void FSLogger::runServer() {
  NSAssertOnThread(serviceThreadRole_);
  // The launch marker: an empty file written in place. A failure is of no consequence.
  int marker = ::open(platform::systemPath(kRunLaunchMarker).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (marker >= 0) ::close(marker);

  settings_ = loadDaemonSettings();
  userCapBytes_ = settings_.maxQueuedBytesPerUser;
  queueCapBytes_ = loadMaxQueuedBytes();

  _senderConnection = NSConnection::connection();
  if (_senderConnection && _senderConnection->registerName(kDaemonServiceName)) {
    NSLog("Starting daemon with name: {}", kDaemonServiceName);
    _senderConnection->setRootObject(this);
    platform::NSRunLoop& runLoop = platform::NSRunLoop::currentRunLoop();
    stop_.serviceLoopStarted(runLoop);
    platform::NSNotificationCenter::defaultCenter().addObserver(
        this, platform::NSConnectionDidDieNotification, nullptr,
        [this](const platform::NSNotification& notification) { notifyDisconnection(notification); });
    _senderConnection->setDelegate(this);

    while (!stop_.requested()) {
      if (!runLoop.runModeBeforeDate(platform::distantFuture())) break;
    }
    stop_.serviceLoopEnded();
  }

  // A pull still waiting gets its answer, an empty list, before its connection is
  // closed: a client must not take the stop for a failure of its own call.
  answerWaitingPulls();
  if (_senderConnection) _senderConnection->invalidate();
  _senderConnection.reset();
  NSLog("Terminating runloop");
  stop_.serviceFinished();
}

bool FSLogger::makeNewConnection(const std::shared_ptr<NSConnection>& newConnection,
                                 const std::shared_ptr<NSConnection>& /*parent*/) {
  NSAssertOnThread(serviceThreadRole_);
  if (!settings_.peers.accepts(newConnection->peerCredentials())) {
    if (auto line = peerRefusals_.lineFor(settings_.peers, newConnection->peerCredentials())) NSLog("{}", *line);
    return false;
  }
  _currentConnection = newConnection;
  return true;
}

void FSLogger::notifyDisconnection(const platform::NSNotification& /*notification*/) {
  NSAssertOnThread(serviceThreadRole_);
  NSLog("Disconnection noticed!");
  std::lock_guard<platform::NSLock> held(_thread_lock);
  std::vector<ClientKey> clients;
  clients.reserve(_ipcPaths.size());
  for (const auto& entry : _ipcPaths) clients.push_back(entry.first);
  // Every dead client is marked in this one walk: one that waited for a later
  // notice would keep its queue growing, and the daemon running, without end.
  for (const ClientKey& client : clients) {
    const std::shared_ptr<EventsQueue>& queue = _ipcPaths.at(client);
    const auto& connection = queue->handlingConnection();
    if (connection && connection->isValid()) continue;
    NSLog("Disconnection noticed for {}", platform::quotedForLog(client.rootForm()));
    queue->setMarkedDisconnected(true);
    addTimer(client);
  }
}

void FSLogger::addTimer(const ClientKey& client) {
  NSAssertOnThread(serviceThreadRole_);
  NSAssertLockHeld(_thread_lock);
  auto found = _ipcPaths.find(client);
  const std::string name = client.rootForm();
  NSLog("Launching disconnection timer for IPC Name: {}", platform::quotedForLog(name));
  if (found == _ipcPaths.end()) return;
  // A timer stored earlier is left to fire at its own time. Its user info names the
  // client as root would, which timerEnded reads back.
  found->second->setDisconnectTimer(platform::NSTimer::scheduledTimerWithTimeInterval(
      settings_.disconnectionGraceSeconds, [this](platform::NSTimer& timer) { timerEnded(timer); }, Value(name),
      false));
}

void FSLogger::timerEnded(platform::NSTimer& timer) {
  NSAssertOnThread(serviceThreadRole_);
  const Value& info = timer.userInfo();
  if (!info.is_string()) return;
  const std::string name = info.get<std::string>();
  std::shared_ptr<EventsQueue> queue = queueNamed(keyFor(nullptr, name));
  if (!queue || !queue->markedDisconnected()) return;
  // A pull that waits on a live connection keeps the client as one that starts now
  // would: a notice's walk may have marked the queue again after the pull began (its
  // registering connection is still the dead one), and dropping it now would stop
  // the daemon under the pull's feet.
  for (const auto& [number, pending] : pendingPulls_)
    if (pending.queue == queue && pending.connection->isValid() && pending.answer->isPending()) {
      queue->setMarkedDisconnected(false);
      return;
    }
  unregisterClient(name);
}

bool FSLogger::daemonIsAlive() { return true; }

// ---------------------------------------------------------------------------
// Main thread: device, clone, read loop

void FSLogger::startLogging() {
  NSAssertOnThread(mainThreadRole_);
  serviceThread_ = std::thread(&FSLogger::runServer, this);
  fanOutThread_ = std::thread(&FSLogger::prepareEventMessage, this);
  // Named for ps -L, top -H and the benchmark's split of the cost by thread.
  pthread_setname_np(serviceThread_.native_handle(), "service");
  pthread_setname_np(fanOutThread_.native_handle(), "fan-out");

  fd = platform::fsevents_open(O_RDONLY);
  if (fd < 0) {
    explainDeviceRefusal();
    die();
  }

  retrieve_ioctl.event_list = event_list;
  retrieve_ioctl.num_events = sizeof event_list;
  retrieve_ioctl.event_queue_depth = kCloneQueueDepth;
  retrieve_ioctl.fd = &newfd;
  if (platform::fsevents_ioctl(fd, FSEVENTS_CLONE, &retrieve_ioctl) < 0) die();
  ::close(fd);

  // From here a stop shuts the clone down to wake the read.
  stop_.publishClone(newfd);
  statusClone_.store(newfd);

  if (!stop_.requested()) readLoop();

  removeLaunchMarkers();
  NSLog("Terminating daemon");
  // Release the two thread objects: the process ends with this thread, whatever the
  // others are doing, and the daemon object outlives them all.
  serviceThread_.detach();
  fanOutThread_.detach();
}

void FSLogger::readLoop() {
  NSAssertOnThread(mainThreadRole_);
  std::chrono::milliseconds pause = kFirstReadPause;
  platform::FseventsReader reader(newfd);
  while (true) {
    ssize_t got = reader.read(large_buf, sizeof large_buf);
    n = static_cast<int32_t>(got);
    if (stop_.requested()) break;
    if (std::vector<std::string> lost = reader.takeLostFolders(); !lost.empty()) recordsLostUnder(lost);
    if (n >= 1) {
      pause = kFirstReadPause;
      processEventNotification(n);
      if (stop_.requested()) break;
      continue;
    }
    // Nothing read: retry after a pause, longer each time, so that a device that
    // keeps failing costs neither a core nor the log.
    if (n < 0 && errno == EINTR) continue;
    stop_.pauseAfterFailedRead(pause);
    pause = std::min(pause * 2, kLongestReadPause);
  }
}

// The device lost records under these watch folders: every queue whose filter passes
// one of them is told, as a capped queue is, and compares its folders again.
void FSLogger::recordsLostUnder(const std::vector<std::string>& folders) {
  NSAssertOnThread(mainThreadRole_);
  std::vector<std::shared_ptr<EventsQueue>> queues;
  {
    std::lock_guard<platform::NSLock> held(_thread_lock);
    for (const auto& entry : _ipcPaths) queues.push_back(entry.second);
  }
  std::vector<platform::FoldedKeys> keys;
  for (const std::string& folder : folders) keys.push_back({platform::foldForComparison(folder), std::nullopt});
  std::string told;
  for (const auto& queue : queues) {
    std::shared_ptr<const NSPredicate> filter = queue->filterPredicate();
    if (filter && std::any_of(keys.begin(), keys.end(),
                              [&](const platform::FoldedKeys& key) { return filter->evaluateWithObject(key); }))
      queue->recordsLost();
  }
  for (const std::string& folder : folders) told += (told.empty() ? "" : ", ") + platform::quotedForLog(folder);
  NSLog("Records were lost under {}: the clients watching there are told to compare their folders", told);
}

// The device is told every watch folder of every client (service thread, after each
// change of them), and a folder it cannot watch is said in the log.
void FSLogger::tellDeviceWatchFolders(const std::string& ipcName, const std::string* added) {
  NSAssertOnThread(serviceThreadRole_);
  std::vector<platform::FseventsWatchFolder> folders;
  for (const auto& [name, queue] : _ipcPaths)
    for (const auto& [folder, flag] : queue->watchFolders()) folders.push_back({folder, flag == "True"});
  platform::fsevents_watch_folders(std::move(folders));
  if (added == nullptr) return;
  if (std::optional<std::string> why = platform::fsevents_unwatched_reason(*added))
    NSLog("Client {} watches {}, whose changes cannot be reported: {}", platform::quotedForLog(ipcName),
          platform::quotedForLog(*added), *why);
}

void FSLogger::removeLaunchMarkers() {
  // The file manager's removal never follows a link and walks a tree by descriptors,
  // so whatever another user placed in /tmp under the marker's name cannot lead it
  // outside that entry.
  auto& fileManager = platform::NSFileManager::defaultManager();
  fileManager.removeItemAtPath(platform::systemPath(kTmpLaunchMarker));
  fileManager.removeItemAtPath(platform::systemPath(kRunLaunchMarker));
}

// ---------------------------------------------------------------------------
// Decoder hand-off

void FSLogger::processEventNotification(int32_t count) {
  NSAssertOnThread(mainThreadRole_);
  // The records of one read are handed over together: one lock, one wake-up of the
  // fan-out for the whole read rather than one for each record. A read takes well
  // under a millisecond to decode, and its records reach the clients in the same
  // order as before.
  EventList& decoded = decodedRecords_;
  decodeKernelEvents(large_buf, count, [&decoded](EventRecordRef record) { decoded.push_back(std::move(record)); });
  if (decoded.empty()) return;
  {
    std::lock_guard<platform::NSCondition> held(_processLock);
    _eventsListing.insert(_eventsListing.end(), std::make_move_iterator(decoded.begin()),
                          std::make_move_iterator(decoded.end()));
  }
  decoded.clear();  // keeps its room for the next read
  // Broadcast once the lock is let go: a fan-out woken while it is held would
  // only block on it again. (With nobody waiting, a broadcast costs nothing.)
  _processLock.broadcast();
}

// ---------------------------------------------------------------------------
// Fan-out thread

void FSLogger::prepareEventMessage() {
  if (stop_.requested()) return;
  while (true) {
    fanOutPass();
    if (stop_.requested()) return;
  }
}

void FSLogger::fanOutPass() {
  NSAssertOnThread(fanOutThreadRole_);
  EventList batch;
  {
    std::lock_guard<platform::NSCondition> held(_processLock);
    while (_eventsListing.empty() && !stop_.requested()) _processLock.wait();
    batch.swap(_eventsListing);
  }
  if (batch.empty()) return;

  std::vector<std::shared_ptr<EventsQueue>> queues;
  {
    std::lock_guard<platform::NSLock> held(_thread_lock);
    queues.reserve(_ipcPaths.size());
    for (const auto& entry : _ipcPaths) queues.push_back(entry.second);
  }
  if (queues.empty()) {
    visibility_.batchUnseen();
    return;
  }

  // Each queue's filter is read once per pass; the index is rebuilt only when one
  // of them was replaced (or the registry changed), and holds the filters it was
  // built from, so a filter replaced meanwhile stays alive while it is in use.
  // A queue of a client that is not root takes only the records it may see
  // (FolderVisibility.h); the cache behind that sees every record of the pass.
  //
  // A failure is caught for the queue it happened for, logged, and that queue takes
  // nothing of this batch; the others take theirs. What all queues share (the index,
  // a record's folding) is no one queue's: when it fails, each queue filters the
  // batch on its own instead, and a failure there is that queue's again.
  static const FilterIndex::Filter passesNothing = NSPredicate::orPredicateWithSubpredicates({});
  const size_t count = queues.size();
  static const FolderVisibility::WatchRoots noRoots;
  std::vector<FilterIndex::Filter> filters(count);
  std::vector<std::shared_ptr<const FolderVisibility::WatchRoots>> roots(count);
  std::vector<FolderVisibility::Viewer*> viewers(count, nullptr);
  std::vector<EventList> selections(count);
  std::vector<bool> failed(count, false);
  auto caught = [&](size_t i, const std::exception& error) {
    NSLog("Exception caught: {}", error.what());
    failed[i] = true;
    filters[i] = passesNothing;
    selections[i].clear();
  };
  auto take = [&](size_t i, const EventRecordRef& record) {
    if (viewers[i] == nullptr) {
      selections[i].push_back(record);
      return;
    }
    EventRecordRef shown = visibility_.visibleForm(*viewers[i], roots[i] ? *roots[i] : noRoots, record);
    if (!shown) return;
    // The one side of a move that the client may see must pass its filter alone.
    if (shown.get() != record.get() && filters[i] != nullptr &&
        !filters[i]->evaluateWithObject({platform::foldForComparison(*shown->path()), std::string()}))
      return;
    selections[i].push_back(std::move(shown));
  };

  visibility_.beginPass();
  bool anyRestricted = false;
  for (size_t i = 0; i < count; ++i) {
    try {
      EventsQueue::Filtering filtering = queues[i]->filtering();
      filters[i] = std::move(filtering.predicate);
      roots[i] = std::move(filtering.roots);
      if (const auto& credentials = queues[i]->restrictedTo()) {
        viewers[i] = &visibility_.viewerFor(*credentials);
        anyRestricted = true;
      }
    } catch (const std::exception& error) {
      caught(i, error);
    }
  }
  if (!anyRestricted) visibility_.batchUnseen();

  try {
    if (!filterIndex_ || !filterIndex_->builtFrom(filters)) filterIndex_ = std::make_unique<FilterIndex>(filters);
    std::vector<uint32_t> restrictedUnfiltered;
    for (size_t i = 0; i < count; ++i)
      if (viewers[i] != nullptr && filters[i] == nullptr) restrictedUnfiltered.push_back(static_cast<uint32_t>(i));
    if (filterIndex_->hasTerms() || anyRestricted) {
      // Each record's texts are folded once per pass, whatever the number of queues.
      platform::FoldedKeys keys;
      std::vector<uint32_t> positions;
      for (const EventRecordRef& record : batch) {
        if (anyRestricted) visibility_.noteRecord(*record);
        if (filterIndex_->hasTerms()) {
          foldKeys(*record, keys);
          filterIndex_->match(keys, positions, false);
        } else {
          positions.clear();
        }
        positions.insert(positions.end(), restrictedUnfiltered.begin(), restrictedUnfiltered.end());
        for (uint32_t position : positions) {
          if (failed[position]) continue;
          try {
            take(position, record);
          } catch (const std::exception& error) {
            caught(position, error);
          }
        }
      }
    }
  } catch (const std::exception&) {
    filterIndex_.reset();
    visibility_.batchUnseen();
    for (size_t i = 0; i < count; ++i) {
      if (failed[i] || (filters[i] == nullptr && viewers[i] == nullptr)) continue;
      selections[i].clear();
      try {
        platform::FoldedKeys keys;
        for (const EventRecordRef& record : batch) {
          if (viewers[i] != nullptr) visibility_.noteRecord(*record);
          if (filters[i] != nullptr) foldKeys(*record, keys);
          if (filters[i] == nullptr || filters[i]->evaluateWithObject(keys)) take(i, record);
        }
      } catch (const std::exception& error) {
        caught(i, error);
      }
    }
  }

  std::vector<bool> delivered(count, false);
  for (size_t i = 0; i < count; ++i) {
    if (failed[i]) continue;
    EventsQueue& queue = *queues[i];
    try {
      if (filters[i] == nullptr && viewers[i] == nullptr)
        queue.putList(batch);
      else if (!selections[i].empty())
        queue.putList(selections[i]);
      else
        continue;
      delivered[i] = true;
      if (queue.takeCapReachedNotice()) logCapReached(queue);
    } catch (const std::exception& error) {
      NSLog("Exception caught: {}", error.what());
    }
  }
  capUsersOverTheirBytes(queues, delivered);
}

// What one user's queues hold together is bounded as one queue's is: a user may
// register up to maxQueuesPerUser queues, and each may hold up to its own cap, which
// together could still run the root daemon out of memory. Past the user's bound its
// largest queue is capped, as if it had reached its own cap, until the user is under
// the bound again; the rest of its queues, and every other user's, lose nothing.
// Looked at after a pass that put records into one of the user's queues (pulls only
// ever lower the total); root's queues are not bounded.
void FSLogger::capUsersOverTheirBytes(const std::vector<std::shared_ptr<EventsQueue>>& queues,
                                      const std::vector<bool>& delivered) {
  const size_t cap = userCapBytes_;
  std::map<uid_t, std::vector<EventsQueue*>> byUser;
  for (size_t i = 0; i < queues.size(); ++i)
    if (delivered[i] && queues[i]->ownerUid() != 0) byUser[queues[i]->ownerUid()];
  if (byUser.empty()) return;
  for (const auto& queue : queues)
    if (auto found = byUser.find(queue->ownerUid()); found != byUser.end()) found->second.push_back(queue.get());
  for (auto& [uid, owned] : byUser) {
    try {
      std::vector<size_t> held;
      size_t total = 0;
      for (EventsQueue* queue : owned) total += held.emplace_back(queue->heldBytes());
      // By the amounts read above: a pull on the service thread may lower them
      // meanwhile, and each queue is capped at most once here whatever it holds now.
      while (total > cap) {
        const size_t largest = static_cast<size_t>(std::max_element(held.begin(), held.end()) - held.begin());
        total -= held[largest];
        held[largest] = 0;
        if (owned[largest]->capForItsUser(cap)) logUserCapReached(*owned[largest], uid, cap);
      }
    } catch (const std::exception& error) {
      NSLog("Exception caught: {}", error.what());
    }
  }
}

std::string FSLogger::nameOf(const EventsQueue& queue) {
  std::lock_guard<platform::NSLock> held(_thread_lock);
  for (const auto& [client, registered] : _ipcPaths)
    if (registered.get() == &queue) return client.rootForm();
  return std::string();  // unregistered meanwhile
}

void FSLogger::logCapReached(const EventsQueue& queue) {
  const std::string name = nameOf(queue);
  NSLog("Client {} reached its cap of {} bytes of queued records; its records are dropped until it pulls",
        platform::quotedForLog(name), queue.capBytes());
}

void FSLogger::logUserCapReached(const EventsQueue& queue, uid_t uid, size_t capBytes) {
  const std::string name = nameOf(queue);
  NSLog(
      "The queues of uid {} hold more than {} bytes of records together: client {}, the largest, has its records "
      "dropped until it pulls",
      uid, capBytes, platform::quotedForLog(name));
}

// ---------------------------------------------------------------------------
// Client registry and watch filters

namespace {

std::vector<std::string> splitDescriptor(const std::string& descriptor) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t separator = descriptor.find("::", start);
    if (separator == std::string::npos) {
      parts.push_back(descriptor.substr(start));
      return parts;
    }
    parts.push_back(descriptor.substr(start, separator - start));
    start = separator + 2;
  }
}

// The list as one log line: ("c1", "/Users/u/Sync").
std::string describeParts(const std::optional<std::vector<std::string>>& parts) {
  if (!parts) return "(null)";
  std::string text = "(";
  for (size_t i = 0; i < parts->size(); ++i) {
    if (i != 0) text += ", ";
    text += Value((*parts)[i]).dump();
  }
  return text + ")";
}

void appendFolderTerms(std::vector<std::shared_ptr<const NSPredicate>>& terms, const std::string& folder,
                       const std::string& flag) {
  auto test = flag == "True" ? NSPredicate::Test::beginsWith : NSPredicate::Test::equals;
  terms.push_back(NSPredicate::comparison(NSPredicate::Key::path, test, folder));
  terms.push_back(NSPredicate::comparison(NSPredicate::Key::destPath, test, folder));
}

// A record as the dictionary {"action", "path", "destPath"} with the keys it has,
// in the order a dictionary value lists them.
void writeRecord(platform::EncodedValueWriter& out, const EventRecord& record) {
  auto path = record.path();
  auto destPath = record.destPath();
  out.map(1 + (path ? 1 : 0) + (destPath ? 1 : 0));
  out.string("action");
  out.integer(record.action());
  if (destPath) {
    out.string("destPath");
    out.string(*destPath);
  }
  if (path) {
    out.string("path");
    out.string(*path);
  }
}

}  // namespace

// Written straight in the wire's encoding: a dictionary value per record costs a
// tree of allocations that is thrown away as soon as it is encoded.
void writeRecords(platform::EncodedValueWriter& list, const EventList& events) {
  std::size_t bytes = 8;
  for (const EventRecordRef& record : events) bytes += 32 + record->textBytes();
  list.reserve(bytes);
  list.array(events.size());
  for (const EventRecordRef& record : events) writeRecord(list, *record);
}

Value encodeRecords(const EventList& events) {
  platform::EncodedValueWriter list;
  writeRecords(list, events);
  return list.take();
}

std::optional<ClientKey> ClientKey::fromRootForm(const std::string& text) {
  if (text.size() < 3 || text[0] != '~') return std::nullopt;
  const size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 1 || (text[1] == '0' && slash != 2)) return std::nullopt;
  uint64_t uid = 0;
  for (size_t i = 1; i < slash; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    uid = uid * 10 + static_cast<uint64_t>(text[i] - '0');
    if (uid >= UINT32_MAX) return std::nullopt;  // (uid_t)-1 is nobody's
  }
  return ClientKey(static_cast<uid_t>(uid), text.substr(slash + 1));
}

std::string ClientKey::rootForm() const { return uid == 0 ? name : fmt::format("~{}/{}", uid, name); }

ClientKey FSLogger::keyFor(const platform::PeerCredentials* caller, const std::string& ipcName) {
  if (caller != nullptr) return ClientKey(caller->uid, ipcName);
  if (auto other = ClientKey::fromRootForm(ipcName)) return *other;
  return ClientKey(ipcName);
}

std::shared_ptr<EventsQueue> FSLogger::queueNamed(const ClientKey& client) {
  // Only the service thread changes the registry, and this runs on it: no lock.
  NSAssertOnThread(serviceThreadRole_);
  auto found = _ipcPaths.find(client);
  return found == _ipcPaths.end() ? nullptr : found->second;
}

size_t FSLogger::queuesOf(uid_t uid) const {
  // The registry is ordered by user first: one user's queues lie side by side.
  auto first = _ipcPaths.lower_bound(ClientKey(uid, std::string()));
  auto last = uid == UINT32_MAX ? _ipcPaths.end() : _ipcPaths.lower_bound(ClientKey(uid + 1, std::string()));
  return static_cast<size_t>(std::distance(first, last));
}

bool FSLogger::registerClient(const std::optional<std::string>& descriptor) {
  return registerClient(nullptr, descriptor);
}

bool FSLogger::registerClient(const platform::PeerCredentials* caller, const std::optional<std::string>& descriptor) {
  NSAssertOnThread(serviceThreadRole_);
  std::optional<std::vector<std::string>> parts;
  if (descriptor) parts = splitDescriptor(*descriptor);
  NSLog("IPC Descs {}", platform::quotedForLog(describeParts(parts)));
  if (!parts || parts->size() > 2) return false;

  // A registration is always in the caller's own space: root's form of another
  // user's name is not for registering (it would take that user's name).
  const ClientKey client = caller != nullptr ? ClientKey(caller->uid, parts->front()) : ClientKey(parts->front());
  if (caller == nullptr && ClientKey::fromRootForm(client.name)) {
    if (firstRefusalOfConnection())
      NSLog("Refused call {}", platform::quotedForLog("registerClient:: " + client.name +
                                                      " names another user's queue, which only that user registers"));
    return false;
  }
  const bool withFolder = parts->size() == 2 && !(*parts)[1].empty();
  if (withFolder) checkWatchFolder(caller, "registerClient:", (*parts)[1]);
  NSLog("Client registered: {}", platform::quotedForLog(client.rootForm()));

  std::unique_lock<platform::NSLock> held(_thread_lock);
  if (caller != nullptr && _ipcPaths.count(client) == 0 && queuesOf(caller->uid) >= settings_.maxQueuesPerUser) {
    held.unlock();
    if (firstRefusalOfConnection())
      NSLog("Refused call {}",
            platform::quotedForLog(fmt::format("registerClient:: uid {} has {} queues registered, the most one "
                                               "user may have (max-queues-per-user)",
                                               caller->uid, settings_.maxQueuesPerUser)));
    return false;
  }
  _ipcPaths.erase(client);
  auto queue = std::make_shared<EventsQueue>(queueCapBytes_);
  queue->setHandlingConnection(_currentConnection);
  if (caller != nullptr) queue->setOwner(caller->uid, std::make_shared<const platform::PeerCredentials>(*caller));
  if (withFolder) {
    queue->watchFolders()[(*parts)[1]] = "True";
    rebuildFilter(*queue);
  }
  _currentConnection.reset();
  _ipcPaths[client] = std::move(queue);
  _alreadyRegistered = true;
  held.unlock();
  tellDeviceWatchFolders(client.rootForm(), withFolder ? &(*parts)[1] : nullptr);
  return true;
}

void FSLogger::rebuildFilter(EventsQueue& queue) {
  NSAssertOnThread(serviceThreadRole_);
  std::vector<std::shared_ptr<const NSPredicate>> terms;
  for (const auto& [folder, flag] : queue.watchFolders()) appendFolderTerms(terms, folder, flag);
  installFilter(queue, terms);
}

void FSLogger::installFilter(EventsQueue& queue, const std::vector<std::shared_ptr<const NSPredicate>>& terms) {
  auto roots = std::make_shared<EventsQueue::WatchRoots>();
  for (const auto& [folder, flag] : queue.watchFolders()) roots->push_back(folder);
  queue.setFilterPredicate(NSPredicate::orPredicateWithSubpredicates(terms), std::move(roots));
}

void FSLogger::checkWatchFolder(const platform::PeerCredentials* caller, const std::string& selector,
                                const std::string& folder) {
  // A watch folder's links are followed, as inotify follows them: the check is of
  // what the caller asks for, with its own rights.
  int error = 0;
  if (caller == nullptr) return;
  std::optional<bool> mayList = userMayListFolderWithin(*caller, folder, &error);
  if (!mayList)
    refuseCaller(selector,
                 fmt::format("uid {} cannot list the folder {}: its file system does not answer", caller->uid, folder));
  if (!*mayList)
    refuseCaller(selector, fmt::format("uid {} cannot list the folder {}: {}", caller->uid, folder, strerror(error)));
}

void FSLogger::updatePredicateWithPath(const std::string& path, const std::string& ipcName,
                                       const std::optional<std::string>& recursive) {
  updatePredicateWithPath(nullptr, path, ipcName, recursive);
}

void FSLogger::updatePredicateWithPath(const platform::PeerCredentials* caller, const std::string& path,
                                       const std::string& ipcName, const std::optional<std::string>& recursive) {
  const char* selector = "updatePredicateWithPath:forEventQueue:recursive:";
  std::shared_ptr<EventsQueue> queue = queueNamed(keyFor(caller, ipcName));
  if (!queue) return;
  if (recursive) {
    checkWatchFolder(caller, selector, path);
    queue->watchFolders()[path] = *recursive;
  } else {
    queue->watchFolders().erase(path);
  }
  rebuildFilter(*queue);
  tellDeviceWatchFolders(ipcName, recursive ? &path : nullptr);
}

void FSLogger::removePredicatePath(const std::string& path, const std::string& ipcName) {
  removePredicatePath(nullptr, path, ipcName);
}

void FSLogger::removePredicatePath(const platform::PeerCredentials* caller, const std::string& path,
                                   const std::string& ipcName) {
  std::shared_ptr<EventsQueue> queue = queueNamed(keyFor(caller, ipcName));
  if (!queue) return;
  std::vector<std::shared_ptr<const NSPredicate>> terms;
  bool found = false;
  for (const auto& [folder, flag] : queue->watchFolders()) {
    if (folder == path) {
      found = true;
      continue;
    }
    appendFolderTerms(terms, folder, flag);
  }
  if (found) queue->watchFolders().erase(path);
  installFilter(*queue, terms);
  tellDeviceWatchFolders(ipcName, nullptr);
}

void FSLogger::unregisterClient(const std::string& ipcName) { unregisterClient(nullptr, ipcName); }

void FSLogger::unregisterClient(const platform::PeerCredentials* caller, const std::string& ipcName) {
  NSAssertOnThread(serviceThreadRole_);
  const ClientKey client = keyFor(caller, ipcName);
  NSLog("Unregistering client {}", platform::quotedForLog(client.rootForm()));
  bool stop;
  {
    std::lock_guard<platform::NSLock> held(_thread_lock);
    _ipcPaths.erase(client);
    stop = _ipcPaths.empty();
    stop_.decide(stop);
  }
  tellDeviceWatchFolders(ipcName, nullptr);
  if (stop) stop_.wake();
}

std::optional<EventList> FSLogger::getEventsList(const std::string& ipcName) { return getEventsList(nullptr, ipcName); }

std::optional<EventList> FSLogger::getEventsList(const platform::PeerCredentials* caller, const std::string& ipcName) {
  std::shared_ptr<EventsQueue> queue = queueNamed(keyFor(caller, ipcName));
  if (!queue) return std::nullopt;
  // The daemon's own call has no connection to be dead: it counts as a live pull,
  // and, as every pull, clears the mark when it starts (see pullWithoutWaiting).
  queue->setMarkedDisconnected(false);
  return queue->get();
}

// A pull over the service that finds its queue empty does not wait on the service
// thread, as get does: that held every other peer (hellos, registrations, other
// pulls, death notices, grace timers) for up to 3 s behind one idle client. Its
// answer is deferred instead: sent when the fan-out next puts records into the
// queue, or as nothing when kPullWait has passed without any. The caller sees the
// same call as before, waiting up to 3 s; its connection serves nothing else
// meanwhile, so each peer's calls keep their order, and its death is noticed once
// the answer has gone, as before.
//
// The pull that keeps a marked client is judged here, when it starts, on the service
// thread: one over a live connection clears the mark at once, so that a grace timer
// firing while it waits leaves the client be; one over a connection already dead
// clears nothing, and the client is dropped after its grace. The end of the pull
// (an arrival, handed over from the fan-out thread, or the time-out) changes no mark:
// a connection that died meanwhile has been marked by its notice, which must stand.
Value FSLogger::pullWithoutWaiting(const std::shared_ptr<EventsQueue>& queue,
                                   const std::shared_ptr<NSConnection>& connection) {
  NSAssertOnThread(serviceThreadRole_);
  if (connection->isValid()) queue->setMarkedDisconnected(false);
  std::shared_ptr<platform::NSDeferredAnswer> answer = NSConnection::deferAnswerForCurrentRequest();
  const uint64_t pull = nextPull_++;
  PendingPull pending;
  pending.queue = queue;
  pending.connection = connection;
  pending.answer = answer;
  std::weak_ptr<platform::NSDeferredAnswer> weakAnswer = answer;
  // The arrival comes on the fan-out thread; the pull is finished on the service thread.
  std::optional<EventList> batch = queue->takeOrAwait(
      [this, weakAnswer, pull] {
        if (auto waiting = weakAnswer.lock()) waiting->performOnServingThread([this, pull] { finishPull(pull, true); });
      },
      pending.ticket);
  if (batch) {
    answerRecords(*answer, *batch);
    return nullptr;
  }
  pending.timer = platform::NSTimer::scheduledTimerWithTimeInterval(
      std::chrono::duration<double>(EventsQueue::kPullWait).count(),
      [this, pull](platform::NSTimer&) { finishPull(pull, false); }, Value(), false);
  pendingPulls_.emplace(pull, std::move(pending));
  return nullptr;
}

void FSLogger::finishPull(uint64_t pull, bool arrived) {
  NSAssertOnThread(serviceThreadRole_);
  auto found = pendingPulls_.find(pull);
  if (found == pendingPulls_.end()) return;  // the other of arrival and time-out came first
  PendingPull pending = std::move(found->second);
  pendingPulls_.erase(found);
  if (pending.timer) pending.timer->invalidate();
  if (!arrived) pending.queue->cancelArrival(pending.ticket);
  // A connection that ended meanwhile takes nothing: the records stay queued, and the
  // mark its death sets stays for the grace timer.
  if (!pending.answer->isPending()) return;
  std::optional<EventList> batch;
  try {
    if (arrived) batch = pending.queue->take();
  } catch (const EventsQueue::RecordsDropped& dropped) {
    pending.answer->raise(dropped.reason());
    return;
  }
  if (batch)
    answerRecords(*pending.answer, *batch);
  else
    pending.answer->answer(Value());
}

void FSLogger::answerWaitingPulls() {
  NSAssertOnThread(serviceThreadRole_);
  auto pulls = std::move(pendingPulls_);
  pendingPulls_.clear();
  for (auto& [number, pending] : pulls) {
    if (pending.timer) pending.timer->invalidate();
    pending.queue->cancelArrival(pending.ticket);
    if (pending.answer->isPending()) answerRecords(*pending.answer, EventList{});
  }
}

// The records taken from the queue go straight into the answer's frame: no value is
// made of them, and no copy of their encoding.
void FSLogger::answerRecords(platform::NSDeferredAnswer& answer, const EventList& batch) {
  answer.answerSpelled([&batch](platform::EncodedValueWriter& list) { writeRecords(list, batch); });
}

// ---------------------------------------------------------------------------
// Refusals of remote calls

[[noreturn]] void refuseCall(const std::string& selector, const std::string& why) {
  std::string reason = selector + ": " + why;
  NSLog("Refused call {}", platform::quotedForLog(reason));
  throw NSException(reason);
}

bool FSLogger::firstRefusalOfConnection() {
  NSAssertOnThread(serviceThreadRole_);
  // A peer that repeats a refused call gets its failure every time, and one log line
  // in all: the log must not grow at a peer's pace.
  std::shared_ptr<NSConnection> connection = NSConnection::connectionForCurrentRequest();
  if (!connection) return true;
  std::erase_if(refusalsLogged_, [](const std::weak_ptr<NSConnection>& logged) { return logged.expired(); });
  for (const auto& logged : refusalsLogged_)
    if (logged.lock() == connection) return false;
  refusalsLogged_.push_back(connection);
  return true;
}

void FSLogger::refuseCaller(const std::string& selector, const std::string& why) {
  std::string reason = selector + ": " + why;
  if (firstRefusalOfConnection()) NSLog("Refused call {}", platform::quotedForLog(reason));
  throw NSException(reason);
}
