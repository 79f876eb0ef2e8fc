// The notices of items that begin failing: one per kind of failure per interval, with
// the count of the items that began failing since the kind's last notice; one held
// back is due once the interval is over. On a clock the test moves.
#include <gtest/gtest.h>

#include <functional>

#include "FailureNotices.h"

using mirvanesync::FailureNotices;

namespace {

TEST(FailureNotices, OnePerKindPerIntervalWithTheCountSinceTheLast) {
  using std::chrono::minutes;
  const auto start = FailureNotices::Clock::now();
  struct Step {
    int minute;                                                // when
    std::vector<std::pair<const char*, const char*>> failing;  // (kind, reason) that begin failing then
    std::vector<std::string> due;                              // "kind xN: first reason", in the order of kinds
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first of a kind at once, with what failed with it",
       {{0, {{"full", "a"}, {"full", "b"}, {"denied", "c"}}, {"denied x1: c", "full x2: a"}}}},
      {"more of a kind within the interval are held back, then told with their count",
       {{0, {{"full", "a"}}, {"full x1: a"}},
        {3, {{"full", "b"}, {"full", "c"}}, {}},
        {9, {}, {}},
        {10, {}, {"full x2: b"}},
        {11, {}, {}}}},
      {"a kind that keeps quiet has nothing to tell",
       {{0, {{"full", "a"}}, {"full x1: a"}}, {30, {}, {}}, {31, {{"full", "b"}}, {"full x1: b"}}}},
      {"kinds are held back apart",
       {{0, {{"full", "a"}}, {"full x1: a"}},
        {5, {{"denied", "b"}, {"full", "c"}}, {"denied x1: b"}},
        {10, {}, {"full x1: c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailureNotices notices;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.minute);
      const auto now = start + minutes(step.minute);
      for (const auto& [kind, reason] : step.failing) notices.failed(kind, reason);
      std::vector<std::string> due;
      for (const auto& notice : notices.due(now))
        due.push_back(notice.kind + " x" + std::to_string(notice.count) + ": " + notice.first);
      EXPECT_EQ(due, step.due);
      // Nothing is due again until a held-back notice's time.
      EXPECT_TRUE(notices.due(now).empty());
      if (auto next = notices.nextDue()) EXPECT_GT(*next, now);
    }
  }
}

TEST(FailureNotices, TheNextDueIsWhenAHeldBackNoticeMayBeToldAndNoneWhileNothingIsHeld) {
  const auto start = FailureNotices::Clock::now();
  FailureNotices notices;
  EXPECT_FALSE(notices.nextDue());
  notices.failed("full", "a");
  notices.due(start);
  EXPECT_FALSE(notices.nextDue()) << "told, and nothing more: no wake-up";
  notices.failed("full", "b");
  EXPECT_EQ(notices.nextDue(), start + FailureNotices::kInterval);
}

TEST(FailureNotices, TheTextsSayTheCountTheFirstReasonAndWhereToAskWhy) {
  const FailureNotices::Notice one{"No space left on device", 1, "Cannot copy /s/a to /m/s/a: No space left on device"};
  EXPECT_EQ(one.summary(), "An item cannot be synced");
  EXPECT_EQ(one.body(),
            "Cannot copy /s/a to /m/s/a: No space left on device\n"
            "\"Why is this not synced?\" in an item's menu says why.");
  const FailureNotices::Notice three{"No space left on device", 3,
                                     "Cannot copy /s/a to /m/s/a: No space left on device"};
  EXPECT_EQ(three.summary(), "3 items cannot be synced");
  EXPECT_EQ(three.body(),
            "Cannot copy /s/a to /m/s/a: No space left on device\n"
            "2 more: No space left on device.\n"
            "\"Why is this not synced?\" in an item's menu says why.");
}

}  // namespace
