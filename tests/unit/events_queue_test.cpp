/*
 * Exercises the queue between threads that append event records and threads that pull them. A pull
 * takes what is queued, or waits about three seconds for an append; its optional result tells a
 * time-out (no value) from a wake-up that found no records (an empty list). Tests of waking run
 * get() in std::async and poll waitingPulls() before they append, so that the append meets a pull
 * that is already blocked.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "EventsQueue.h"
#include "TestSupport.h"

using namespace std::chrono;

namespace {

EventRecordRef created(const std::string& path) { return EventRecord::make(EventRecord::kCreated, path, ""); }

// Dereferences the path unchecked, so it is for records made with one, as created() does.
std::vector<std::string> paths(const EventList& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.emplace_back(*record->path());
  return out;
}

}  // namespace

TEST(EventsQueue, PullOnEmptyQueueAnswersNothingAfterThreeSeconds) {
  EventsQueue queue;
  auto start = steady_clock::now();
  auto result = queue.get();
  auto waited = steady_clock::now() - start;
  EXPECT_FALSE(result.has_value());  // nothing, not an empty list
  // The lower bound sits 10 ms under three seconds, and the upper one leaves about a second and a
  // half for a slow machine.
  EXPECT_GE(waited, milliseconds(2990));
  EXPECT_LT(waited, milliseconds(4500));
}

TEST(EventsQueue, PullTakesEverythingQueuedInOrderAndEmptiesTheQueue) {
  EventsQueue queue;
  queue.putList({created("/a"), created("/b")});
  queue.put(created("/c"));
  queue.putList({created("/d")});
  auto result = queue.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(paths(*result), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));

  // The records went with the list: a new put starts from empty.
  queue.putList({created("/e")});
  EXPECT_EQ(paths(*queue.get()), std::vector<std::string>{"/e"});
}

TEST(EventsQueue, AppendWakesAWaitingPullAtOnce) {
  EventsQueue queue;
  auto pull = std::async(std::launch::async, [&] { return queue.get(); });
  // Without this wait the append could come first; get() would then return at once and the test
  // would pass without any wake-up.
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.waitingPulls() == 1; }));
  auto start = steady_clock::now();
  queue.putList({created("/x")});
  auto result = pull.get();
  // Well under the three-second time-out, so a pull that merely ran out its wait would fail here.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(paths(*result), std::vector<std::string>{"/x"});
}

TEST(EventsQueue, EmptyAppendWakesAPullWithAnEmptyList) {
  EventsQueue queue;
  auto pull = std::async(std::launch::async, [&] { return queue.get(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.waitingPulls() == 1; }));
  queue.putList({});
  auto result = pull.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST(EventsQueue, TwoWaitingPullsShareOneAppend) {
  EventsQueue queue;
  auto first = std::async(std::launch::async, [&] { return queue.get(); });
  auto second = std::async(std::launch::async, [&] { return queue.get(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.waitingPulls() == 2; }));
  queue.putList({created("/one"), created("/two")});
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // One of them got both records, the other an empty list; neither waited for the time-out.
  EXPECT_EQ(a->size() + b->size(), 2u);
  // Which pull wins is left open. The sum above accepts 2+0, 0+2 and also 1+1; this line rules out
  // the split.
  EXPECT_TRUE(a->empty() || b->empty());
}

TEST(EventsQueue, NewQueueIsUnmarkedAndUnfiltered) {
  EventsQueue queue;
  EXPECT_FALSE(queue.markedDisconnected());
  EXPECT_EQ(queue.filterPredicate(), nullptr);
  EXPECT_EQ(queue.handlingConnection(), nullptr);
  EXPECT_TRUE(queue.watchFolders().empty());
}

TEST(EventRecord, KeepsAbsentAndEmptyTextsApart) {
  auto onlyAction = EventRecord::make(EventRecord::kMoved, std::nullopt, std::nullopt);
  // Pins the numeric value of kMoved, so renumbering the actions fails here.
  EXPECT_EQ(onlyAction->action(), 4);
  EXPECT_FALSE(onlyAction->path().has_value());
  EXPECT_FALSE(onlyAction->destPath().has_value());

  auto renameWithoutDestination = EventRecord::make(EventRecord::kMoved, "/a", std::nullopt);
  EXPECT_EQ(*renameWithoutDestination->path(), "/a");
  EXPECT_FALSE(renameWithoutDestination->destPath().has_value());

  auto change = EventRecord::make(EventRecord::kChanged, "/é/b", "");
  EXPECT_EQ(*change->path(), "/é/b");
  EXPECT_EQ(*change->destPath(), "");

  auto moved = EventRecord::make(EventRecord::kMoved, "/from", "/to");
  EventRecordRef copy = moved;
  EXPECT_EQ(*copy->destPath(), "/to");
}

TEST(EventsQueue, AHugeBacklogIsHandedOverInPartsWithoutLoss) {
  EventsQueue queue;
  const std::string longPath(4000, 'p');
  // The division gives how many 4000-byte paths fit in one answer; twice that plus ten exceeds two
  // answers. Were the limit 1,000,000 bytes, 250 would fit and count would be 510.
  const size_t count = EventsQueue::kMaxPullBytes / 4000 * 2 + 10;  // about two answers' worth
  EventList all;
  for (size_t i = 0; i < count; ++i)
    all.push_back(EventRecord::make(EventRecord::kCreated, longPath + std::to_string(i), ""));
  queue.putList(all);
  size_t pulled = 0, pulls = 0;
  while (pulled < count) {
    auto part = queue.get();
    ASSERT_TRUE(part.has_value());
    // An empty part would leave `pulled` unchanged and the loop without progress, so the test ends
    // here instead.
    ASSERT_FALSE(part->empty());
    // Compares pointers, not texts: the very records that were put must come out, in the same
    // order.
    for (const auto& record : *part) EXPECT_EQ(record.get(), all[pulled++].get()) << "order kept";
    ++pulls;
  }
  EXPECT_GE(pulls, 2u);
  EXPECT_EQ(pulled, count);
}
