// An event record keeps an absent text apart from an empty one, and is shared, not
// copied.
#include <gtest/gtest.h>

#include <optional>

#include "EventRecord.h"

TEST(EventRecord, KeepsAbsentAndEmptyTextsApart) {
  auto onlyAction = EventRecord::make(EventRecord::kMoved, std::nullopt, std::nullopt);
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
