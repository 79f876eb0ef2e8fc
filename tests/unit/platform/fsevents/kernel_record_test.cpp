// Kernel records as the event device writes them, and the reader's checks of them.
#include <gtest/gtest.h>

#include "KernelRecords.h"
#include "platform/fsevents/KernelRecord.h"

using testsupport::KernelBuffer;
using testsupport::KernelRecordView;
using testsupport::readKernelRecords;

namespace {

// `length` counts the leading slash and must be at least 1, because length - 1 would wrap around
// at 0.
std::string path(std::size_t length) { return "/" + std::string(length - 1, 'p'); }

TEST(KernelRecordEncoding, CreatedFileMatchesTheByteLayout) {
  std::string text = "/Users/a/b/c.txt";  // 16 bytes, as in the layout's own example
  std::string encoded;
  ASSERT_TRUE(platform::appendKernelRecord(encoded, FSE_CREATE_FILE, 0x01020304, {text}));
  // Numbers are stored low byte first, which the value 0x01020304 makes visible. The string
  // argument's length, 0x11, is 17: the 16 characters and their zero byte. A two-byte end mark
  // closes the record, giving 12 + 17 + 2 = 31 bytes.
  std::string expected("\x00\x00\x00\x00\x04\x03\x02\x01\x02\x00\x11\x00", 12);
  expected += text;
  expected += std::string("\x00\x3F\xB3", 3);
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(encoded.size(), platform::kernelRecordSize(std::vector<std::string_view>{text}));

  // The builder makes the same bytes, and with a skipped argument the 39-byte record.
  KernelBuffer built;
  built.event(FSE_CREATE_FILE, 0x01020304).arg(FSE_ARG_STRING, text).done();
  EXPECT_EQ(built.bytes(), encoded);
  KernelBuffer withExtra;
  // The extra argument adds 8 bytes, 2 for its type, 2 for its length and 4 of data, which takes
  // 31 to 39. The reader must step over it by that length and return the path alone.
  withExtra.event(FSE_CREATE_FILE).arg(FSE_ARG_STRING, text).arg(4, std::string(4, '\x7f')).done();
  EXPECT_EQ(withExtra.size(), 39u);
  auto read = readKernelRecords(withExtra.bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<KernelRecordView>{{FSE_CREATE_FILE, 0, {text}}}));
}

TEST(KernelRecordEncoding, RenameCarriesSourceThenDestination) {
  KernelBuffer buffer;
  buffer.record(FSE_RENAME, 7, {"/a/old", "/b/new"}).record(FSE_DELETE, 8, {"/c"});
  auto read = readKernelRecords(buffer.bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<KernelRecordView>{{FSE_RENAME, 7, {"/a/old", "/b/new"}}, {FSE_DELETE, 8, {"/c"}}}));
}

TEST(KernelRecordEncoding, PathsTheReaderCannotHoldAreRefusedWhole) {
  // The limit includes the zero byte: 4095 characters fill 4096 bytes and 4096 do not fit. An
  // inner zero byte would cut the path short when read back.
  struct Case {
    std::string path;
    bool representable;
  } cases[] = {
      {path(4095), true},
      {path(4096), false},
      {std::string("/a\0b", 4), false},
      {"", true},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    // The first path is good, so a refusal of the second shows whether anything had already been
    // appended.
    EXPECT_EQ(platform::appendKernelRecord(out, FSE_RENAME, 1, {"/ok", c.path}), c.representable) << c.path.size();
    if (!c.representable) {
      EXPECT_EQ(out, "keep");
    }
  }
  EXPECT_THROW(KernelBuffer().record(FSE_DELETE, 0, {path(4096)}), std::invalid_argument);
}

TEST(KernelRecordEncoding, RawHelpersBuildMalformedBuffersTheReaderRejects) {
  struct Case {
    const char* what;
    KernelBuffer buffer;
  };
  std::vector<Case> cases;
  cases.push_back({"path without its zero byte", KernelBuffer().event(FSE_DELETE).rawArg(FSE_ARG_STRING, "/x").done()});
  // The length claims 200 bytes where only two follow.
  cases.push_back(
      {"length beyond the buffer", KernelBuffer().event(FSE_DELETE).argWithLength(FSE_ARG_STRING, 200, "/x")});
  cases.push_back({"no terminator", KernelBuffer().event(FSE_DELETE).arg(FSE_ARG_STRING, "/x")});
  // Six bytes, ending in the middle of the second field.
  cases.push_back({"short header", KernelBuffer().u32(FSE_DELETE).u16(0)});
  cases.push_back({"stray byte after a record", KernelBuffer().record(FSE_DELETE, 0, {"/x"}).raw("\x01")});
  for (const Case& c : cases) EXPECT_FALSE(readKernelRecords(c.buffer.bytes())) << c.what;
  // A declared length shorter than the payload is only a different layout.
  KernelBuffer shorter;
  shorter.event(FSE_DELETE).argWithLength(FSE_ARG_STRING, 3, std::string("/x\0", 3)).done();
  EXPECT_TRUE(readKernelRecords(shorter.bytes()));
}

}  // namespace
