// The property-list writer and reader: what a string may hold, and how files are
// replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSPropertyList.h"

namespace fs = std::filesystem;
using platform::NSException;
using platform::NSPropertyListSerialization;
using platform::Value;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Each text is tried as a value and, unless empty, as a key too. Markup, entity look-alikes and
// comment marks must come back as text and not be parsed.
TEST(NSPropertyListTest, StringsAndKeysSurviveTheRoundTrip) {
  const std::string texts[] = {
      "",
      "plain",
      "<tag attr=\"v\"> & 'apostrophe' ]]> &amp; &#65; <![CDATA[x]]> <!-- c -->",
      "carriage\rreturn and\r\nCRLF",
      "\t tabs, spaces and\nline feeds \n",
      "Zoë 日本 \U0001F600 \x7f \u0085 \u2028",
      std::string(100000, 'x'),
  };
  for (const auto& text : texts) {
    // Cut to 80 bytes so that a failure with the 100000-character text does not flood the log.
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    Value plist = {{"string", text}, {text.empty() ? "empty key" : text, "as a key"}};
    std::string xml = NSPropertyListSerialization::dataWithPropertyList(plist);
    // A raw CR would reach other parsers as a line feed.
    EXPECT_EQ(xml.find('\r'), std::string::npos);
    EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(xml), plist);
  }
}

TEST(NSPropertyListTest, EveryKindOfValueSurvivesTheRoundTrip) {
  // The integers include both ends of the signed 64-bit range. The lowest is written as a
  // subtraction because its magnitude, 9223372036854775808, does not fit a long long literal.
  Value plist = {
      {"dictionary", {{"nested", {{"deeper", true}}}, {"empty", Value::object()}}},
      {"list", {1, "two", false, Value::array()}},
      {"integers", {0, -1, 9223372036854775807LL, -9223372036854775807LL - 1}},
      {"real", 2.5},
      {"booleans", {true, false}},
  };
  std::string xml = NSPropertyListSerialization::dataWithPropertyList(plist);
  // rfind with start 0 can match only at the very beginning, so this is a prefix test that does
  // not search the whole text.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC", 0), 0u) << xml;
  EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(xml), plist);
}

TEST(NSPropertyListTest, RefusesWhatXMLCannotCarry) {
  struct Case {
    Value plist;
    std::string reason;
  };
  // A reason names the place by joining keys and list positions with slashes: in a/b/1 the 1 is
  // the second element of list b, counted from zero. A bad key is reported under its container
  // instead.
  const Case cases[] = {
      {{{"Program", "\x80"}}, "value Program: text is not valid UTF-8"},
      {{{"Program", "/a/\xc0\xaf"}}, "value Program: text is not valid UTF-8"},   // overlong '/'
      {{{"Program", "\xed\xa0\x80"}}, "value Program: text is not valid UTF-8"},  // surrogate
      {{{"Program", "\xe2\x82"}}, "value Program: text is not valid UTF-8"},      // cut short
      {{{"Program", std::string("a\0b", 3)}}, "value Program: character U+0000 cannot be written in a property list"},
      {{{"Program", "\x01"}}, "value Program: character U+0001 cannot be written in a property list"},
      {{{"Program", "\x1f"}}, "value Program: character U+001F cannot be written in a property list"},
      {{{"Program", "\xef\xbf\xbe"}}, "value Program: character U+FFFE cannot be written in a property list"},
      {{{"a", {{"b", {1, "\x0b"}}}}}, "value a/b/1: character U+000B cannot be written in a property list"},
      {{{"bad\x02key", 1}}, "key in top level: character U+0002 cannot be written in a property list"},
      {{{"a", {{"\xff", 1}}}}, "key in a: text is not valid UTF-8"},
      {{{"nothing", nullptr}}, "value nothing: null has no property-list form"},
      {Value(nullptr), "value top level: null has no property-list form"},
      {{{"big", 18446744073709551615ULL}}, "value big: integer 18446744073709551615 is too large for a property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      NSPropertyListSerialization::dataWithPropertyList(c.plist);
      ADD_FAILURE() << "accepted";
    } catch (const NSException& exception) {
      EXPECT_EQ(exception.reason(), c.reason);
    }
  }
}

TEST(NSPropertyListTest, ReadingSomethingElseRaises) {
  // The last input has the binary signature but is only ten bytes long, too short to hold the
  // trailer that a binary list ends with.
  const std::string inputs[] = {"", "not a plist", "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
                                std::string("bplist00\0\0", 10)};
  for (const auto& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input));
    EXPECT_THROW(NSPropertyListSerialization::propertyListWithData(input), NSException);
  }
}

// A binary list ("bplist00") of `objects`, the first one on top; references and
// offsets are two bytes.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string data = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    // An object is addressed by its byte position from the start of the data, signature included,
    // so the first one has offset 8.
    offsets.push_back(data.size());
    data += object;
  }
  std::size_t table = data.size();
  for (std::size_t offset : offsets) {
    // High byte first. Two bytes hold offsets up to 65535, so every object built here must start
    // within that range.
    data += static_cast<char>(offset >> 8);
    data += static_cast<char>(offset & 0xFF);
  }
  auto number = [&](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((value >> shift) & 0xFF);
  };
  // The 32-byte trailer begins here: six unused bytes, then the width of an offset and of a
  // reference, both 2. Three 8-byte numbers follow, high byte first: the object count, the index
  // of the top object and the position of the offset table.
  data += std::string(6, '\0') + '\x02' + '\x02';
  number(objects.size());
  number(0);
  number(table);
  return data;
}

// A chain of `levels` lists, each holding the next one `fanOut` times, ending in `true`.
std::string chainedLists(int levels, int fanOut) {
  std::vector<std::string> objects;
  for (int i = 0; i < levels; ++i) {
    // The high half of the marker byte says list and the low half holds the count, so fanOut must
    // stay below 15; a low half of 15 would mean that the count follows separately.
    std::string list(1, static_cast<char>(0xA0 | fanOut));
    // Every reference in list i names object i + 1. The data grows by 1 + 2 * fanOut bytes a
    // level, while the number of values reached doubles with each level when fanOut is 2.
    for (int j = 0; j < fanOut; ++j) list += {static_cast<char>((i + 1) >> 8), static_cast<char>((i + 1) & 0xFF)};
    objects.push_back(list);
  }
  // The marker for true, at index `levels`, which the last list refers to.
  objects.push_back("\x09");
  return binaryList(objects);
}

std::string nestedXML(int levels) {
  std::string arrays;
  for (int i = 0; i < levels; ++i) arrays += "<array>";
  for (int i = 0; i < levels; ++i) arrays += "</array>";
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + arrays + "</plist>";
}

// Lists made to crash or stall the reader: libplist aborts the process on a key that
// holds a NUL, builds and frees nested values recursively, and copies out every
// reference to a shared object. Each is refused with its reason; lists of the same
// shapes within bounds are read.
TEST(NSPropertyListTest, HostileListsAreRefusedWithAReason) {
  struct Case {
    const char* label;
    std::string data;
    const char* refusal;  // nullptr: read
  };
  // Object 0 is a dictionary of one pair whose key is object 1 and value object 2. The explicit
  // lengths keep the embedded zero bytes, and the split literal stops the a from being read as
  // part of the hex escape.
  const std::string nulKey = binaryList({std::string("\xD1\0\x01\0\x02", 5),
                                         std::string("\x53"
                                                     "a\0b",
                                                     4),
                                         "\x09"});
  // The count in the marker 0x62 is in 16-bit units: two units, the letter a and then zero.
  const std::string nulUTF16 = binaryList({std::string("\xA1\0\x01", 3), std::string("\x62\0a\0\0", 5)});
  // With two references a level, 10 levels expand to 2^11 - 1 = 2047 values, within the bound of
  // 8192; 40 levels would expand to about 2^41 from a few hundred bytes.
  const Case cases[] = {
      {"a key with a NUL", nulKey, "NUL character"},
      {"a UTF-16 text with a NUL", nulUTF16, "NUL character"},
      {"XML nested 300 deep", nestedXML(300), "nested deeper than 256"},
      {"XML nested 200 deep", nestedXML(200), nullptr},
      {"binary nested 300 deep", chainedLists(300, 1), "nested deeper than 256"},
      {"binary nested 200 deep", chainedLists(200, 1), nullptr},
      {"binary sharing each level twice, 40 levels", chainedLists(40, 2), "more than 8192 values"},
      {"binary sharing each level twice, 10 levels", chainedLists(10, 2), nullptr},
      {"binary referring to itself", binaryList({std::string("\xA1\0\0", 3)}), "refers to itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(NSPropertyListSerialization::propertyListWithData(c.data));
      continue;
    }
    try {
      NSPropertyListSerialization::propertyListWithData(c.data);
      ADD_FAILURE() << "read";
    } catch (const NSException& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

class NSPropertyListFileTest : public ::testing::Test {
 protected:
  fs::path target() const { return folder.path() / "job.plist"; }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()));
  }
  TempDir folder;
  // Kept outside `folder` so that link targets are not counted by entries().
  TempDir elsewhere;
};

TEST_F(NSPropertyListFileTest, AtomicWriteReplacesFileAndLinkAlike) {
  // The longer old text would show through at the end if the file were overwritten without being
  // shortened.
  writeFile(target(), "old contents that are longer than the new ones");
  platform::writeDataToFile("new", target().string(), true);
  EXPECT_EQ(readFile(target()), "new");

  // A link at the path is replaced by the file; what it pointed to stays as it was.
  fs::path victim = elsewhere.path() / "victim";
  writeFile(victim, "untouched");
  fs::remove(target());
  fs::create_symlink(victim, target());
  platform::writePropertyListToFile(Value{{"k", "v"}}, target().string(), true);
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(NSPropertyListSerialization::propertyListWithData(readFile(target())), (Value{{"k", "v"}}));
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_EQ(entries(), 1u) << "temporary file left behind";
}

TEST_F(NSPropertyListFileTest, InPlaceWriteRefusesToFollowALink) {
  fs::path victim = elsewhere.path() / "victim";
  writeFile(victim, "untouched");
  fs::create_symlink(victim, target());
  EXPECT_THROW(platform::writeDataToFile("new", target().string(), false), NSException);
  EXPECT_EQ(readFile(victim), "untouched");

  // Removes the link itself, not its target, so the in-place write that follows finds no file and
  // has to create one.
  fs::remove(target());
  platform::writeDataToFile("new", target().string(), false);
  EXPECT_EQ(readFile(target()), "new");
}

TEST_F(NSPropertyListFileTest, FailedWriteRaisesWithTheSystemReasonAndLeavesNothing) {
  for (bool atomically : {true, false}) {
    SCOPED_TRACE(atomically ? "atomically" : "in place");
    std::string missing = (folder.path() / "missing" / "job.plist").string();
    try {
      platform::writeDataToFile("x", missing, atomically);
      ADD_FAILURE() << "wrote into a missing folder";
    } catch (const NSException& exception) {
      EXPECT_EQ(exception.reason(), "cannot write " + missing + ": No such file or directory");
    }
  }
  // The rename cannot replace a folder: the new bytes must not linger beside it.
  fs::create_directories(target() / "inside");
  EXPECT_THROW(platform::writeDataToFile("x", target().string(), true), NSException);
  EXPECT_TRUE(fs::is_directory(target() / "inside"));
  // The count is not recursive: the folder job.plist is the one entry expected.
  EXPECT_EQ(entries(), 1u) << "temporary file left behind";
}

// With permissions, the file has exactly that mode whatever the umask, in both
// forms, for a new file and an existing one alike.
TEST_F(NSPropertyListFileTest, PermissionsAreSetWhateverTheUmask) {
  // A umask of 0 removes no bits, so a file created with the usual 0666 would keep it and fail the
  // check for 0644.
  mode_t previous = umask(0);
  for (bool atomically : {true, false}) {
    SCOPED_TRACE(atomically ? "atomically" : "in place");
    fs::remove(target());
    platform::writeDataToFile("x", target().string(), atomically, 0644);
    struct stat status {};
    ASSERT_EQ(stat(target().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Widened first, so that 0640 can come only from the second write, whether it changes the
    // existing file's mode or replaces the file.
    chmod(target().c_str(), 0666);
    platform::writeDataToFile("y", target().string(), atomically, 0640);
    ASSERT_EQ(stat(target().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(target()), "y");
  }
  umask(previous);
  EXPECT_EQ(entries(), 1u) << "temporary file left behind";
}

TEST_F(NSPropertyListFileTest, CreatedFileFollowsTheUmask) {
  mode_t previous = umask(027);
  platform::writeDataToFile("x", target().string(), true);
  // Restored before the assertions, which may leave the test early.
  umask(previous);
  struct stat status {};
  ASSERT_EQ(stat(target().c_str(), &status), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

}  // namespace
