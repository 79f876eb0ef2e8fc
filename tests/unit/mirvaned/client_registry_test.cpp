// The client registry, the watch filters and the fan-out, driven in-process one
// pass at a time: no threads, sockets or devices.
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "FSLogger.h"
#include "FSLoggerTestPeer.h"
#include "TestSupport.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

EventRecordRef record(int32_t action, std::optional<std::string> path, std::optional<std::string> destPath = "") {
  return EventRecord::make(action, path, destPath);
}

class Registry : public testing::Test {
 protected:
  // Hands the records to the fan-out as the decoder would, and runs one pass.
  void fanOut(const EventList& records) {
    {
      std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(daemon));
      FSLoggerTestPeer::eventsListing(daemon).insert(FSLoggerTestPeer::eventsListing(daemon).end(), records.begin(),
                                                     records.end());
    }
    daemon.fanOutPass();
  }

  // What the client would pull now, without waiting for the time-out.
  std::vector<std::string> queued(const ClientKey& name) {
    std::vector<std::string> paths;
    auto found = FSLoggerTestPeer::ipcPaths(daemon).find(name);
    if (found == FSLoggerTestPeer::ipcPaths(daemon).end()) return paths;
    found->second->put(record(0, "<end>"));  // so the pull never waits
    std::optional<EventList> pulled = found->second->get();
    for (const auto& r : *pulled) {
      std::string path(r->path().value_or("<none>"));
      if (path != "<end>") paths.push_back(path);
    }
    return paths;
  }

  // The same, as "action path" or "action path -> destPath" for a move.
  std::vector<std::string> queuedRecords(const ClientKey& name) {
    std::vector<std::string> records;
    auto found = FSLoggerTestPeer::ipcPaths(daemon).find(name);
    if (found == FSLoggerTestPeer::ipcPaths(daemon).end()) return records;
    found->second->put(record(0, "<end>"));
    std::optional<EventList> pulled = found->second->get();
    for (const auto& r : *pulled) {
      std::string path(r->path().value_or("<none>"));
      if (path == "<end>") continue;
      std::string text = std::to_string(r->action()) + " " + path;
      if (!r->destPath().value_or("").empty()) text += " -> " + std::string(*r->destPath());
      records.push_back(text);
    }
    return records;
  }

  FSLogger daemon;
};

}  // namespace

TEST_F(Registry, DescriptorsSplitAtEveryDoubleColon) {
  struct Case {
    std::optional<std::string> descriptor;
    bool registered;
    std::string name;
    std::optional<std::string> folder;  // the one recursive folder, if any
  };
  const std::vector<Case> cases = {
      {"c1::/Users/u/Sync", true, "c1", "/Users/u/Sync"},
      {"c1", true, "c1", std::nullopt},
      {"c1::", true, "c1", std::nullopt},
      {"::/x", true, "", "/x"},
      {"", true, "", std::nullopt},
      {":::x", true, "", ":x"},
      {"a::b::c", false, "", std::nullopt},
      {"a::::", false, "", std::nullopt},
      {std::nullopt, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor.value_or("<none>"));
    FSLogger fresh;
    EXPECT_EQ(fresh.registerClient(c.descriptor), c.registered);
    if (!c.registered) {
      EXPECT_TRUE(FSLoggerTestPeer::ipcPaths(fresh).empty());
      EXPECT_FALSE(FSLoggerTestPeer::alreadyRegistered(fresh));
      continue;
    }
    ASSERT_EQ(FSLoggerTestPeer::ipcPaths(fresh).count(c.name), 1u);
    const auto& queue = FSLoggerTestPeer::ipcPaths(fresh).at(c.name);
    if (c.folder) {
      EXPECT_EQ(queue->watchFolders(), (std::map<std::string, std::string>{{*c.folder, "True"}}));
      EXPECT_NE(queue->filterPredicate(), nullptr);
    } else {
      EXPECT_TRUE(queue->watchFolders().empty());
      EXPECT_EQ(queue->filterPredicate(), nullptr);
    }
  }
}

TEST_F(Registry, RegistrationLogsTheDescriptorPartsAndTheName) {
  CaptureStderr();
  daemon.registerClient(std::string("c1::/Users/u/Sync"));
  daemon.registerClient(std::string("a::b::c"));
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("IPC Descs (\"c1\", \"/Users/u/Sync\")\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Client registered: c1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("IPC Descs (\"a\", \"b\", \"c\")\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Client registered: a"), std::string::npos) << log;
}

TEST_F(Registry, RecursiveFolderTakesPrefixesAsStringsWithoutCaseOrAccents) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1::/Users/u/Sync")));
  fanOut({record(1, "/users/u/sync/a.txt"), record(3, "/Users/u/Sync"), record(2, "/Users/u/Syncing/b"),
          record(1, "/Users/u/Other/c"), record(4, "/Users/u/Other/d", "/USERS/U/SYNC/d"),
          record(4, "/Users/u/Sync/e", "/elsewhere/e"), record(4, std::nullopt, std::nullopt)});
  EXPECT_EQ(queued("c1"), (std::vector<std::string>{"/users/u/sync/a.txt", "/Users/u/Sync", "/Users/u/Syncing/b",
                                                    "/Users/u/Other/d", "/Users/u/Sync/e"}));
}

TEST_F(Registry, FolderChangesRebuildTheFilter) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1::/x")));

  // Any flag but "True" makes the folder exact.
  daemon.updatePredicateWithPath("/x", "c1", std::string("true"));
  fanOut({record(1, "/x"), record(1, "/x/f")});
  EXPECT_EQ(queued("c1"), std::vector<std::string>{"/x"});

  // A second folder, recursive.
  daemon.updatePredicateWithPath("/y", "c1", std::string("True"));
  fanOut({record(1, "/x/f"), record(1, "/y/f")});
  EXPECT_EQ(queued("c1"), std::vector<std::string>{"/y/f"});

  // An absent flag removes the folder.
  daemon.updatePredicateWithPath("/y", "c1", std::nullopt);
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->watchFolders().count("/y"), 0u);

  // Removal compares the path exactly: another case removes nothing.
  daemon.removePredicatePath("/X", "c1");
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->watchFolders().size(), 1u);

  // Removing the last folder leaves a filter that passes nothing.
  daemon.removePredicatePath("/x", "c1");
  EXPECT_TRUE(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->watchFolders().empty());
  fanOut({record(1, "/x"), record(1, "/anything")});
  EXPECT_TRUE(queued("c1").empty());

  // Folder operations on a name that is not registered do nothing.
  daemon.updatePredicateWithPath("/z", "nobody", std::string("True"));
  daemon.removePredicatePath("/z", "nobody");
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).size(), 1u);
}

TEST_F(Registry, RemovingAnUnknownFolderStillInstallsAFilter) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1")));
  ASSERT_EQ(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->filterPredicate(), nullptr);
  daemon.removePredicatePath("/not-there", "c1");
  EXPECT_NE(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->filterPredicate(), nullptr);
  fanOut({record(1, "/a")});
  EXPECT_TRUE(queued("c1").empty());
}

TEST_F(Registry, ReRegistrationReplacesTheQueue) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1::/x")));
  fanOut({record(1, "/x/old")});
  FSLoggerTestPeer::ipcPaths(daemon).at("c1")->setMarkedDisconnected(true);

  ASSERT_TRUE(daemon.registerClient(std::string("c1::/y")));
  const auto& queue = FSLoggerTestPeer::ipcPaths(daemon).at("c1");
  EXPECT_FALSE(queue->markedDisconnected());
  EXPECT_EQ(queue->watchFolders(), (std::map<std::string, std::string>{{"/y", "True"}}));
  fanOut({record(1, "/x/new"), record(1, "/y/new")});
  EXPECT_EQ(queued("c1"), std::vector<std::string>{"/y/new"});  // nothing of the old queue
}

TEST_F(Registry, UnregistrationSetsTheStopFlagWhenTheRegistryEmpties) {
  ASSERT_TRUE(daemon.registerClient(std::string("a")));
  ASSERT_TRUE(daemon.registerClient(std::string("b")));
  daemon.unregisterClient("a");
  EXPECT_FALSE(FSLoggerTestPeer::terminateServer(daemon));
  daemon.unregisterClient("unknown");
  EXPECT_FALSE(FSLoggerTestPeer::terminateServer(daemon));
  // A registration leaves the flag alone; the last unregistration sets it.
  daemon.unregisterClient("b");
  EXPECT_TRUE(FSLoggerTestPeer::terminateServer(daemon));
}

TEST_F(Registry, UnregisteringWhileEmptyStops) {
  daemon.unregisterClient("never-registered");
  EXPECT_TRUE(FSLoggerTestPeer::terminateServer(daemon));
}

TEST_F(Registry, PullOfAnUnknownNameAnswersNothingAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(daemon.getEventsList("nobody").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Registry, PullClearsTheDisconnectionMark) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1")));
  FSLoggerTestPeer::ipcPaths(daemon).at("c1")->setMarkedDisconnected(true);
  fanOut({record(1, "/a"), record(1, "/b")});
  auto pulled = daemon.getEventsList("c1");
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->size(), 2u);
  EXPECT_FALSE(FSLoggerTestPeer::ipcPaths(daemon).at("c1")->markedDisconnected());
}

TEST_F(Registry, FanOutSharesRecordsAndKeepsBatchOrder) {
  ASSERT_TRUE(daemon.registerClient(std::string("all")));
  ASSERT_TRUE(daemon.registerClient(std::string("some::/s")));
  EventList batch = {record(1, "/s/1"), record(1, "/t/2"), record(1, "/s/3")};
  fanOut(batch);
  fanOut({record(1, "/s/4")});
  EXPECT_EQ(queued("all"), (std::vector<std::string>{"/s/1", "/t/2", "/s/3", "/s/4"}));
  EXPECT_EQ(queued("some"), (std::vector<std::string>{"/s/1", "/s/3", "/s/4"}));

  // One record object, shared by every queue that selected it.
  ASSERT_TRUE(daemon.registerClient(std::string("again")));
  ASSERT_TRUE(daemon.registerClient(std::string("again2")));
  EventRecordRef shared = record(1, "/s/5");
  fanOut({shared});
  auto a = FSLoggerTestPeer::ipcPaths(daemon).at("again")->get();
  auto b = FSLoggerTestPeer::ipcPaths(daemon).at("again2")->get();
  ASSERT_TRUE(a && b && a->size() == 1 && b->size() == 1);
  EXPECT_EQ((*a)[0].get(), shared.get());
  EXPECT_EQ((*b)[0].get(), shared.get());
}

TEST_F(Registry, AQueueWhoseFilterPassesNothingIsNotWoken) {
  ASSERT_TRUE(daemon.registerClient(std::string("c1::/watched")));
  // The pull runs on this thread, which plays the service thread; the fan-out on another.
  std::shared_ptr<EventsQueue> queue = FSLoggerTestPeer::ipcPaths(daemon).at("c1");
  bool pullWaited = false;
  std::thread fanOutThread([&] {
    pullWaited = testsupport::waitFor([&] { return queue->waitingPulls() == 1; });
    fanOut({record(1, "/elsewhere")});
  });
  std::optional<EventList> pulled = daemon.getEventsList("c1");
  fanOutThread.join();
  EXPECT_TRUE(pullWaited);
  EXPECT_FALSE(pulled.has_value());  // the pull ran into its time-out
}

namespace {
class FailingQueue : public EventsQueue {
 public:
  void putList(const EventList&) override { throw std::runtime_error("queue is broken"); }
};
}  // namespace

TEST_F(Registry, AFailingQueueDoesNotKeepTheBatchFromTheOthers) {
  ASSERT_TRUE(daemon.registerClient(std::string("a")));
  FSLoggerTestPeer::ipcPaths(daemon)["b-broken"] = std::make_shared<FailingQueue>();
  ASSERT_TRUE(daemon.registerClient(std::string("c")));
  CaptureStderr();
  fanOut({record(1, "/f")});
  std::string log = GetCapturedStderr();
  EXPECT_EQ(queued("a"), std::vector<std::string>{"/f"});
  EXPECT_EQ(queued("c"), std::vector<std::string>{"/f"});
  size_t first = log.find("Exception caught: queue is broken\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Exception caught", first + 1), std::string::npos) << "logged once";
}

namespace {
// A queue whose filter cannot be read: the failure comes while the batch is filtered.
class UnreadableFilterQueue : public EventsQueue {
 public:
  Filtering filtering() const override {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "filter lock");
  }
};
}  // namespace

TEST_F(Registry, AQueueThatFailsWhileFilteringLosesOnlyItsOwnSelection) {
  testsupport::TempDir dir;
  const std::string open = dir.path().string();
  platform::PeerCredentials nobody;
  nobody.uid = nobody.gid = 65534;
  // Every kind of queue the pass treats apart, with the failing ones among them.
  ASSERT_TRUE(daemon.registerClient(std::string("a-all")));
  FSLoggerTestPeer::ipcPaths(daemon)["b-broken"] = std::make_shared<UnreadableFilterQueue>();
  ASSERT_TRUE(daemon.registerClient("c-filtered::" + open));
  ASSERT_TRUE(daemon.registerClient(&nobody, "d-user::" + open));
  ASSERT_TRUE(daemon.registerClient(&nobody, std::string("e-user-all")));
  FSLoggerTestPeer::ipcPaths(daemon)["f-broken"] = std::make_shared<UnreadableFilterQueue>();
  FSLoggerTestPeer::ipcPaths(daemon)["g-delivery"] = std::make_shared<FailingQueue>();

  CaptureStderr();
  fanOut({record(1, open + "/f"), record(1, "/elsewhere")});
  std::string log = GetCapturedStderr();
  EXPECT_EQ(queued("a-all"), (std::vector<std::string>{open + "/f", "/elsewhere"}));
  EXPECT_EQ(queued("c-filtered"), std::vector<std::string>{open + "/f"});
  EXPECT_EQ(queued({65534, "d-user"}), std::vector<std::string>{open + "/f"});
  EXPECT_EQ(queued({65534, "e-user-all"}), (std::vector<std::string>{open + "/f", "/elsewhere"}));
  // One line for each failing queue, with its reason.
  EXPECT_EQ(testsupport::countOf(log, "Exception caught: filter lock"), 2u) << log;
  EXPECT_EQ(testsupport::countOf(log, "Exception caught: queue is broken\n"), 1u) << log;
}

TEST_F(Registry, WithoutClientsBatchesAreDropped) {
  fanOut({record(1, "/a"), record(1, "/b")});
  std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(daemon));
  EXPECT_TRUE(FSLoggerTestPeer::eventsListing(daemon).empty());
}

TEST_F(Registry, FanOutThreadEndsAtOnceWhenStoppedBeforeItStarts) {
  FSLoggerTestPeer::terminateServer(daemon) = true;
  {
    std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(daemon));
    FSLoggerTestPeer::eventsListing(daemon).push_back(record(1, "/pending"));
  }
  daemon.prepareEventMessage();  // returns without taking the batch
  std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(daemon));
  EXPECT_EQ(FSLoggerTestPeer::eventsListing(daemon).size(), 1u);
}

TEST_F(Registry, StopWakesAFanOutThatWaitsForRecords) {
  ASSERT_TRUE(daemon.registerClient(std::string("only")));
  std::thread fanOutThread([&] { daemon.prepareEventMessage(); });
  // Nothing shows that the fan-out waits; a stop that comes before it does ends it
  // all the same. The pause makes the wake-up the case that is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  daemon.unregisterClient("only");  // the registry is empty: the daemon stops
  fanOutThread.join();              // would hang if the stop did not wake it
  EXPECT_TRUE(FSLoggerTestPeer::terminateServer(daemon));
}

TEST_F(Registry, AClientThatDoesNotPullIsCappedAloneAndLearnsOfItsLoss) {
  const size_t charge = EventsQueue::chargeOf(record(1, "/s/000"));
  FSLoggerTestPeer::queueCapBytes(daemon) = 20 * charge;
  ASSERT_TRUE(daemon.registerClient(std::string("stalled::/s")));
  ASSERT_TRUE(daemon.registerClient(std::string("busy::/s")));
  ASSERT_TRUE(daemon.registerClient(std::string("other::/t")));
  CaptureStderr();
  std::vector<std::string> sent;
  for (int pass = 0; pass < 10; ++pass) {
    EventList batch;
    for (int i = 0; i < 7; ++i) {
      std::string path = "/s/" + std::to_string(100 + pass * 7 + i);
      batch.push_back(record(1, path));
      sent.push_back(path);
    }
    batch.push_back(record(1, "/t/" + std::to_string(pass)));
    fanOut(batch);
    // The busy client pulls after every pass and never comes near its cap.
    auto pulled = daemon.getEventsList("busy");
    ASSERT_TRUE(pulled.has_value());
    for (size_t i = 0; i < pulled->size(); ++i) EXPECT_EQ(*(*pulled)[i]->path(), sent[sent.size() - 7 + i]);
  }
  std::string log = GetCapturedStderr();
  EXPECT_EQ(testsupport::countOf(log, "reached its cap"), 1u) << log;
  EXPECT_NE(log.find("Client stalled reached its cap of " + std::to_string(20 * charge) +
                     " bytes of queued records; its records are dropped until it pulls\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(queued("other").size(), 10u) << "a client under its cap loses nothing";
  EXPECT_LE(FSLoggerTestPeer::ipcPaths(daemon).at("stalled")->heldBytes(), 20 * charge);

  // The stalled client's pull raises, clears its disconnection mark, and then its
  // queue works as before.
  FSLoggerTestPeer::ipcPaths(daemon).at("stalled")->setMarkedDisconnected(true);
  EXPECT_THROW(daemon.getEventsList("stalled"), EventsQueue::RecordsDropped);
  EXPECT_FALSE(FSLoggerTestPeer::ipcPaths(daemon).at("stalled")->markedDisconnected());
  fanOut({record(1, "/s/after")});
  EXPECT_EQ(queued("stalled"), std::vector<std::string>{"/s/after"});
}

TEST_F(Registry, FanOutFollowsFilterChangesBetweenPasses) {
  // The fan-out keeps its index while the filters stay the same objects; every
  // change, registration and unregistration must show in the next pass.
  ASSERT_TRUE(daemon.registerClient(std::string("a::/one")));
  fanOut({record(1, "/one/1"), record(1, "/two/1")});
  EXPECT_EQ(queued("a"), std::vector<std::string>{"/one/1"});
  daemon.updatePredicateWithPath("/two", "a", std::string("True"));
  fanOut({record(1, "/one/2"), record(1, "/two/2")});
  EXPECT_EQ(queued("a"), (std::vector<std::string>{"/one/2", "/two/2"}));
  daemon.removePredicatePath("/one", "a");
  ASSERT_TRUE(daemon.registerClient(std::string("b::/one")));
  fanOut({record(1, "/one/3"), record(1, "/two/3")});
  EXPECT_EQ(queued("a"), std::vector<std::string>{"/two/3"});
  EXPECT_EQ(queued("b"), std::vector<std::string>{"/one/3"});
  daemon.unregisterClient("a");
  ASSERT_TRUE(daemon.registerClient(std::string("a")));  // no filter: everything
  fanOut({record(1, "/one/4"), record(1, "/x/4")});
  EXPECT_EQ(queued("a"), (std::vector<std::string>{"/one/4", "/x/4"}));
  EXPECT_EQ(queued("b"), std::vector<std::string>{"/one/4"});
}

// ---- Owners and what a client that is not root may see ----

namespace {

platform::PeerCredentials user(uid_t uid) {
  platform::PeerCredentials credentials;
  credentials.uid = uid;
  credentials.gid = uid;
  return credentials;
}

bool raisesWith(const std::function<void()>& call, const std::string& text) {
  try {
    call();
  } catch (const platform::NSException& e) {
    return std::string(e.what()).find(text) != std::string::npos;
  }
  return false;
}

}  // namespace

TEST_F(Registry, EachUserHasNamesOfItsOwnAndRootReachesAnyByItsForm) {
  testsupport::TempDir dir;
  const platform::PeerCredentials victim = user(65534), attacker = user(65533);
  const std::string folder = dir.path().string();
  const ClientKey victims(65534, "feed"), attackers(65533, "feed");
  ASSERT_TRUE(daemon.registerClient(&victim, "feed::" + folder));
  fanOut({record(1, folder + "/a")});
  const auto queue = FSLoggerTestPeer::ipcPaths(daemon).at(victims);

  // Every operation of the attacker on the name reaches its own space, where the
  // name is not registered: nothing happens to the victim's queue.
  EXPECT_FALSE(daemon.getEventsList(&attacker, "feed").has_value());
  daemon.updatePredicateWithPath(&attacker, folder, "feed", "False");
  daemon.removePredicatePath(&attacker, folder, "feed");
  daemon.unregisterClient(&attacker, "feed");
  // Root's form is a plain name for anyone else.
  EXPECT_FALSE(daemon.getEventsList(&attacker, "~65534/feed").has_value());
  daemon.unregisterClient(&attacker, "~65534/feed");
  // Taking the name makes the attacker a queue of its own, beside the victim's.
  ASSERT_TRUE(daemon.registerClient(&attacker, "feed::" + folder));
  EXPECT_NE(FSLoggerTestPeer::ipcPaths(daemon).at(attackers), queue);
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).at(victims), queue);
  EXPECT_EQ(queue->watchFolders(), (std::map<std::string, std::string>{{folder, "True"}}));
  EXPECT_EQ(queued(victims), (std::vector<std::string>{folder + "/a"}));
  EXPECT_FALSE(FSLoggerTestPeer::terminateServer(daemon));

  // Root's own names are its own too; its form of another user's name reaches that
  // user's queue, but registers none (that would be the user's name taken).
  ASSERT_TRUE(daemon.registerClient(std::string("feed")));
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).size(), 3u);
  CaptureStderr();
  EXPECT_FALSE(daemon.registerClient(std::string("~65534/feed")));
  EXPECT_NE(GetCapturedStderr().find("Refused call "), std::string::npos);
  fanOut({record(1, folder + "/b")});
  daemon.updatePredicateWithPath("/elsewhere", "~65534/feed", "True");
  EXPECT_EQ(queue->watchFolders().size(), 2u);
  daemon.removePredicatePath("/elsewhere", "~65534/feed");
  auto pulled = daemon.getEventsList("~65534/feed");
  ASSERT_TRUE(pulled.has_value());
  ASSERT_EQ(pulled->size(), 1u);
  EXPECT_EQ((*pulled)[0]->path(), folder + "/b");
  daemon.unregisterClient("~65534/feed");
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).count(victims), 0u);
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).count(attackers), 1u);
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).count("feed"), 1u);
}

TEST_F(Registry, RootsFormOfAnotherUsersName) {
  struct Case {
    const char* text;
    std::optional<ClientKey> key;
  };
  const Case cases[] = {
      {"~1000/feed", ClientKey(1000, "feed")},
      {"~1000/a/b::c", ClientKey(1000, "a/b::c")},
      {"~1000/", ClientKey(1000, "")},
      {"~0/feed", ClientKey(0, "feed")},
      {"~4294967294/x", ClientKey(4294967294u, "x")},
      {"~4294967295/x", std::nullopt},  // (uid_t)-1 is nobody's
      {"~99999999999999999999/x", std::nullopt},
      {"~01000/feed", std::nullopt},  // one spelling per uid
      {"~/feed", std::nullopt},
      {"~1x/feed", std::nullopt},
      {"~1000", std::nullopt},
      {"1000/feed", std::nullopt},
      {"feed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientKey::fromRootForm(c.text), c.key) << c.text;
    if (c.key) EXPECT_EQ(c.key->rootForm(), c.key->uid == 0 ? c.key->name : std::string(c.text)) << c.text;
  }
}

TEST_F(Registry, AWatchFolderMustBeOneTheUserCouldList) {
  testsupport::TempDir dir;
  const platform::PeerCredentials nobody = user(65534);
  std::filesystem::create_directories(dir / "closed/inner");
  std::filesystem::create_directories(dir / "open");
  chmod((dir / "closed").c_str(), 0700);
  std::filesystem::create_symlink(dir / "open", dir / "link");

  CaptureStderr();
  struct Case {
    std::string folder;
    bool allowed;
  };
  const Case cases[] = {
      {(dir / "open").string(), true},
      {(dir / "link").string(), true},  // a watch folder's link is followed, as inotify follows it
      {(dir / "closed").string(), false},
      {(dir / "closed/inner").string(), false},  // listable itself, but not reachable
      {(dir / "missing").string(), false},
  };
  for (const auto& c : cases) {
    const std::string name = "c" + std::to_string(&c - cases);
    EXPECT_EQ(!raisesWith([&] { daemon.registerClient(&nobody, name + "::" + c.folder); }, "cannot list the folder"),
              c.allowed)
        << c.folder;
    EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).count({65534, name}), c.allowed ? 1u : 0u) << c.folder;
  }
  ASSERT_TRUE(daemon.registerClient(&nobody, "c::" + (dir / "open").string()));
  EXPECT_TRUE(raisesWith([&] { daemon.updatePredicateWithPath(&nobody, (dir / "closed").string(), "c", "True"); },
                         "uid 65534 cannot list the folder"));
  EXPECT_EQ(FSLoggerTestPeer::ipcPaths(daemon).at({65534, "c"})->watchFolders().size(), 1u);
  // Root watches what it likes.
  EXPECT_TRUE(daemon.registerClient(std::string("r::") + (dir / "closed").string()));
  GetCapturedStderr();
}

// A name reaches a client that is not root only through folders it could list, all
// the way from its watch folder: a folder it may list inside one it may not (a 0755
// folder in a 0711 home) is out of its sight, as it is out of inotify's.
TEST_F(Registry, AClientSeesOnlyWhatItCouldListFromItsWatchFolderDown) {
  testsupport::TempDir dir;
  const platform::PeerCredentials nobody = user(65534);
  const std::filesystem::path home = dir / "home", hidden = home / "hidden-3f9a0c1d2e4b", pub = home / "public";
  std::filesystem::create_directories(hidden / "deeper");
  std::filesystem::create_directories(pub / "sub");
  std::filesystem::create_directories(dir / "ho");
  chmod(home.c_str(), 0711);
  const std::string d = dir.path().string(), h = home.string(), x = hidden.string(), p = pub.string();
  ASSERT_TRUE(daemon.registerClient(&nobody, "top::" + d));         // above the home
  ASSERT_TRUE(daemon.registerClient(&nobody, "pub::" + p));         // inside it, where it may list
  ASSERT_TRUE(daemon.registerClient(&nobody, std::string("all")));  // everything: judged from "/"
  ASSERT_TRUE(daemon.registerClient(&nobody, "both::" + d));
  daemon.updatePredicateWithPath(&nobody, p, "both", "True");  // the deeper folder is the chain's start
  // A string prefix of the home, which holds nothing of it: no watch on it would see it.
  ASSERT_TRUE(daemon.registerClient(&nobody, "prefix::" + d + "/ho"));

  // What each client receives of one record: "=" the record itself, else its half.
  struct Case {
    EventRecordRef record;
    std::map<std::string, std::string> seen;
  };
  const std::string whole = "=";
  const Case cases[] = {
      {record(1, x + "/f"), {}},
      {record(1, x + "/deeper/f"), {}},
      {record(1, h + "/new"), {}},
      {record(1, p + "/f"), {{"pub", whole}, {"both", whole}}},
      {record(1, p + "/sub/f"), {{"pub", whole}, {"both", whole}}},
      {record(3, p), {{"pub", whole}, {"both", whole}}},  // the watch folder itself
      {record(1, d + "/f"), {{"top", whole}, {"all", whole}, {"both", whole}}},
      {record(3, h), {{"top", whole}, {"all", whole}, {"both", whole}}},  // in a folder they may list
      {record(4, p + "/m", x + "/m"), {{"pub", "2 " + p + "/m"}, {"both", "2 " + p + "/m"}}},
      {record(4, x + "/n", p + "/n"), {{"pub", "1 " + p + "/n"}, {"both", "1 " + p + "/n"}}},
      {record(4, p + "/o", p + "/sub/o"), {{"pub", whole}, {"both", whole}}},
      // The watch folder moves: its new name lies in the closed home.
      {record(4, p, h + "/renamed"), {{"pub", "2 " + p}, {"both", "2 " + p}}},
      // Into the public folder from the open one above the home: seen whole only by a
      // client that watches both.
      {record(4, d + "/q", p + "/q"),
       {{"top", "2 " + d + "/q"}, {"all", "2 " + d + "/q"}, {"pub", "1 " + p + "/q"}, {"both", whole}}},
  };
  for (const auto& c : cases) {
    std::string text = std::to_string(c.record->action()) + " " + std::string(*c.record->path());
    if (c.record->action() == 4) text += " -> " + std::string(*c.record->destPath());
    fanOut({c.record});
    for (const char* name : {"top", "pub", "all", "both", "prefix"}) {
      auto expected = c.seen.find(name);
      std::vector<std::string> wanted;
      if (expected != c.seen.end()) wanted.push_back(expected->second == whole ? text : expected->second);
      EXPECT_EQ(queuedRecords({65534, name}), wanted) << name << " for " << text;
    }
  }
}

TEST_F(Registry, AClientThatIsNotRootReceivesOnlyRecordsOfFoldersItCouldList) {
  testsupport::TempDir dir;
  const platform::PeerCredentials nobody = user(65534);
  const std::filesystem::path tree = dir / "tree", secret = tree / "secret", inner = secret / "inner";
  std::filesystem::create_directories(inner);
  chmod(secret.c_str(), 0700);
  ASSERT_TRUE(daemon.registerClient(&nobody, "user::" + tree.string()));
  ASSERT_TRUE(daemon.registerClient(&nobody, std::string("everything")));  // no folder: every record it may see
  ASSERT_TRUE(daemon.registerClient(std::string("root::") + tree.string()));

  // Within the tree, the closed folder's records (and those below it) stay hidden;
  // a rename is seen whole only when both of its folders can be listed, and from one
  // side as that side's half.
  const std::string t = tree.string(), s = secret.string(), i = inner.string();
  fanOut({record(1, t + "/a"), record(1, s + "/hidden"), record(1, i + "/deeper"), record(1, s),
          record(4, t + "/b", s + "/b"), record(4, s + "/c", t + "/c"), record(4, t + "/d", t + "/e"),
          record(2, std::nullopt)});
  const std::vector<std::string> visible = {"1 " + t + "/a", "1 " + s, "2 " + t + "/b", "1 " + t + "/c",
                                            "4 " + t + "/d -> " + t + "/e"};
  EXPECT_EQ(queuedRecords({65534, "user"}), visible);
  EXPECT_EQ(queuedRecords({65534, "everything"}), visible);
  EXPECT_EQ(queued("root"),
            (std::vector<std::string>{t + "/a", s + "/hidden", i + "/deeper", s, t + "/b", s + "/c", t + "/d"}));

  // The folder is opened: the record of that change comes before anything after it.
  chmod(secret.c_str(), 0755);
  fanOut({record(3, s), record(1, s + "/later"), record(1, i + "/later")});
  EXPECT_EQ(queued({65534, "user"}), (std::vector<std::string>{s, s + "/later", i + "/later"}));
  // And closed again, by a change of owner and mode above the inner folder.
  chmod(secret.c_str(), 0700);
  fanOut({record(3, s), record(1, i + "/again")});
  EXPECT_EQ(queued({65534, "user"}), (std::vector<std::string>{s}));
  // A folder moved away and another closed one put in its place.
  std::filesystem::rename(tree / "secret", tree / "moved");
  chmod((tree / "moved").c_str(), 0755);
  std::filesystem::create_directories(dir / "other");
  fanOut({record(4, s, t + "/moved"), record(1, t + "/moved/inner/x"), record(1, s + "/gone")});
  EXPECT_EQ(queued({65534, "user"}), (std::vector<std::string>{s, t + "/moved/inner/x"}));
  // A link in a record's path is not followed: it could stand where a closed folder was.
  std::filesystem::create_directory_symlink(tree, tree / "link");
  fanOut({record(1, t + "/link/y"), record(1, t + "/z")});
  EXPECT_EQ(queued({65534, "user"}), (std::vector<std::string>{t + "/z"}));
}
