// Clients of several users on one daemon: each user's queues are its own, a client
// that is not root learns no more of the file system than inotify would show it, and
// clients that wait for records in their pulls hold up nobody else. Users are
// throw-away ids named by allow-uid; root clients need no naming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "KernelRecords.h"
#include "RawClient.h"
#include "platform/linux/remote/RemoteWire.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kVictim = 65534;
constexpr uid_t kAttacker = 65533;

json parsed(const std::string& line) { return json::parse(line, nullptr, false); }

bool refusedWith(const std::string& answer, const std::string& text) {
  json value = parsed(answer);
  return value.is_object() && value.contains("error") &&
         value["error"].get<std::string>().find(text) != std::string::npos;
}

// The paths of the records in a pull's answer.
std::vector<std::string> pathsIn(const std::string& answer) {
  std::vector<std::string> paths;
  json value = parsed(answer);
  if (value.is_array())
    for (const auto& record : value) paths.push_back(record.value("path", ""));
  return paths;
}

void chownAll(const fs::path& path, uid_t uid) { ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path; }

}  // namespace

TEST(DaemonOwners, AnotherUserCanNeitherSpyOnNorTakeOverAUsersQueue) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\nallow-uid = 65533\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  TempDir base;
  const fs::path home = base / "victim", sync = home / "Sync", mine = base / "attacker";
  fs::create_directories(sync);
  fs::create_directories(mine);
  chownAll(home, kVictim);
  chownAll(sync, kVictim);
  chownAll(mine, kAttacker);
  chmod(home.c_str(), 0700);

  // The attacker takes the name the victim is about to register (its next pid is
  // there for all to read): the name is the attacker's own, and the victim's is
  // still the victim's.
  Session victim(root, kVictim), attacker(root, kAttacker);
  ASSERT_EQ(attacker.call(json::array({"registerClient:", "feed::" + mine.string()}).dump()), "true");
  ASSERT_EQ(victim.call(json::array({"registerClient:", "feed::" + sync.string()}).dump()), "true");

  // Whatever the attacker does to the name reaches its own queue alone; a folder it
  // cannot list is refused with its reason.
  struct Case {
    json call;
    std::string answer;  // a refusal's text, or the answer itself
  };
  const Case cases[] = {
      {{"registerClient:", "spy::" + sync.string()}, "uid 65533 cannot list the folder"},
      {{"updatePredicateWithPath:forEventQueue:recursive:", sync.string(), "feed", "True"},
       "uid 65533 cannot list the folder"},
      {{"removePredicatePath:forEventQueue:", sync.string(), "feed"}, "null"},
      {{"getEventsList:", "~65534/feed"}, "null"},  // root's form is a plain name for others
  };
  for (const auto& c : cases) {
    std::string answer = attacker.call(c.call.dump());
    EXPECT_TRUE(answer == c.answer || refusedWith(answer, c.answer)) << c.call << " -> " << answer;
  }

  KernelBuffer records;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) records.record(FSE_CREATE_FILE, 7, {(sync / name).string()});
  records.record(FSE_CREATE_FILE, 7, {(mine / "own.txt").string()});
  ASSERT_TRUE(daemon.device()->send(records.bytes()));
  EXPECT_EQ(
      pathsIn(victim.call(R"(["getEventsList:", "feed"])")),
      (std::vector<std::string>{(sync / "a.txt").string(), (sync / "b.txt").string(), (sync / "c.txt").string()}));
  EXPECT_EQ(pathsIn(attacker.call(R"(["getEventsList:", "feed"])")),
            std::vector<std::string>{(mine / "own.txt").string()});
  // The attacker's unregistration takes its own queue; the victim's stays, and so
  // does the daemon.
  EXPECT_EQ(attacker.call(R"(["unregisterClient:", "feed"])"), "null");
  EXPECT_EQ(countOf(daemon.log(), "Unregistering client ~65533/feed\n"), 1u) << daemon.log();
  KernelBuffer later;
  later.record(FSE_CREATE_FILE, 7, {(sync / "d.txt").string()});
  ASSERT_TRUE(daemon.device()->send(later.bytes()));
  EXPECT_EQ(pathsIn(victim.call(R"(["getEventsList:", "feed"])")), std::vector<std::string>{(sync / "d.txt").string()});
  // Root reaches the victim's queue by its form of the name.
  Session admin(root);
  KernelBuffer forRoot;
  forRoot.record(FSE_CREATE_FILE, 7, {(sync / "e.txt").string()});
  ASSERT_TRUE(daemon.device()->send(forRoot.bytes()));
  EXPECT_EQ(pathsIn(admin.call(R"(["getEventsList:", "~65534/feed"])")),
            std::vector<std::string>{(sync / "e.txt").string()});

  // One line for all of the attacker's refusals; the daemon still runs for the victim.
  EXPECT_EQ(countOf(daemon.log(), "Refused call "), 1u) << daemon.log();
  EXPECT_EQ(victim.call(R"(["unregisterClient:", "feed"])"), "null");
  for (const auto& line : lines(daemon.log())) EXPECT_LT(line.size(), 2000u);
}

// A user's queues are bounded in number: past the bound a registration answers NO,
// logged once, while a new registration under a name the user holds still replaces
// it, and another user registers as before.
TEST(DaemonOwners, AUserRegistersNoMoreQueuesThanItsBound) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\nallow-uid = 65533\nmax-queues-per-user = 3\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session flooder(root, kAttacker), other(root, kVictim);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(flooder.call(json::array({"registerClient:", "q" + std::to_string(i)}).dump()), "true") << i;
  for (int i = 3; i < 8; ++i)
    EXPECT_EQ(flooder.call(json::array({"registerClient:", "q" + std::to_string(i)}).dump()), "false") << i;
  EXPECT_EQ(flooder.call(R"(["registerClient:", "q1"])"), "true") << "a name it holds is replaced";
  EXPECT_EQ(other.call(R"(["registerClient:", "q9"])"), "true");
  EXPECT_EQ(countOf(daemon.log(), "Refused call "), 1u) << daemon.log();
  EXPECT_NE(daemon.log().find("uid 65533 has 3 queues registered"), std::string::npos) << daemon.log();
  // A queue let go of makes room again.
  EXPECT_EQ(flooder.call(R"(["unregisterClient:", "q0"])"), "null");
  EXPECT_EQ(flooder.call(R"(["registerClient:", "q3"])"), "true");
  // Root is not bounded.
  Session admin(root);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(admin.call(json::array({"registerClient:", "r" + std::to_string(i)}).dump()), "true") << i;
}

TEST(DaemonOwners, AClosedFolderInsideAWatchedTreeIsSeenOnlyOnceItIsOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "the real event device needs root";
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\n");
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitForLog("Starting daemon with name")) << daemon.log();
  TempDir base;
  const fs::path tree = base / "tree", closed = tree / "closed";
  fs::create_directories(closed);
  chownAll(closed, kAttacker);  // another user's folder, closed to everyone else
  chmod(closed.c_str(), 0700);

  Session user(root, kVictim), admin(root);
  ASSERT_EQ(user.call(json::array({"registerClient:", "user::" + tree.string()}).dump()), "true");
  ASSERT_EQ(admin.call(json::array({"registerClient:", "admin::" + tree.string()}).dump()), "true");
  // Pulls until `marker` shows up; the paths seen on the way.
  auto pullUntil = [](Session& session, const std::string& name, const fs::path& marker) {
    std::vector<std::string> seen;
    waitFor(
        [&] {
          for (const auto& path : pathsIn(session.call(json::array({"getEventsList:", name}).dump())))
            seen.push_back(path);
          return std::find(seen.begin(), seen.end(), marker.string()) != seen.end();
        },
        20s);
    return seen;
  };
  auto contains = [](const std::vector<std::string>& seen, const fs::path& path) {
    return std::find(seen.begin(), seen.end(), path.string()) != seen.end();
  };

  writeFile(closed / "secret.txt", "x");
  writeFile(tree / "marker1", "x");
  auto seen = pullUntil(user, "user", tree / "marker1");
  EXPECT_TRUE(contains(seen, tree / "marker1"));
  EXPECT_FALSE(contains(seen, closed / "secret.txt"));
  EXPECT_TRUE(contains(pullUntil(admin, "admin", tree / "marker1"), closed / "secret.txt"));

  chmod(closed.c_str(), 0755);
  writeFile(closed / "later.txt", "x");
  writeFile(tree / "marker2", "x");
  seen = pullUntil(user, "user", tree / "marker2");
  EXPECT_TRUE(contains(seen, closed)) << "the change of mode itself";
  EXPECT_TRUE(contains(seen, closed / "later.txt"));
  EXPECT_FALSE(contains(seen, closed / "secret.txt"));
}

TEST(DaemonOwners, PullsWaitingForRecordsHoldUpNobody) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  // A root client with records to come, registered first.
  Session live(root);
  ASSERT_EQ(live.call(R"(["registerClient:", "live::/w"])"), "true");

  // 64 clients, each with a pull on its empty queue.
  constexpr int kIdle = 64;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(root));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->hello();
    ASSERT_TRUE(idle.back()->receive(5s).has_value()) << i;
    idle.back()->request("registerClient:", {"idle" + std::to_string(i) + "::/elsewhere"});
    ASSERT_TRUE(idle.back()->receive(5s).has_value()) << i;
  }
  const auto pulled = Clock::now();
  for (int i = 0; i < kIdle; ++i) idle[i]->request("getEventsList:", {"idle" + std::to_string(i)});
  std::this_thread::sleep_for(300ms);  // every pull is waiting by now

  // A new client is greeted and registered at once.
  RawClient newcomer(root);
  auto asked = Clock::now();
  newcomer.hello();
  auto greeting = newcomer.receive(2s);
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(greeting->kind, platform::wire::MessageKind::Accepted);
  EXPECT_LT(Clock::now() - asked, 100ms);
  asked = Clock::now();
  newcomer.request("registerClient:", {"newcomer"});
  auto registered = newcomer.receive(2s);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->value, true);
  EXPECT_LT(Clock::now() - asked, 100ms);

  // The root client's records arrive as soon as they are read.
  KernelBuffer records;
  records.record(FSE_CREATE_FILE, 7, {"/w/a"});
  ASSERT_TRUE(daemon.device()->send(records.bytes()));
  asked = Clock::now();
  EXPECT_EQ(pathsIn(live.call(R"(["getEventsList:", "live"])")), std::vector<std::string>{"/w/a"});
  EXPECT_LT(Clock::now() - asked, 1s);

  // Every waiting pull answers nothing once its 3 s are over.
  for (int i = 0; i < kIdle; ++i) {
    auto answer = idle[i]->receive(10s);
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->kind, platform::wire::MessageKind::Answer) << i;
    EXPECT_TRUE(answer->value.is_null()) << i;
    auto waited = Clock::now() - pulled;
    EXPECT_GE(waited, 2500ms) << i;
    EXPECT_LE(waited, 3500ms) << i;
  }
}

TEST(DaemonOwners, AClientThatDiesDuringItsPullIsUnregisteredAfterTheGraceTimeAndTheDaemonStops) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", kShortGraceSettings);
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session client(root);
  ASSERT_EQ(client.call(R"(["registerClient:", "doomed"])"), "true");
  client.send(R"(["getEventsList:", "doomed"])");
  std::this_thread::sleep_for(500ms);
  client.process().signal(SIGKILL);

  // Its death is noticed once the pull has its answer, then the grace time runs.
  ASSERT_TRUE(daemon.waitForLog("Disconnection noticed for doomed\n", 1, 10s)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Unregistering client doomed\n", 1, 15s)) << daemon.log();
  auto status = daemon.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << daemon.log();
  EXPECT_EQ(*status, 0);
}

namespace {

// A RawClient that has said hello and been accepted.
std::unique_ptr<RawClient> greetedClient(const MirvaneRoot& root) {
  auto client = std::make_unique<RawClient>(root);
  if (!client->connected()) return nullptr;
  client->hello();
  auto greeting = client->receive(10s);
  if (!greeting || greeting->kind != platform::wire::MessageKind::Accepted) return nullptr;
  return client;
}

// The answer to the call made last, or nullopt when none came (the connection ended).
std::optional<platform::Value> answerOf(RawClient& client, std::chrono::milliseconds timeout = 15s) {
  auto message = client.receive(timeout);
  if (!message || message->kind != platform::wire::MessageKind::Answer) return std::nullopt;
  return message->value;
}

}  // namespace

// A marked client whose pull waits, on a live connection, when its grace timer fires
// keeps its queue, and the daemon goes on: whether the mark came first and the pull
// then, or the pull first and a notice marked the queue while it waited (the queue's
// registering connection is the dead one). The pull runs its 3 s out and answers
// nothing; the timer fired within them.
TEST(DaemonOwners, AGraceTimerFiringDuringALivePullLeavesItsClient) {
  struct Case {
    const char* what;
    bool pullFirst;
    // Shorter than a pull's 3 s, so that the timer fires while the pull waits; for the
    // mark that comes first, long enough for the pull to start before it fires.
    const char* grace;
  };
  const Case cases[] = {
      {"the mark, then the pull", false, "disconnection-grace-seconds = 2.5\n"},
      {"the pull, then the mark", true, "disconnection-grace-seconds = 0.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MirvaneRoot root;
    writeFile(root / "etc/mirvane/mirvaned.conf", c.grace);
    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
    // The client's second connection is made first; it registers over the other.
    auto puller = greetedClient(root);
    ASSERT_TRUE(puller);
    auto first = greetedClient(root);
    ASSERT_TRUE(first);
    first->request("registerClient:", {"keeper"});
    ASSERT_EQ(answerOf(*first), platform::Value(true));

    if (c.pullFirst) puller->request("getEventsList:", {"keeper"});
    first.reset();  // its registering connection dies
    ASSERT_TRUE(daemon.waitForLog("Launching disconnection timer for IPC Name: keeper\n")) << daemon.log();
    if (!c.pullFirst) puller->request("getEventsList:", {"keeper"});

    auto pulled = answerOf(*puller);
    ASSERT_TRUE(pulled.has_value()) << "the daemon stopped under the pull\n" << daemon.log();
    EXPECT_TRUE(pulled->is_null()) << *pulled;
    EXPECT_EQ(countOf(daemon.log(), "Unregistering client keeper"), 0u) << daemon.log();
    puller->request("daemonIsAlive", {});
    EXPECT_EQ(answerOf(*puller), platform::Value(true));
    EXPECT_TRUE(daemon.process().running());
  }
}

// The last client leaves while another connection's pull waits for records: that
// pull is answered, with an empty list, before the daemon closes its connection and
// stops.
TEST(DaemonOwners, APullWaitingAtTheStopGetsAnEmptyAnswer) {
  // The pull must have begun before the unregistration; should the unregistration be
  // served first, the pull finds no queue and answers nothing at once, and the case
  // is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    MirvaneRoot root;
    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
    auto puller = greetedClient(root), leaver = greetedClient(root);
    ASSERT_TRUE(puller && leaver);
    puller->request("registerClient:", {"waiting"});
    ASSERT_EQ(answerOf(*puller), platform::Value(true));
    puller->request("getEventsList:", {"waiting"});
    leaver->request("daemonIsAlive", {});
    ASSERT_EQ(answerOf(*leaver), platform::Value(true));
    leaver->request("unregisterClient:", {"waiting"});

    auto answer = answerOf(*puller);
    ASSERT_TRUE(answer.has_value()) << "the connection was closed without an answer\n" << daemon.log();
    auto status = daemon.process().wait(10s);
    ASSERT_TRUE(status.has_value()) << daemon.log();
    EXPECT_EQ(*status, 0);
    if (answer->is_null()) continue;
    // (A pull that runs its time out answers nothing: the empty list is the stop's.)
    EXPECT_EQ(*answer, platform::Value::array()) << *answer;
    return;
  }
  FAIL() << "the unregistration was served before the pull every time";
}

// What all the queues of one user hold together is bounded: past the bound the
// user's largest queue is capped, as a queue that reaches its own cap is, and its
// client is told at its next pull; the user's other queues and other users' lose
// nothing.
TEST(DaemonOwners, AUsersQueuesTogetherAreBoundedAndItsLargestIsCapped) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf",
            "allow-uid = 65534\nmax-queued-bytes = 1M\nmax-queued-bytes-per-user = 64K\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  TempDir base;
  const fs::path big = base / "big", small = base / "small";
  fs::create_directories(big);
  fs::create_directories(small);

  Session bigClient(root, kVictim), smallClient(root, kVictim), admin(root);
  ASSERT_EQ(bigClient.call(json::array({"registerClient:", "big::" + big.string()}).dump()), "true");
  ASSERT_EQ(smallClient.call(json::array({"registerClient:", "small::" + small.string()}).dump()), "true");
  ASSERT_EQ(admin.call(json::array({"registerClient:", "all::" + base.path().string()}).dump()), "true");

  // Some 84 KB for the user in all, each of its queues well under its own cap: three
  // records in four (63 KB) are the big queue's.
  const std::string filler(990, 'f');
  std::vector<std::string> smallPaths;
  KernelBuffer buffer;
  for (int i = 0; i < 80; ++i) {
    const fs::path path = (i % 4 == 3 ? small : big) / (std::to_string(i) + filler);
    if (i % 4 == 3) smallPaths.push_back(path.string());
    buffer.record(FSE_CONTENT_MODIFIED, 1, {path.string()});
  }
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));

  // Pulls of `session` until `count` records came (or ten pulls came back short).
  auto pullAll = [](Session& session, const std::string& name, size_t count) {
    std::vector<std::string> paths;
    for (int pull = 0; pull < 10 && paths.size() < count; ++pull)
      for (const auto& path : pathsIn(session.call(json::array({"getEventsList:", name}).dump())))
        paths.push_back(path);
    return paths;
  };
  EXPECT_EQ(pullAll(admin, "all", 80).size(), 80u) << "root's client loses nothing";
  EXPECT_EQ(pullAll(smallClient, "small", smallPaths.size()), smallPaths) << "nor does the user's smaller queue";
  ASSERT_TRUE(daemon.waitForLog(
      "The queues of uid 65534 hold more than 65536 bytes of records together: client ~65534/big, the largest, has "
      "its records dropped until it pulls\n"))
      << daemon.log();
  EXPECT_EQ(countOf(daemon.log(), "hold more than"), 1u) << daemon.log();

  std::string lost = bigClient.call(R"(["getEventsList:", "big"])");
  EXPECT_TRUE(refusedWith(lost,
                          "60 event records were dropped: the queues of its user together went over their cap "
                          "of 65536 bytes"))
      << lost;
  // From then on the queue works as before.
  KernelBuffer after;
  after.record(FSE_CREATE_FILE, 1, {(big / "after").string()});
  ASSERT_TRUE(daemon.device()->send(after.bytes()));
  EXPECT_EQ(pathsIn(bigClient.call(R"(["getEventsList:", "big"])")),
            std::vector<std::string>{(big / "after").string()});
}

// Another admitted user watching a folder it may list learns nothing of a folder it
// may list inside one it may not (the victim's 0755 "hidden-..." folder in its 0711
// home): no watch it could place would find that folder. A move out of the hidden
// folder reaches it as the creation of the destination, as inotify shows it.
TEST(DaemonOwners, AFolderOpenInsideAClosedHomeStaysOutOfAnotherUsersSight) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 65534\nallow-uid = 65533\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  TempDir base;
  const fs::path home = base / "victim", hidden = home / "hidden-5c0ffee1d2a4";
  fs::create_directories(hidden);
  chownAll(home, kVictim);
  chownAll(hidden, kVictim);
  chmod(home.c_str(), 0711);
  chmod(hidden.c_str(), 0755);

  Session victim(root, kVictim), attacker(root, kAttacker);
  ASSERT_EQ(attacker.call(json::array({"registerClient:", "spy::" + base.path().string()}).dump()), "true");
  ASSERT_EQ(victim.call(json::array({"registerClient:", "own::" + home.string()}).dump()), "true");

  KernelBuffer records;
  records.record(FSE_CREATE_DIR, 7, {hidden.string()});
  records.record(FSE_CREATE_FILE, 7, {(hidden / "a.txt").string()});
  records.record(FSE_CONTENT_MODIFIED, 7, {(hidden / "a.txt").string()});
  records.record(FSE_RENAME, 7, {(hidden / "b.txt").string(), (base / "b.txt").string()});
  records.record(FSE_CREATE_FILE, 7, {(base / "marker").string()});
  ASSERT_TRUE(daemon.device()->send(records.bytes()));

  json seen = parsed(attacker.call(R"(["getEventsList:", "spy"])"));
  EXPECT_EQ(seen, json::parse(json::array({json{{"action", 1}, {"path", (base / "b.txt").string()}, {"destPath", ""}},
                                           json{{"action", 1}, {"path", (base / "marker").string()}, {"destPath", ""}}})
                                  .dump()))
      << seen.dump();
  EXPECT_EQ(pathsIn(victim.call(R"(["getEventsList:", "own"])")),
            (std::vector<std::string>{hidden.string(), (hidden / "a.txt").string(), (hidden / "a.txt").string(),
                                      (hidden / "b.txt").string()}));
}
