// The batching between the fanotify reads and the clone's reader, on a clock the
// test gives (no kernel involved, no sleeps).
#include <sys/fanotify.h>

#include <algorithm>
#include <chrono>
#include <set>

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

TEST(FanotifyBatching, AChangeElsewhereGoesOnWhileAFolderNewToTheDeviceWaitsForItsFirstResolution) {
  using namespace std::chrono_literals;
  using platform::fanotify::kFirstResolutionWait;
  Harness h;
  h.live["D"] = "/r/d";
  platform::fanotify::Batcher batcher(h.translator);
  const Clock::time_point t0 = Clock::now();
  char buffer[4096];
  auto taken = [&](Clock::time_point at) {
    std::ptrdiff_t got = batcher.take(buffer, sizeof buffer, at);
    return got <= 0 ? std::vector<KernelRecordView>{}
                    : *readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got)));
  };
  batcher.add(std::vector{entry(FAN_CREATE, "R", "warm", "W")}, t0);  // R becomes known
  batcher.tick(t0 + kFirstResolutionWait);
  ASSERT_EQ(taken(t0 + kFirstResolutionWait).size(), 1u);

  const Clock::time_point t1 = t0 + 1s;  // after a quiet spell
  batcher.add(std::vector{entry(FAN_CREATE, "D", "x", "X")}, t1);
  EXPECT_TRUE(batcher.waitsOnFirstResolution());
  batcher.add(std::vector{entry(FAN_CREATE, "R", "y", "Y"), entry(FAN_CREATE, "D", "z", "Z")}, t1 + 1ms);
  EXPECT_EQ(batcher.heldEvents(), 2u);  // the two in D
  ASSERT_TRUE(batcher.ready(t1 + 1ms));
  EXPECT_EQ(taken(t1 + 1ms), (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/y"}}}));
  batcher.tick(t1 + kFirstResolutionWait - 1us);
  EXPECT_FALSE(batcher.hasRecords());
  batcher.tick(t1 + kFirstResolutionWait);
  EXPECT_EQ(batcher.heldEvents(), 0u);
  EXPECT_EQ(taken(t1 + 1s),
            (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/d/x"}}, {FSE_CREATE_FILE, kPid, {"/r/d/z"}}}));
}

TEST(FanotifyBatching, AFirstResolutionGetsItsWholeWaitEvenWhenAHoldForAGoneFolderEndsMeanwhile) {
  using namespace std::chrono_literals;
  using platform::fanotify::kFirstResolutionWait;
  Harness h;
  h.live["D"] = "/r/new";  // resolved after its move, whose event is read later
  platform::fanotify::Batcher batcher(h.translator, 20ms);
  const Clock::time_point t0 = Clock::now();
  batcher.add(std::vector{entry(FAN_CREATE, "G", "f", "F")}, t0);  // G is gone: held up to 20 ms for its name
  batcher.add(std::vector{entry(FAN_CREATE, "D", "f", "F2")}, t0 + 19ms);
  // The hold ends: G's change goes as it stands (unnamed: dropped); D, resolved now
  // for the first time, waits.
  batcher.tick(t0 + 20ms);
  EXPECT_FALSE(batcher.hasRecords());
  EXPECT_TRUE(batcher.waitsOnFirstResolution());
  batcher.add(std::vector{rename("R", "old", "R", "new", "D", true)}, t0 + 21ms);
  batcher.tick(t0 + 20ms + kFirstResolutionWait - 1us);
  EXPECT_FALSE(batcher.hasRecords());
  batcher.tick(t0 + 20ms + kFirstResolutionWait);
  char buffer[4096];
  std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  auto records = readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got)));
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->front(), (KernelRecordView{FSE_CREATE_FILE, kPid, {"/r/old/f"}}));
}

// A pass through a large batch on a slow machine can outlast the wait: what counts is
// a read that started a whole wait after the resolution.
TEST(FanotifyBatching, AFirstResolutionIsTakenOnlyAfterAReadThatStartedAWholeWaitLater) {
  using namespace std::chrono_literals;
  using platform::fanotify::kFirstResolutionWait;
  Harness h;
  h.live["D"] = "/r/new";
  platform::fanotify::Batcher batcher(h.translator);
  const Clock::time_point t0 = Clock::now();
  batcher.readStarts(t0);
  batcher.add(std::vector{entry(FAN_CREATE, "D", "f", "F")}, t0);
  batcher.tick(t0 + 2 * kFirstResolutionWait);  // no read since
  EXPECT_FALSE(batcher.hasRecords());
  EXPECT_TRUE(batcher.waitsOnFirstResolution());
  batcher.readStarts(t0 + 2 * kFirstResolutionWait);  // brings the move
  batcher.add(std::vector{rename("R", "old", "R", "new", "D", true), entry(FAN_CREATE, "R", "g", "G")},
              t0 + 2 * kFirstResolutionWait);
  batcher.tick(t0 + 2 * kFirstResolutionWait);
  char buffer[4096];
  std::ptrdiff_t got = batcher.take(buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(readKernelRecords(std::string_view(buffer, static_cast<std::size_t>(got))),
            (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/old/f"}},
                                           {FSE_RENAME, kPid, {"/r/old", "/r/new"}},
                                           {FSE_CREATE_FILE, kPid, {"/r/g"}}}));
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

// A reader on the test's clock that always waits: changes arrive one per read at
// the given times; the reader hands records on as soon as the batcher says they are
// ready, waking at its deadlines in between, and takes at most `bufferSize` bytes a
// read. The time each change was handed on, in the order they came.
std::vector<Clock::duration> handOnTimes(const std::vector<Clock::duration>& arrivals, std::size_t bufferSize = 65536) {
  using namespace platform::fanotify;
  Harness h;
  Batcher batcher(h.translator);
  // "R" resolved once beforehand, and a quiet spell after it.
  Clock::time_point warm = Clock::now();
  batcher.add(std::vector{entry(FAN_CREATE, "R", "warm")}, warm);
  batcher.tick(warm + kFirstResolutionWait);
  std::vector<char> buffer(bufferSize);
  EXPECT_GT(batcher.take(buffer.data(), buffer.size(), warm + kFirstResolutionWait), 0);
  const Clock::time_point t0 = warm + std::chrono::seconds(1);

  std::vector<Clock::duration> handedAt;
  auto handOn = [&](Clock::time_point at) {
    while (batcher.ready(at)) {
      std::ptrdiff_t got = batcher.take(buffer.data(), buffer.size(), at);
      ASSERT_GT(got, 0);
      auto records = readKernelRecords(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      ASSERT_TRUE(records);
      handedAt.insert(handedAt.end(), records->size(), at - t0);
    }
  };
  auto wakeUntil = [&](std::optional<Clock::time_point> next) {
    while (auto due = batcher.deadline()) {
      if (next && *due >= *next) break;
      batcher.tick(*due);
      handOn(*due);
      if (batcher.deadline() == due) break;
    }
  };
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    wakeUntil(t0 + arrivals[i]);
    batcher.add(std::vector{entry(FAN_CREATE, "R", "f" + std::to_string(i))}, t0 + arrivals[i]);
    handOn(t0 + arrivals[i]);
  }
  wakeUntil(std::nullopt);
  EXPECT_EQ(handedAt.size(), arrivals.size());  // nothing lost or left behind
  return handedAt;
}

TEST(FanotifyBatching, RecordsAreHandedOnOnceAWindowWhileChangesKeepComingAndAtOnceAfterAQuietSpell) {
  using namespace std::chrono_literals;
  constexpr Clock::duration W = platform::fanotify::kHandOverWindow;
  struct Case {
    const char* what;
    std::vector<Clock::duration> arrivals;
    std::vector<Clock::duration> handedAt;
  };
  std::vector<Clock::duration> paced, pacedHanded;  // ten changes a window, for two windows
  for (int k = 0; k <= 20; ++k) {
    paced.push_back(k * W / 10);
    pacedHanded.push_back(k == 0 ? 0us : k <= 10 ? W : 2 * W);
  }
  const std::vector<Case> cases{
      {"a change alone", {0us}, {0us}},
      {"a second change within the window waits for its end", {0us, W / 10}, {0us, W}},
      {"just short of the window", {0us, W - 1us}, {0us, W}},
      {"a window after the last hand-on and change", {0us, W}, {0us, W}},
      {"changes that keep coming go on once a window",
       {0us, W / 10, W / 2, W + W / 10, W + W / 2, 2 * W + W / 10},
       {0us, W, W, 2 * W, 2 * W, 3 * W}},
      // The last hand-on was only a tenth of a window before, the last change a whole one.
      {"a quiet spell since the last change", {0us, W / 10, W + W / 10}, {0us, W, W + W / 10}},
      {"paced, one change every tenth of a window", paced, pacedHanded},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(handOnTimes(test.arrivals), test.handedAt);
  }
}

TEST(FanotifyBatching, ABurstIsHandedOnAtMostOnceAWindowBeyondWhatFillsAReadersBuffer) {
  using namespace std::chrono_literals;
  constexpr Clock::duration W = platform::fanotify::kHandOverWindow;
  std::string one;
  platform::appendKernelRecord(one, FSE_CREATE_FILE, kPid, {"/r/f1000"});
  struct Case {
    const char* what;
    Clock::duration spacing;
    int changes;
    std::size_t bufferSize;
  };
  const std::vector<Case> cases{
      {"a burst", 50us, 400, 65536},
      {"a faster burst", 10us, 2000, 65536},
      // A take that leaves records behind is followed by another at once: they were
      // waiting already.
      {"a reader's buffer smaller than a window's records", 10us, 2000, one.size() * 8},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<Clock::duration> arrivals;
    for (int i = 0; i < test.changes; ++i) arrivals.push_back(i * test.spacing);
    std::vector<Clock::duration> handed = handOnTimes(arrivals, test.bufferSize);
    ASSERT_EQ(handed.size(), arrivals.size());
    std::set<Clock::duration> handOns(handed.begin(), handed.end());
    const Clock::duration span = arrivals.back();
    EXPECT_LE(handOns.size(), static_cast<std::size_t>(span / W) + 2);
    for (std::size_t i = 0; i < handed.size(); ++i) {
      EXPECT_GE(handed[i], arrivals[i]);
      EXPECT_LE(handed[i] - arrivals[i], W);
    }
  }
}

TEST(FanotifyBatching, ManyRecordsHeldGoOnBeforeTheWindowEnds) {
  using namespace std::chrono_literals;
  constexpr Clock::duration W = platform::fanotify::kHandOverWindow;
  // Records of some 30 bytes, 4,000 of them within a tenth of a window: past
  // kCoalesceBytes, they go on before the window ends (which starts again then).
  std::vector<Clock::duration> arrivals{0us};
  for (int i = 0; i < 4000; ++i) arrivals.push_back(W / 10 + i * 10ns);
  std::vector<Clock::duration> handed = handOnTimes(arrivals);
  EXPECT_LT(*std::min_element(handed.begin() + 1, handed.end()), W);
  for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_LE(handed[i] - arrivals[i], W);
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
