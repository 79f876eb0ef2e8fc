// The clients' side of the daemon, in-process: the reading of a pull's encoded answer
// (as the daemon spells it, and cut or spoilt), and what a client reads of the
// daemon's settings file to tell a refused user what to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "EventsQueue.h"
#include "FSLogger.h"
#include "platform/Foundation/NSEncodedValue.h"
#include "tools/daemon-session/DaemonSession.h"

using mirvanetools::DaemonSession;
using mirvanetools::PulledRecord;
using mirvanetools::RecordReader;

namespace {

// A pull's answer, spelled by the daemon's own writer.
std::vector<std::uint8_t> answerOf(const EventList& records) {
  std::vector<std::uint8_t> bytes;
  platform::EncodedValueWriter writer(bytes);
  writeRecords(writer, records);
  return bytes;
}

// Each record read, as "action path" (or "action path -> destPath"), and the problem.
struct Read {
  std::vector<std::string> records;
  std::string problem;
};

Read readAll(const std::vector<std::uint8_t>& bytes) {
  Read read;
  RecordReader reader(bytes);
  PulledRecord record;
  while (reader.next(record)) {
    std::string text = fmt::format("{} {}", record.action, record.path.value_or("<none>"));
    if (record.destPath) text += fmt::format(" -> {}", *record.destPath);
    read.records.push_back(text);
  }
  read.problem = reader.problem();
  return read;
}

std::vector<std::uint8_t> msgpackOf(const platform::Value& value) { return platform::Value::to_msgpack(value); }

}  // namespace

TEST(RecordReader, ReadsTheDaemonsAnswersAndNamesWhatIsWrongWithAnyOther) {
  EventList many;
  std::vector<std::string> manyRead;
  for (int i = 0; i < 70000; ++i) {  // past 65535: the list's length in 4 bytes
    many.push_back(EventRecord::make(3, fmt::format("/s/{}", i), std::nullopt));
    manyRead.push_back(fmt::format("3 /s/{}", i));
  }
  using platform::Value;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> records;
    std::string problem;  // a part of it; "" for none
  };
  const Case cases[] = {
      {"an empty list", answerOf({}), {}, ""},
      {"one record", answerOf({EventRecord::make(1, "/s/a", "")}), {"1 /s/a -> "}, ""},
      {"a move, a record without a path, a long path",
       answerOf({EventRecord::make(4, "/s/a", "/s/b"), EventRecord::make(2, std::nullopt, std::nullopt),
                 EventRecord::make(1, "/s/" + std::string(300, 'x'), std::nullopt)}),
       {"4 /s/a -> /s/b", "2 <none>", "1 /s/" + std::string(300, 'x')},
       ""},
      {"many", answerOf(many), manyRead, ""},
      {"keys in another order, negative and wide actions",
       msgpackOf(
           Value::array({Value{{"path", "/s/a"}, {"action", -1}}, Value{{"action", 1LL << 40}, {"path", "/s/b"}}})),
       {"-1 /s/a", "1099511627776 /s/b"},
       ""},
      {"no bytes", {}, {}, "empty"},
      {"not a list", msgpackOf(Value("/s/a")), {}, "not a list of records (it begins with 0xa4)"},
      {"a list's length cut", {0xdc, 0x00}, {}, "ends inside the length of its list"},
      {"a record that is not a dictionary",
       msgpackOf(Value::array({Value{{"action", 1}}, 7})),
       {"1 <none>"},
       "record 2 of 2 is not a dictionary (it begins with 0x07)"},
      {"a key that is not a string", {0x91, 0x81, 0x01, 0x01}, {}, "record 1 of 1 has a key that is not a string"},
      {"a path that is not a string",
       msgpackOf(Value::array({Value{{"action", 1}, {"path", 5}}})),
       {},
       "record 1 of 1 has a path that is not a string"},
      {"an action that is not an integer",
       msgpackOf(Value::array({Value{{"action", "1"}}})),
       {},
       "has an action that is not an integer"},
      {"an action past the integers",
       msgpackOf(Value::array({Value{{"action", UINT64_MAX}}})),
       {},
       "has an action that is not an integer"},
      {"no action", msgpackOf(Value::array({Value{{"path", "/s/a"}}})), {}, "record 1 of 1 has no action"},
      {"a key of another name", msgpackOf(Value::array({Value{{"action", 1}, {"size", 1}}})), {}, "a key other than"},
      {"a list longer than its bytes",
       {0x92, 0x81, 0xa6, 'a', 'c', 't', 'i', 'o', 'n', 0x01},
       {"1 <none>"},
       "record 2 of 2 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read read = readAll(c.bytes);
    EXPECT_EQ(read.records, c.records);
    if (c.problem.empty())
      EXPECT_EQ(read.problem, "");
    else
      EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
  }
}

TEST(RecordReader, AnAnswerCutAnywhereGivesTheWholeRecordsBeforeTheCutAndAProblem) {
  const std::vector<std::uint8_t> whole =
      answerOf({EventRecord::make(1, "/s/a", std::nullopt), EventRecord::make(4, "/s/b", "/s/c"),
                EventRecord::make(2, "/s/d", std::nullopt)});
  const std::vector<std::string> all = readAll(whole).records;
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(fmt::format("{} of {} bytes", cut, whole.size()));
    // Its own buffer of exactly that size, so that a read past the cut is caught.
    const std::vector<std::uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    Read read = readAll(bytes);
    EXPECT_NE(read.problem, "");
    ASSERT_LE(read.records.size(), all.size());
    EXPECT_EQ(read.records,
              std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(read.records.size())));
  }
}

TEST(DaemonSession, AdmittingGroupsAreReadAsTheDaemonReadsTheLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> groups;
  };
  std::string many;
  for (int i = 0; i < 20; ++i) many += "allow-group = g" + std::to_string(i) + "\n";
  std::vector<std::string> first16;
  for (int i = 0; i < 16; ++i) first16.push_back("g" + std::to_string(i));
  const Case cases[] = {
      {"none", "allow-uid = 1000\n", {}},
      {"the package's file", "# a comment\nallow-group = mirvane\n#allow-uid = 1000\n", {"mirvane"}},
      {"spaces, tabs, a comment after it, a CR", "  allow-group\t=  staff  # who may sync\r\n", {"staff"}},
      {"commented out", "#allow-group = mirvane\n", {}},
      {"no value", "allow-group =\n", {}},
      {"what a shell would read", "allow-group = a;b\nallow-group = $(x)\nallow-group = 'q'\n", {}},
      {"a key that only begins so", "allow-groups = x\n", {}},
      {"at most 16", many, first16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DaemonSession::admittingGroups(c.text), c.groups);
  }
}
