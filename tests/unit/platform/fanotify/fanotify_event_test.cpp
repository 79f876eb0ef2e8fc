// Reads of a fanotify descriptor parsed into events: the info records of each
// event, and what is dropped when the bytes are not whole.
#include <sys/fanotify.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fanotify/FanotifyEvent.h"

namespace {

// One info record of the FID kinds: header, file system id, file handle, and the
// entry's name (with its zero byte) for the *_NAME kinds.
std::string fidInfo(uint8_t type, const std::string& fsid, int32_t handleType, const std::string& handle,
                    const std::string& name = "") {
  std::string body = fsid;
  uint32_t handleBytes = static_cast<uint32_t>(handle.size());
  body.append(reinterpret_cast<const char*>(&handleBytes), sizeof handleBytes);
  body.append(reinterpret_cast<const char*>(&handleType), sizeof handleType);
  body += handle;
  if (type != FAN_EVENT_INFO_TYPE_FID && type != FAN_EVENT_INFO_TYPE_DFID) body += name + '\0';
  fanotify_event_info_header header{type, 0, static_cast<uint16_t>(sizeof header + body.size())};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

std::string event(uint64_t mask, int32_t pid, const std::string& infos) {
  fanotify_event_metadata meta{};
  meta.event_len = static_cast<uint32_t>(sizeof meta + infos.size());
  meta.vers = FANOTIFY_METADATA_VERSION;
  meta.metadata_len = sizeof meta;
  meta.mask = mask;
  meta.fd = FAN_NOFD;
  meta.pid = pid;
  return std::string(reinterpret_cast<const char*>(&meta), sizeof meta) + infos;
}

const std::string kFsid(8, '\x01');

TEST(FanotifyEvents, InfoRecordsGiveDirectoriesNamesAndTheObject) {
  std::string bytes = event(FAN_CREATE, 7,
                            fidInfo(FAN_EVENT_INFO_TYPE_DFID_NAME, kFsid, 1, "dir1", "new.txt") +
                                fidInfo(FAN_EVENT_INFO_TYPE_FID, kFsid, 1, "obj1")) +
                      event(FAN_RENAME | FAN_ONDIR, 8,
                            fidInfo(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, kFsid, 1, "dirA", "a") +
                                fidInfo(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, kFsid, 1, "dirB", "b") +
                                fidInfo(FAN_EVENT_INFO_TYPE_FID, kFsid, 1, "obj2"));
  std::vector<platform::fanotify::Event> events;
  platform::fanotify::parseEvents(bytes, events);
  ASSERT_EQ(events.size(), 2u);

  const std::string type1("\x01\0\0\0", 4);
  EXPECT_EQ(events[0].mask, FAN_CREATE);
  EXPECT_EQ(events[0].pid, 7);
  EXPECT_EQ(events[0].dir, kFsid + type1 + "dir1");
  EXPECT_EQ(events[0].name, "new.txt");
  EXPECT_EQ(events[0].object, kFsid + type1 + "obj1");

  EXPECT_EQ(events[1].oldDir, kFsid + type1 + "dirA");
  EXPECT_EQ(events[1].oldName, "a");
  EXPECT_EQ(events[1].newDir, kFsid + type1 + "dirB");
  EXPECT_EQ(events[1].newName, "b");
  EXPECT_TRUE(events[1].dir.empty());
}

TEST(FanotifyEvents, BytesThatAreNotWholeAreDroppedFromWhereTheyBreak) {
  const std::string good = event(FAN_DELETE, 1, fidInfo(FAN_EVENT_INFO_TYPE_DFID_NAME, kFsid, 1, "d", "x"));
  std::string wrongVersion = good;
  wrongVersion[offsetof(fanotify_event_metadata, vers)] = FANOTIFY_METADATA_VERSION + 1;
  std::string handleTooLong = event(FAN_DELETE, 1, fidInfo(FAN_EVENT_INFO_TYPE_DFID_NAME, kFsid, 1, "d", "x"));
  // The handle claims more bytes than its info record holds: that record is not read.
  uint32_t huge = 4096;
  std::memcpy(handleTooLong.data() + sizeof(fanotify_event_metadata) + sizeof(fanotify_event_info_header) + 8, &huge,
              sizeof huge);

  struct Case {
    const char* what;
    std::string bytes;
    std::size_t events;
  };
  const std::vector<Case> cases{
      {"an event cut short", good + good.substr(0, good.size() - 1), 1},
      {"a metadata header cut short", good + good.substr(0, 10), 1},
      {"another metadata version", good + wrongVersion + good, 1},
      {"an info record longer than its event", good + event(FAN_CREATE, 1, std::string("\x02\0\xff\0", 4)), 2},
      {"a handle longer than its info record", handleTooLong, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<platform::fanotify::Event> events;
    platform::fanotify::parseEvents(c.bytes, events);
    EXPECT_EQ(events.size(), c.events);
  }
  // The handle that did not fit left its event without a directory, not with garbage.
  std::vector<platform::fanotify::Event> events;
  platform::fanotify::parseEvents(handleTooLong, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].dir.empty());
}

}  // namespace
