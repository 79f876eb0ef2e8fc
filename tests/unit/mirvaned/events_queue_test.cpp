// A client's queue: the pull and its wait, the put, the cap in bytes and the loss it
// tells once, and the pull of the service thread that must not block.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "EventsQueue.h"
#include "TestSupport.h"

using namespace std::chrono;

namespace {

EventRecordRef created(const std::string& path) { return EventRecord::make(EventRecord::kCreated, path, ""); }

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
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.waitingPulls() == 1; }));
  auto start = steady_clock::now();
  queue.putList({created("/x")});
  auto result = pull.get();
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
  EXPECT_TRUE(a->empty() || b->empty());
}

TEST(EventsQueue, NewQueueIsUnmarkedAndUnfiltered) {
  EventsQueue queue;
  EXPECT_FALSE(queue.markedDisconnected());
  EXPECT_EQ(queue.filterPredicate(), nullptr);
  EXPECT_EQ(queue.handlingConnection(), nullptr);
  EXPECT_TRUE(queue.watchFolders().empty());
}

TEST(EventsQueue, AHugeBacklogIsHandedOverInPartsWithoutLoss) {
  EventsQueue queue;
  const std::string longPath(4000, 'p');
  const size_t count = EventsQueue::kMaxPullBytes / 4000 * 2 + 10;  // about two answers' worth
  EventList all;
  for (size_t i = 0; i < count; ++i)
    all.push_back(EventRecord::make(EventRecord::kCreated, longPath + std::to_string(i), ""));
  queue.putList(all);
  size_t pulled = 0, pulls = 0;
  while (pulled < count) {
    auto part = queue.get();
    ASSERT_TRUE(part.has_value());
    ASSERT_FALSE(part->empty());
    for (const auto& record : *part) EXPECT_EQ(record.get(), all[pulled++].get()) << "order kept";
    ++pulls;
  }
  EXPECT_GE(pulls, 2u);
  EXPECT_EQ(pulled, count);
}

namespace {

// Records of one size each, so that a cap can be given in records.
EventList sized(size_t count, size_t first = 0) {
  EventList list;
  for (size_t i = first; i < first + count; ++i) list.push_back(created("/r/" + std::to_string(100000 + i)));
  return list;
}
const size_t kCharge = EventsQueue::chargeOf(created("/r/100000"));

}  // namespace

TEST(EventsQueueCap, AtTheCapTheQueueLetsGoAndThePullTellsOfTheLossOnce) {
  EventsQueue queue(10 * kCharge);
  queue.putList(sized(6));
  EXPECT_EQ(queue.heldBytes(), 6 * kCharge);
  EXPECT_FALSE(queue.takeCapReachedNotice());
  queue.putList(sized(4, 6));  // exactly at the cap: still kept
  EXPECT_FALSE(queue.takeCapReachedNotice());
  queue.putList(sized(1, 10));  // over it: everything goes
  EXPECT_EQ(queue.heldBytes(), 0u);
  EXPECT_TRUE(queue.takeCapReachedNotice());
  EXPECT_FALSE(queue.takeCapReachedNotice()) << "one notice for each time the cap is reached";
  queue.putList(sized(50, 11));  // dropped too, without another notice
  EXPECT_FALSE(queue.takeCapReachedNotice());
  EXPECT_EQ(queue.heldBytes(), 0u);

  // The next pull raises at once and says how many records were lost.
  auto start = steady_clock::now();
  try {
    queue.get();
    ADD_FAILURE() << "the pull did not raise";
  } catch (const EventsQueue::RecordsDropped& lost) {
    EXPECT_EQ(lost.dropped(), 61u);
    EXPECT_NE(std::string(lost.what()).find("61 event records were dropped"), std::string::npos) << lost.what();
    EXPECT_NE(std::string(lost.what()).find("rescan"), std::string::npos) << lost.what();
  }
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

  // Afresh: the queue keeps what comes next, and reaching the cap again is told again.
  queue.putList(sized(3, 100));
  auto next = queue.get();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(paths(*next), paths(sized(3, 100)));
  EXPECT_EQ(queue.heldBytes(), 0u);
  queue.putList(sized(11));
  EXPECT_TRUE(queue.takeCapReachedNotice());
  EXPECT_THROW(queue.get(), EventsQueue::RecordsDropped);
}

// The cap of all of a user's queues together, laid on one of them from outside: as
// its own cap would, with the loss told once and its reason the user's bound; an
// empty queue, or one capped already, is left as it is.
TEST(EventsQueueCap, ACapForItsUserDropsWhatTheQueueHoldsAndTellsWhy) {
  EventsQueue queue(100 * kCharge);
  EXPECT_FALSE(queue.capForItsUser(4096)) << "nothing to drop";
  queue.putList(sized(1));
  auto pulled = queue.get();
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->size(), 1u) << "an empty queue was not capped";

  queue.putList(sized(5));
  EXPECT_TRUE(queue.capForItsUser(4096));
  EXPECT_FALSE(queue.capForItsUser(4096)) << "capped already";
  EXPECT_EQ(queue.heldBytes(), 0u);
  queue.putList(sized(2, 5));  // dropped until the pull
  EXPECT_FALSE(queue.takeCapReachedNotice()) << "the caller logs it";
  try {
    queue.get();
    ADD_FAILURE() << "the pull did not raise";
  } catch (const EventsQueue::RecordsDropped& lost) {
    EXPECT_EQ(lost.dropped(), 7u);
    EXPECT_NE(std::string(lost.what()).find("the queues of its user together went over their cap of 4096 bytes"),
              std::string::npos)
        << lost.what();
  }
  queue.putList(sized(1, 9));
  pulled = queue.get();
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(paths(*pulled), paths(sized(1, 9)));
}

TEST(EventsQueueCap, PullsGiveBackWhatTheRecordsWereChargedAndTheCapNeverTrips) {
  // A client that pulls as it goes never reaches a cap that its backlog stays under,
  // however much passes through.
  EventsQueue queue(20 * kCharge);
  for (size_t round = 0; round < 1000; ++round) {
    queue.putList(sized(15, round * 15));
    auto pulled = queue.get();
    ASSERT_TRUE(pulled.has_value());
    ASSERT_EQ(pulled->size(), 15u);
    ASSERT_EQ(queue.heldBytes(), 0u);
  }
  EXPECT_FALSE(queue.takeCapReachedNotice());
}

TEST(EventsQueueCap, AWaitingPullIsWokenByTheLoss) {
  EventsQueue queue(5 * kCharge);
  auto pull = std::async(std::launch::async, [&] {
    try {
      queue.get();
      return std::string("no failure");
    } catch (const EventsQueue::RecordsDropped& lost) {
      return std::to_string(lost.dropped());
    }
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.waitingPulls() == 1; }));
  queue.putList(sized(8));
  EXPECT_EQ(pull.get(), "8");
}

// The pull of the service thread, which must not block: it answers at once when it
// can, and otherwise is told of the next put, once, and takes what is there then.
TEST(EventsQueue, APullThatMustNotWaitIsToldOfTheNextPutOnce) {
  EventsQueue queue;
  queue.putList({created("/ready")});
  uint64_t ticket = 0;
  int arrivals = 0;
  auto now = queue.takeOrAwait([&] { ++arrivals; }, ticket);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(paths(*now), std::vector<std::string>{"/ready"});

  // Empty: kept, told once, from the putting thread and after its lock.
  size_t heldWhenTold = 0;
  auto told = [&] {
    ++arrivals;
    heldWhenTold = queue.heldBytes();  // would deadlock under the queue's lock
  };
  EXPECT_FALSE(queue.takeOrAwait(told, ticket).has_value());
  EXPECT_EQ(queue.waitingPulls(), 1u);
  std::thread([&] { queue.putList({created("/x")}); }).join();
  queue.putList({created("/y")});
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(heldWhenTold, EventsQueue::chargeOf(created("/x")));
  EXPECT_EQ(paths(queue.take()), (std::vector<std::string>{"/x", "/y"}));
  EXPECT_TRUE(queue.take().empty());  // a second taker after one put gets an empty list

  // Given up on: never told.
  EXPECT_FALSE(queue.takeOrAwait([&] { ++arrivals; }, ticket).has_value());
  queue.cancelArrival(ticket);
  EXPECT_EQ(queue.waitingPulls(), 0u);
  queue.putList({created("/z")});
  EXPECT_EQ(arrivals, 1);

  // A queue past its cap answers its loss at once, without waiting.
  EventsQueue capped(EventsQueue::chargeOf(created("/1")));
  capped.putList({created("/1"), created("/2")});
  EXPECT_THROW(capped.takeOrAwait([] {}, ticket), EventsQueue::RecordsDropped);
  EXPECT_FALSE(capped.takeOrAwait([] {}, ticket).has_value());
}
