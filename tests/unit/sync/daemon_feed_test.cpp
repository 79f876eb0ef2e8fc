// The sync application's feed against a daemon played by the test: a real service
// under the daemon's name (in a private MIRVANE_ROOT) whose every answer the test
// gives. What the feed tells its listener as the daemon is missing, comes, sends
// records, drops some, forgets the client and refuses it; how it waits longer each
// time it is forgotten; and that a stop cuts a waiting pull short, unregisters and
// removes only the launch marker it made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "DaemonFeed.h"
#include "TestSupport.h"
#include "platform/Foundation/NSConnection.h"
#include "platform/Foundation/ServiceThread.h"
#include "tools/daemon-session/DaemonSession.h"

namespace fs = std::filesystem;
using mirvanesync::DaemonFeed;
using platform::NSException;
using platform::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Points the service folders and the launch marker at a fresh MIRVANE_ROOT.
class PrivateRoot {
 public:
  PrivateRoot() {
    setenv("MIRVANE_ROOT", dir.path().c_str(), 1);
    fs::create_directories(dir / "tmp");
  }
  ~PrivateRoot() { unsetenv("MIRVANE_ROOT"); }
  fs::path marker() const { return dir / "tmp/mirvane-daemon.launch"; }
  testsupport::TempDir dir;
};

// The daemon, as the test plays it. A pull takes the next answer given, or waits
// for one (deferred, as the daemon's pulls are).
class PlayedDaemon : public platform::RemoteObject {
 public:
  struct Answer {
    enum class Kind { records, raise } kind;
    Value value;         // records: the list
    std::string reason;  // raise
  };

  PlayedDaemon() : service_(mirvanetools::kDaemonServiceName, this) {}
  ~PlayedDaemon() override { service_.stop(); }
  bool registered() const { return service_.registered(); }

  void give(Answer answer) {
    service_.post([this, answer = std::move(answer)]() mutable {
      if (held_ && held_->isPending()) {
        send(*held_, answer);
        held_.reset();
      } else {
        script_.push_back(std::move(answer));
      }
    });
  }
  void refuseRegistrations(bool refuse) {
    service_.post([this, refuse] { refuse_ = refuse; });
  }

  // Every call so far, as "selector arguments...", with when it came.
  std::vector<std::pair<std::string, Clock::time_point>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& [call, at] : calls()) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

  Value performSelector(const std::string& selector, const std::vector<Value>& arguments) override {
    {
      std::string call = selector;
      for (const auto& argument : arguments)
        call += " " + (argument.is_string() ? argument.get<std::string>() : argument.dump());
      std::lock_guard lock(mutex_);
      calls_.emplace_back(call, Clock::now());
    }
    if (selector == "registerClient:") return !refuse_;
    if (selector != "getEventsList:") return {};
    if (script_.empty()) {
      held_ = platform::NSConnection::deferAnswerForCurrentRequest();
      return {};
    }
    auto answer = platform::NSConnection::deferAnswerForCurrentRequest();
    send(*answer, script_.front());
    script_.pop_front();
    return {};
  }

 private:
  static void send(platform::NSDeferredAnswer& to, const Answer& answer) {
    if (answer.kind == Answer::Kind::raise)
      to.raise(answer.reason);
    else
      to.answer(answer.value);
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
  // The service thread only.
  std::deque<Answer> script_;
  std::shared_ptr<platform::NSDeferredAnswer> held_;
  bool refuse_ = false;
  platform::ServiceThread service_;  // last: it serves once everything else is in place
};

// What the feed told, one line each.
class Told : public DaemonFeed::Listener {
 public:
  void feedRecords(std::vector<std::uint8_t> answer) override {
    mirvanetools::RecordReader reader(answer);
    std::string line = "records";
    for (mirvanetools::PulledRecord record; reader.next(record);)
      line += fmt::format(" {} {}", record.action, record.path.value_or(""));
    add(line);
  }
  void feedReached(unsigned generation) override { add(fmt::format("reached {}", generation)); }
  void feedLost(unsigned generation, const DaemonFeed::Unreached* why) override {
    add(fmt::format("lost {} {}", generation, why ? why->reason : "forgotten"));
  }
  void feedMissed() override { add("missed"); }

  // Waits until a line from `from` on begins with `prefix` (and does not hold
  // `without`); its index, or nullopt.
  std::optional<std::size_t> waitFor(const std::string& prefix, std::size_t from = 0, const std::string& without = "") {
    std::optional<std::size_t> found;
    testsupport::waitFor(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].starts_with(prefix) && (without.empty() || lines_[i].find(without) == std::string::npos)) {
              found = i;
              return true;
            }
          return false;
        },
        std::chrono::seconds(30));
    return found;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const { return fmt::format("{}", fmt::join(lines(), " | ")); }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

const std::string kName = "com.quorvel.mirvane.sync.test";

PlayedDaemon::Answer records(const std::string& path) {
  return {PlayedDaemon::Answer::Kind::records, Value::array({Value{{"action", 1}, {"path", path}}}), ""};
}
PlayedDaemon::Answer raised(const std::string& reason) { return {PlayedDaemon::Answer::Kind::raise, {}, reason}; }

}  // namespace

// Each step waits for what it expects after what the step before saw.
TEST(DaemonFeed, TellsTheDaemonsReachRecordsAndWhatMayHaveGoneUnseenInTheirGenerations) {
  PrivateRoot root;
  Told told;
  DaemonFeed feed({kName, 0.05, 60}, told);
  const std::string folder = (root.dir / "Sync").string();
  feed.setFolders({folder});

  // No daemon yet: not reached, in the first generation, and the marker asks for one.
  auto at = told.waitFor("lost 0 ");
  ASSERT_TRUE(at) << told.all();
  EXPECT_TRUE(fs::exists(root.marker()));

  auto daemon = std::make_unique<PlayedDaemon>();
  ASSERT_TRUE(daemon->registered());
  at = told.waitFor("reached 1", *at);
  ASSERT_TRUE(at) << told.all();
  ASSERT_TRUE(testsupport::waitFor([&] { return daemon->count("getEventsList:") == 1; }));
  EXPECT_EQ(daemon->count("registerClient: " + kName + "::" + folder), 1u);

  daemon->give(records(folder + "/a"));
  at = told.waitFor("records 1 " + folder + "/a", *at);
  ASSERT_TRUE(at) << told.all();

  // A folder added between pulls goes to the daemon's filter and is compared, and
  // one taken away leaves it; the pull under way, if any, ends first.
  const std::string second = (root.dir / "Other").string();
  auto changeFolders = [&](std::vector<std::string> folders, const std::string& recordPath) {
    feed.setFolders(std::move(folders));
    daemon->give(records(recordPath));
    auto compared = told.waitFor("missed", *at + 1), taken = told.waitFor("records 1 " + recordPath, *at + 1);
    EXPECT_TRUE(compared && taken) << told.all();
    if (compared && taken) at = std::max(*compared, *taken);
    return compared && taken;
  };
  ASSERT_TRUE(changeFolders({folder, second}, folder + "/b"));
  EXPECT_TRUE(testsupport::waitFor([&] {
    return daemon->count("updatePredicateWithPath:forEventQueue:recursive: " + second + " " + kName + " True") == 1;
  }));
  ASSERT_TRUE(changeFolders({second}, second + "/c"));
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return daemon->count("removePredicatePath:forEventQueue: " + folder + " " + kName) == 1; }));

  // Records dropped: compared, still reached.
  daemon->give(raised("42 event records were dropped for this client"));
  at = told.waitFor("missed", *at + 1);
  ASSERT_TRUE(at) << told.all();
  // An answer that is not a list of records: none of it taken, and compared.
  daemon->give({PlayedDaemon::Answer::Kind::records,
                Value::array({Value{{"action", 1}, {"path", folder + "/d"}}, Value{{"path", folder + "/e"}}}), ""});
  at = told.waitFor("missed", *at + 1);
  ASSERT_TRUE(at) << told.all();
  // Forgotten: lost without a reason of its own, and reached again in a generation after.
  daemon->give(raised("not registered"));
  at = told.waitFor("lost 2 forgotten", *at);
  ASSERT_TRUE(at) << told.all();
  at = told.waitFor("reached 3", *at);
  ASSERT_TRUE(at) << told.all();

  // Refused: lost with the reason; the daemon gone: lost, once more in the same generation.
  daemon->refuseRegistrations(true);
  daemon->give(raised("not registered"));
  at = told.waitFor("lost 4 forgotten", *at);
  ASSERT_TRUE(at) << told.all();
  at = told.waitFor("lost 4 The event daemon refused to register " + kName, *at);
  ASSERT_TRUE(at) << told.all();
  daemon.reset();
  at = told.waitFor("lost 4 ", *at + 1, "refused");
  ASSERT_TRUE(at) << told.all();
  for (const auto& line : told.lines()) EXPECT_FALSE(line.starts_with("lost 5")) << told.all();

  feed.stop();
  EXPECT_FALSE(fs::exists(root.marker()));
  for (const auto& line : told.lines()) EXPECT_EQ(line.find(folder + "/d"), std::string::npos) << told.all();
}

TEST(DaemonFeed, WaitsTwiceAsLongEachTimeTheDaemonForgetsItInARow) {
  PrivateRoot root;
  Told told;
  PlayedDaemon daemon;
  ASSERT_TRUE(daemon.registered());
  for (int i = 0; i < 3; ++i) daemon.give(raised("unknown client"));
  const double pause = 0.2;
  DaemonFeed feed({kName, pause, 60}, told);
  feed.setFolders({(root.dir / "Sync").string()});
  ASSERT_TRUE(testsupport::waitFor([&] { return daemon.count("registerClient:") == 4; }, std::chrono::seconds(30)))
      << told.all();
  std::vector<Clock::time_point> registrations;
  for (const auto& [call, when] : daemon.calls())
    if (call.starts_with("registerClient:")) registrations.push_back(when);
  // Only the least of each wait is sure on a loaded machine.
  for (std::size_t i = 1; i < registrations.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(registrations[i] - registrations[i - 1]).count(),
              pause * static_cast<double>(1 << (i - 1)))
        << "before registration " << i + 1;
  // Each forgetting was a change of reach.
  EXPECT_EQ(told.lines().back(), "reached 7") << told.all();
}

TEST(DaemonFeed, AStopCutsAWaitingPullShortUnregistersAndRemovesOnlyTheMarkerItMade) {
  // What stands at the marker's name before the feed starts.
  struct Case {
    const char* what;
    std::function<void(const PrivateRoot&)> put;
    bool markerLeft;
  };
  const Case cases[] = {
      {"nothing", [](const PrivateRoot&) {}, false},
      {"a FIFO, never waited on", [](const PrivateRoot& root) { mkfifo(root.marker().c_str(), 0644); }, true},
      {"a link, never followed",
       [](const PrivateRoot& root) {
         testsupport::writeFile(root.dir / "target", "");
         fs::create_symlink(root.dir / "target", root.marker());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateRoot root;
    c.put(root);
    Told told;
    PlayedDaemon daemon;
    ASSERT_TRUE(daemon.registered());
    // A reply timeout far longer than a stop takes: only the cut ends the pull soon.
    DaemonFeed feed({kName, 0.05, 40}, told);
    feed.setFolders({(root.dir / "Sync").string()});
    ASSERT_TRUE(told.waitFor("reached 1")) << told.all();
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon.count("getEventsList:") == 1; }));
    const auto asked = Clock::now();
    feed.stop();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(daemon.count("unregisterClient: " + kName), 1u);
    EXPECT_EQ(fs::symlink_status(root.marker()).type() != fs::file_type::not_found, c.markerLeft);
    if (fs::exists(root.dir / "target")) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.dir / "target")));
  }
}
