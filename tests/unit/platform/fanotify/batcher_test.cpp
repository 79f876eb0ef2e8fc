// The batching between the fanotify reads and the clone's reader, on a clock the
// test gives (no kernel involved, no sleeps).
#include <sys/fanotify.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "FanotifyEvents.h"
#include "KernelRecords.h"
#include "platform/fsevents/KernelRecord.h"
#include "platform/linux/fanotify/Batcher.h"

using platform::fanotify::Clock;
using testsupport::entry;
using testsupport::Harness;
using testsupport::KernelRecordView;
using testsupport::kOwnPid;
using testsupport::kPid;
using testsupport::readKernelRecords;
using testsupport::rename;

namespace {

TEST(FanotifyBatching, AHeldBatchGoesOutWhenItsHoldEndsOnTheGivenClock) {
  Harness h;
  platform::fanotify::Batcher batcher(h.translator, std::chrono::milliseconds(20));
  const Clock::time_point t0 = Clock::now();
  char buffer[4096];
  // A rename at the end may be the first half of an exchange: what came before goes
  // out, the rename waits.
  batcher.add(std::vector{entry(FAN_CREATE, "R", "f", "F"), rename("R", "x", "R", "y", "X")}, t0);
  ASSERT_TRUE(batcher.waitsOnFirstResolution());  // "R" is new to it
  EXPECT_EQ(batcher.deadline(), t0 + platform::fanotify::kFirstResolutionWait);
  batcher.tick(t0 + platform::fanotify::kFirstResolutionWait);
  const Clock::time_point t1 = t0 + platform::fanotify::kFirstResolutionWait;  // the hold starts here
  EXPECT_EQ(batcher.heldEvents(), 1u);
  EXPECT_EQ(batcher.deadline(), t1 + std::chrono::milliseconds(20));
  std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))),
            (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/f"}}}));
  // The next event completes the first rename, which goes out; the new last rename
  // waits on, and the hold does not start again for it.
  batcher.add(std::vector{rename("R", "p", "R", "q", "P")}, t1 + std::chrono::milliseconds(15));
  got = batcher.take(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))),
            (std::vector<KernelRecordView>{{FSE_RENAME, kPid, {"/r/x", "/r/y"}}}));
  batcher.tick(t1 + std::chrono::milliseconds(19));
  EXPECT_FALSE(batcher.hasRecords());
  batcher.tick(t1 + std::chrono::milliseconds(20));
  EXPECT_EQ(batcher.heldEvents(), 0u);
  EXPECT_EQ(batcher.deadline(), std::nullopt);
  got = batcher.take(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))),
            (std::vector<KernelRecordView>{{FSE_RENAME, kPid, {"/r/p", "/r/q"}}}));
}

TEST(FanotifyBatching, ReadersGetWholeRecordsOnlyAsManyAsFit) {
  Harness h;
  platform::fanotify::Batcher batcher(h.translator);
  std::vector<platform::fanotify::Event> events;
  for (int i = 0; i < 10; ++i) events.push_back(entry(FAN_CREATE, "R", "f" + std::to_string(i), "F"));
  batcher.add(events, Clock::now());
  batcher.tick(Clock::now() + platform::fanotify::kFirstResolutionWait);
  std::string one;
  platform::appendKernelRecord(one, FSE_CREATE_FILE, kPid, {"/r/f0"});
  std::vector<char> buffer(one.size() * 3 + one.size() / 2);
  EXPECT_EQ(batcher.take(buffer.data(), one.size() - 1), -1);  // too small for one: nothing taken
  std::vector<KernelRecordView> all;
  while (batcher.hasRecords()) {
    std::ptrdiff_t got = batcher.take(buffer.data(), buffer.size());
    ASSERT_EQ(got % static_cast<std::ptrdiff_t>(one.size()), 0);
    auto records = readKernelRecords(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    ASSERT_TRUE(records);
    EXPECT_LE(records->size(), 3u);
    all.insert(all.end(), records->begin(), records->end());
  }
  ASSERT_EQ(all.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(all[i].paths, std::vector<std::string>{"/r/f" + std::to_string(i)});
  EXPECT_EQ(batcher.take(buffer.data(), buffer.size()), 0);
}

TEST(FanotifyBatching, AFolderFirstResolvedIsTakenBackThroughTheMovesReadRightAfter) {
  // The folder's move comes in the read that follows the change inside it; the
  // handle resolved either before the move or after it.
  for (const char* whereAtResolution : {"/r/old", "/r/new"}) {
    SCOPED_TRACE(whereAtResolution);
    Harness h;
    h.live = {{"R", "/r"}, {"D", whereAtResolution}};
    platform::fanotify::Batcher batcher(h.translator);
    const Clock::time_point t0 = Clock::now();
    batcher.add(std::vector{entry(FAN_CREATE, "D", "f", "F")}, t0);
    ASSERT_TRUE(batcher.waitsOnFirstResolution());
    EXPECT_FALSE(batcher.hasRecords());
    h.live["D"] = "/r/new";
    batcher.add(std::vector{rename("R", "old", "R", "new", "D", true)}, t0 + std::chrono::milliseconds(1));
    batcher.tick(t0 + std::chrono::milliseconds(4));
    EXPECT_FALSE(batcher.hasRecords()) << "still waiting";
    batcher.tick(t0 + platform::fanotify::kFirstResolutionWait);
    // A rename at the end waits for a possible second half.
    batcher.tick(t0 + platform::fanotify::kFirstResolutionWait + platform::fanotify::kHoldTime);
    char buffer[4096];
    std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))),
              (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/old/f"}},
                                             {FSE_RENAME, kPid, {"/r/old", "/r/new"}}}));
  }
}

TEST(FanotifyBatching, AnotherProcesssChangesBetweenTheHalvesOfAnExchangeDoNotSplitIt) {
  auto byOther = [](platform::fanotify::Event event) {
    event.pid = kPid + 1;
    return event;
  };
  const std::vector<KernelRecordView> expected{{FSE_EXCHANGE, kPid, {"/r/x", "/r/y"}},
                                               {FSE_CREATE_FILE, kPid + 1, {"/r/o"}}};
  // The second half in the same read, or in a later one: the first half, its
  // process's last event so far, waits for it, and so does what came after.
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "read apart" : "read together");
    Harness h;
    platform::fanotify::Batcher batcher(h.translator);
    const Clock::time_point t0 = Clock::now();
    batcher.add(std::vector{entry(FAN_CREATE, "R", "warm", "W")}, t0);
    batcher.tick(t0 + platform::fanotify::kFirstResolutionWait);
    char buffer[4096];
    ASSERT_GT(batcher.take(buffer, sizeof buffer), 0);
    const Clock::time_point t1 = t0 + platform::fanotify::kFirstResolutionWait;
    std::vector<platform::fanotify::Event> first{rename("R", "x", "R", "y", "X"),
                                                 byOther(entry(FAN_CREATE, "R", "o", "O"))};
    std::vector<platform::fanotify::Event> second{rename("R", "y", "R", "x", "Y", true)};
    if (apart) {
      batcher.add(first, t1);
      EXPECT_FALSE(batcher.hasRecords());
      batcher.add(second, t1 + std::chrono::milliseconds(10));
    } else {
      first.insert(first.end(), second.begin(), second.end());
      batcher.add(first, t1);
    }
    std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))), expected);
    EXPECT_EQ(batcher.heldEvents(), 0u);
  }
}

}  // namespace

namespace {

// A reader on the test's clock: changes arrive one per read at a fixed spacing;
// the reader hands records on as soon as the batcher says they are ready, waking
// at its deadlines in between. Counts the hand-ons and how long records waited.
// `covered`: the changes come as records made elsewhere (a folder covered one by
// one), not as fanotify events.
struct Stream {
  std::size_t handOns = 0;
  std::size_t records = 0;
  Clock::duration longestWait{};
};

Stream readStream(Clock::duration spacing, int changes, bool covered) {
  using namespace platform::fanotify;
  Harness h;
  Batcher batcher(h.translator);
  Clock::time_point now = Clock::now();
  // "R" resolved once beforehand, and a quiet spell after it.
  batcher.add(std::vector{entry(FAN_CREATE, "R", "warm")}, now);
  now += kFirstResolutionWait;
  batcher.tick(now);
  char buffer[65536];
  EXPECT_GT(batcher.take(buffer, sizeof buffer), 0);
  now += std::chrono::seconds(1);

  Stream stream;
  std::vector<Clock::time_point> arrived;
  auto handOn = [&](Clock::time_point at) {
    if (!batcher.ready(at)) return;
    std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    auto records = readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got)));
    ASSERT_TRUE(records);
    ++stream.handOns;
    stream.records += records->size();
    for (std::size_t i = 0; i < records->size(); ++i)
      stream.longestWait = std::max(stream.longestWait, at - arrived[i]);
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(records->size()));
  };
  for (int i = 0; i < changes; ++i) {
    Clock::time_point next = now + spacing;
    while (auto due = batcher.deadline()) {
      if (*due >= next) break;
      batcher.tick(*due);
      handOn(*due);
      if (batcher.deadline() == due) break;
    }
    now = next;
    if (covered) {
      std::string record;
      const std::string path = "/c/f" + std::to_string(i);
      platform::appendKernelRecord(record, FSE_CREATE_FILE, 0, {std::string_view(path)});
      batcher.addRecord(record);
      batcher.arrivedElsewhere(1, now);
    } else {
      batcher.add(std::vector{entry(FAN_CREATE, "R", "f" + std::to_string(i))}, now);
    }
    arrived.push_back(now);
    handOn(now);
  }
  while (auto due = batcher.deadline()) {
    batcher.tick(*due);
    handOn(*due);
    if (batcher.deadline() == due) break;
  }
  return stream;
}

TEST(FanotifyBatching, ABurstIsHandedOnInAFewWakeUpsAndAChangeAloneAtOnce) {
  using namespace std::chrono_literals;
  using platform::fanotify::kBusyEvents;
  using platform::fanotify::kCoalesceWindow;
  struct Case {
    const char* what;
    Clock::duration spacing;
    int changes;
    std::size_t mostHandOns;
    Clock::duration longestWait;
  };
  // One event per change here: kBusyEvents within kBusyWindow is a change every
  // kBusyWindow / kBusyEvents (83 µs) or faster.
  const std::vector<Case> cases{
      {"a change alone", 0us, 1, 1, 0us},
      {"paced: each at once", 500us, 50, 50, 0us},
      {"just slower than a burst: each at once", 100us, 50, 50, 0us},
      // 20 ms of changes, every 50 µs: one hand-on per window, and those before the burst counts as one.
      {"a burst", 50us, 400, kBusyEvents + 20ms / kCoalesceWindow + 1, kCoalesceWindow},
      {"a faster burst", 10us, 2000, kBusyEvents + 20ms / kCoalesceWindow + 1, kCoalesceWindow},
  };
  for (const Case& test : cases) {
    for (bool covered : {false, true}) {
      SCOPED_TRACE(std::string(test.what) + (covered ? ", in a folder covered one by one" : ""));
      Stream stream = readStream(test.spacing, test.changes, covered);
      EXPECT_EQ(stream.records, static_cast<std::size_t>(test.changes));  // nothing lost or left behind
      EXPECT_LE(stream.handOns, test.mostHandOns);
      EXPECT_LE(stream.longestWait, test.longestWait);
    }
  }
}

// A reader that never quite catches up: more comes in between two takes than one
// take hands on. Every record comes out once and in order, and the buffer holds what
// waits (with at most as much again taken), not every record since the stream began.
TEST(FanotifyBatching, RecordsTakenLeaveTheBufferUnderAStreamTheReaderNeverCatchesUpWith) {
  Harness h;
  platform::fanotify::Batcher batcher(h.translator);
  std::string record;
  ASSERT_TRUE(platform::appendKernelRecord(record, FSE_CREATE_FILE, kPid, {std::string(200, 'x')}));
  const std::size_t recordsPerRound = 64, roundsToCover = 8 * platform::fanotify::kKeptRecordBytes / record.size() / 40;
  std::vector<char> buffer(recordsPerRound * record.size() * 3 / 4);  // three quarters of a round
  std::size_t added = 0, out = 0;
  for (std::size_t round = 0; round < roundsToCover; ++round) {
    for (std::size_t i = 0; i < recordsPerRound; ++i, ++added) batcher.addRecord(record);
    std::ptrdiff_t got = batcher.take(buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    ASSERT_EQ(static_cast<std::size_t>(got) % record.size(), 0u);
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += record.size())
      ASSERT_EQ(std::string_view(buffer.data() + at, record.size()), record);
    out += static_cast<std::size_t>(got) / record.size();
    const std::size_t waiting = (added - out) * record.size();
    ASSERT_LE(batcher.keptRecordBytes(),
              waiting + std::max(waiting, platform::fanotify::kKeptRecordBytes) + buffer.size())
        << "after round " << round;
  }
  ASSERT_GT(added * record.size(), 4 * platform::fanotify::kKeptRecordBytes);  // the test covered several drops
  while (batcher.hasRecords()) {
    std::ptrdiff_t got = batcher.take(buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    out += static_cast<std::size_t>(got) / record.size();
  }
  EXPECT_EQ(out, added);
  EXPECT_EQ(batcher.keptRecordBytes(), 0u);
}

}  // namespace
