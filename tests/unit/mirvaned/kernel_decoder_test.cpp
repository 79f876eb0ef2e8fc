// The decoder on byte buffers: the worked examples, and the edge cases that catch
// faults, each a buffer built byte by byte.
#include <gtest/gtest.h>

#include "KernelEventDecoder.h"
#include "KernelRecords.h"

using testsupport::KernelBuffer;

namespace {

// A record as the client sees it: "action", and the keys it holds.
struct Seen {
  int32_t action;
  std::optional<std::string> path;
  std::optional<std::string> destPath;
  // Optionals compare with their state, so a missing destPath and an empty one are different
  // results. Many of the cases below rest on that difference.
  bool operator==(const Seen&) const = default;
};

// gtest prints this on a mismatch. An absent text shows as "<absent>", while an empty one shows as
// nothing between the comma and the brace.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.action << ", " << seen.path.value_or("<absent>") << ", "
             << seen.destPath.value_or("<absent>") << "}";
}

// Without n the whole string is decoded. Passing n lets a test claim fewer bytes than are present,
// or a zero or negative count.
std::vector<Seen> decode(const std::string& bytes, std::optional<int32_t> n = std::nullopt) {
  std::vector<Seen> out;
  decodeKernelEvents(reinterpret_cast<const uint8_t*>(bytes.data()), n.value_or(static_cast<int32_t>(bytes.size())),
                     [&](EventRecordRef record) {
                       // Both texts start unset and are filled only when the record has the key,
                       // so an absent text is not turned into "". They are copied into strings of
                       // their own, so the results do not depend on the record after the callback.
                       Seen seen{record->action(), std::nullopt, std::nullopt};
                       if (auto p = record->path()) seen.path = std::string(*p);
                       if (auto d = record->destPath()) seen.destPath = std::string(*d);
                       out.push_back(seen);
                     });
  return out;
}

const std::string A = "/Users/u/Sync/A0";  // 16 bytes, as in the worked examples
const std::string B = "/Users/u/Sync/B0";

}  // namespace

TEST(KernelDecoder, WorkedExampleCreatedFile) {
  KernelBuffer b;
  b.event(FSE_CREATE_FILE, 99).arg(FSE_ARG_STRING, A).arg(4, "\x01\x02\x03\x04").done();
  // 8 bytes of type and process id, 4 + 17 for the path argument with its closing zero, 4 + 4 for
  // the number, 2 for the terminator: 39. The check pins the layout the builder writes before the
  // decoder is judged on it.
  ASSERT_EQ(b.size(), 39u);
  // Neither the process id 99 nor the four-byte argument shows up in the record. The destination
  // is empty rather than absent, as for other events that have a path but are not renames.
  EXPECT_EQ(decode(b.bytes()), (std::vector<Seen>{{1, A, ""}}));
}

TEST(KernelDecoder, WorkedExampleRename) {
  KernelBuffer b;
  b.event(FSE_RENAME).arg(FSE_ARG_STRING, A).arg(4, std::string(4, '\0')).arg(FSE_ARG_STRING, B).done();
  // The 39 bytes of the created file plus a second path argument of 4 + 17: 60.
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(decode(b.bytes()), (std::vector<Seen>{{4, A, B}}));
}

TEST(KernelDecoder, WorkedExampleExchange) {
  KernelBuffer b;
  b.event(FSE_EXCHANGE).arg(FSE_ARG_STRING, A).arg(4, std::string(4, '\0')).arg(FSE_ARG_STRING, B).done();
  ASSERT_EQ(b.size(), 60u);
  // The same argument layout as the rename, but the second path opens a record of its own instead
  // of filling the destination.
  EXPECT_EQ(decode(b.bytes()), (std::vector<Seen>{{3, A, ""}, {3, B, ""}}));
}

TEST(KernelDecoder, EveryReportedTypeMapsToItsAction) {
  KernelBuffer b;
  // All five events share one buffer, so each must leave the cursor exactly at the start of the
  // next. The path carries the type's number, which ties each expected record to its event. Types
  // 3 and 5, rename and exchange, have tests of their own.
  for (uint32_t type : {FSE_CREATE_FILE, FSE_DELETE, FSE_STAT_CHANGED, FSE_CONTENT_MODIFIED, FSE_CREATE_DIR})
    b.event(type).arg(FSE_ARG_STRING, "/t" + std::to_string(type)).done();
  EXPECT_EQ(decode(b.bytes()),
            (std::vector<Seen>{{1, "/t0", ""}, {2, "/t1", ""}, {3, "/t2", ""}, {3, "/t4", ""}, {1, "/t7", ""}}));
}

TEST(KernelDecoder, EdgeCases) {
  struct Case {
    const char* what;
    KernelBuffer buffer;
    std::vector<Seen> expected;
  };
  // Builds a buffer inside the initializer of a case, so that the bytes stand next to the records
  // expected from them.
  auto make = [](auto build) {
    KernelBuffer b;
    build(b);
    return b;
  };
  // 0xC3 announces a two-byte sequence, but 0x28 is no continuation byte. 0xC0 0xAF would decode
  // to 0x2F, "/", which has a one-byte form. 0xED 0xA0 0x80 would be U+D800. Strict UTF-8 refuses
  // all three.
  const std::string invalid = "/bad\xC3\x28";        // broken two-byte sequence
  const std::string overlong = "/bad\xC0\xAF";       // overlong "/"
  const std::string surrogate = "/bad\xED\xA0\x80";  // UTF-16 surrogate
  const std::string longest(4095, 'p');
  const std::string tooLong(4096, 'p');

  std::vector<Case> cases;
  // The well-formed event after the refused one is lost too: decoding stops there instead of
  // skipping to "/c". Type 7 is still reported, as the test above shows, so the accepted types are
  // not one unbroken range.
  cases.push_back({"type 6 mid-buffer drops the rest",
                   make([&](KernelBuffer& b) {
                     b.event(0).arg(2, "/a").done().event(6).arg(2, "/b").done().event(0).arg(2, "/c").done();
                   }),
                   {{1, "/a", ""}}});
  cases.push_back({"type 8 mid-buffer drops the rest",
                   make([&](KernelBuffer& b) {
                     b.event(1).arg(2, "/a").done().event(8).arg(2, "/b").done().event(1).arg(2, "/c").done();
                   }),
                   {{2, "/a", ""}}});
  // Read as signed, 0xFFFFFFFF would be -1 and slip under an upper limit on the type.
  cases.push_back({"a huge type compares as unsigned",
                   make([&](KernelBuffer& b) {
                     b.event(0).arg(2, "/a").done().event(0xFFFFFFFFu).done().event(0).arg(2, "/c").done();
                   }),
                   {{1, "/a", ""}}});
  cases.push_back({"type 1 argument reads as a path",
                   make([&](KernelBuffer& b) { b.event(0).arg(1, "/v").done(); }),
                   {{1, "/v", ""}}});
  cases.push_back({"last path argument wins",
                   make([&](KernelBuffer& b) { b.event(4).arg(2, "/first").arg(2, "/second").done(); }),
                   {{3, "/second", ""}}});
  // The first path fills the source and each later one overwrites the destination, so "/2" is
  // replaced by "/3".
  cases.push_back({"rename with three paths",
                   make([&](KernelBuffer& b) { b.event(3).arg(2, "/1").arg(2, "/2").arg(2, "/3").done(); }),
                   {{4, "/1", "/3"}}});
  cases.push_back({"rename with one path",
                   make([&](KernelBuffer& b) { b.event(3).arg(2, "/only").done(); }),
                   {{4, "/only", std::nullopt}}});
  // A type 1 text always goes to the destination, and to the source as well while that is still
  // empty. Here it fills both; in the next case "/src" is already there and stays.
  cases.push_back({"rename with one type-1 path",
                   make([&](KernelBuffer& b) { b.event(3).arg(1, "/v").done(); }),
                   {{4, "/v", "/v"}}});
  cases.push_back({"rename: type 1 after the source sets only the destination",
                   make([&](KernelBuffer& b) { b.event(3).arg(2, "/src").arg(1, "/dst").done(); }),
                   {{4, "/src", "/dst"}}});
  cases.push_back({"rename without paths",
                   make([&](KernelBuffer& b) { b.event(3).arg(4, "xxxx").done(); }),
                   {{4, std::nullopt, std::nullopt}}});
  cases.push_back(
      {"exchange with one path", make([&](KernelBuffer& b) { b.event(5).arg(2, "/one").done(); }), {{3, "/one", ""}}});
  // The split is triggered by a type 2 argument arriving when a path is already held. A type 1
  // argument just overwrites, so "/two" is lost here, while the reverse order in the next case
  // gives two records.
  cases.push_back({"exchange type 2 then type 1: no split",
                   make([&](KernelBuffer& b) { b.event(5).arg(2, "/two").arg(1, "/one").done(); }),
                   {{3, "/one", ""}}});
  cases.push_back({"exchange type 1 then type 2: split",
                   make([&](KernelBuffer& b) { b.event(5).arg(1, "/one").arg(2, "/two").done(); }),
                   {{3, "/one", ""}, {3, "/two", ""}}});
  cases.push_back({"exchange split, then the next event",
                   make([&](KernelBuffer& b) {
                     b.event(5).arg(2, "/x").arg(4, "yy").arg(2, "/y").arg(4, "zz").done();
                     b.event(0).arg(2, "/next").done();
                   }),
                   {{3, "/x", ""}, {3, "/y", ""}, {1, "/next", ""}}});
  // "/y" begins the second record and "/z" then overwrites it, so one exchange gives at most two
  // records.
  cases.push_back({"exchange: third path does not split again",
                   make([&](KernelBuffer& b) { b.event(5).arg(2, "/x").arg(2, "/y").arg(2, "/z").done(); }),
                   {{3, "/x", ""}, {3, "/z", ""}}});
  // The refused text leaves the slot empty, so the second path finds nothing to split from and
  // becomes the only record.
  cases.push_back({"exchange with invalid first text does not split",
                   make([&](KernelBuffer& b) { b.event(5).arg(2, invalid).arg(2, "/y").done(); }),
                   {{3, "/y", ""}}});
  // An event without arguments still gives a record. With no path its destination is absent too,
  // not empty.
  cases.push_back({"terminator right after the process id",
                   make([&](KernelBuffer& b) { b.event(2).done().event(0).arg(2, "/after").done(); }),
                   {{3, std::nullopt, std::nullopt}, {1, "/after", ""}}});
  cases.push_back(
      {"invalid UTF-8 leaves the slot empty",
       make([&](KernelBuffer& b) {
         b.event(0).arg(2, invalid).done();
         b.event(0).arg(2, overlong).done();
         b.event(0).arg(2, surrogate).done();
       }),
       {{1, std::nullopt, std::nullopt}, {1, std::nullopt, std::nullopt}, {1, std::nullopt, std::nullopt}}});
  // A refused text clears its slot instead of leaving the old value: "/good" goes in the first
  // event, "/dst" in the second. The rename's source is another slot and keeps "/src".
  cases.push_back({"invalid UTF-8 discards an earlier text in the slot",
                   make([&](KernelBuffer& b) {
                     b.event(0).arg(2, "/good").arg(2, invalid).done();
                     b.event(3).arg(2, "/src").arg(2, "/dst").arg(2, invalid).done();
                   }),
                   {{1, std::nullopt, std::nullopt}, {4, "/src", std::nullopt}}});
  cases.push_back({"a 4095-byte path is decoded whole",
                   make([&](KernelBuffer& b) { b.event(0).arg(2, longest).done(); }),
                   {{1, longest, ""}}});
  // One byte over the longest accepted path leaves the text absent, since a shortened path would
  // name another file. The cursor still moves by the declared length, so "/after" is found.
  cases.push_back({"a 4096-byte path is never cut short",
                   make([&](KernelBuffer& b) { b.event(0).arg(2, tooLong).done().event(0).arg(2, "/after").done(); }),
                   {{1, std::nullopt, std::nullopt}, {1, "/after", ""}}});
  // The search for the closing zero must stop at the argument's own length, or it would run on
  // into the header of the next argument. The second event shows the refused text alone, leaving
  // both keys absent.
  cases.push_back({"an unterminated text is never taken from beyond its payload",
                   make([&](KernelBuffer& b) {
                     b.event(0).rawArg(2, "/no-zero").arg(2, "/z").done();
                     b.event(0).rawArg(2, "/no-zero-either").done();
                   }),
                   {{1, "/z", ""}, {1, std::nullopt, std::nullopt}}});
  // The explicit length 6 keeps both zero bytes in the string; built from the literal alone it
  // would end after "/a".
  cases.push_back({"the text ends at the first zero byte",
                   make([&](KernelBuffer& b) { b.event(0).rawArg(2, std::string("/a\0/b\0", 6)).done(); }),
                   {{1, "/a", ""}}});
  // 300 does not fit in one byte, so both bytes of the length field count. The second argument has
  // no payload at all, and the cursor must still move past its header.
  cases.push_back(
      {"unknown argument types are skipped by their length",
       make([&](KernelBuffer& b) { b.event(0).arg(3, std::string(300, '\xB3')).arg(0x1234, "").arg(2, "/p").done(); }),
       {{1, "/p", ""}}});
  for (const Case& c : cases) EXPECT_EQ(decode(c.buffer.bytes()), c.expected) << c.what;
}

TEST(KernelDecoder, TruncatedBuffersStayInsideTheirBytes) {
  // A record cut at any byte: the records before it are delivered, nothing of the
  // cut record, and nothing is read past n (AddressSanitizer watches the copy).
  KernelBuffer whole;
  whole.event(0).arg(2, "/first").done();
  const size_t firstSize = whole.size();
  whole.event(3).arg(2, "/from").arg(4, "xxxx").arg(2, "/to").done();
  // The first cut leaves exactly the first event, the last one removes a single byte of the
  // closing terminator. Even then the rename is withheld, although both its paths are complete: a
  // record is delivered at its terminator.
  for (size_t cut = firstSize; cut < whole.size(); ++cut) {
    std::string prefix = whole.bytes().substr(0, cut);
    EXPECT_EQ(decode(prefix), (std::vector<Seen>{{1, "/first", ""}})) << "cut at " << cut;
  }
  // A declared length that runs past n ends the buffer.
  KernelBuffer lying;
  // 60000 fits the unsigned 16-bit length field; taken as signed it would be -5536 and could pass
  // a check against the bytes left.
  lying.event(0).arg(2, "/ok").done().event(0).argWithLength(2, 60000, "/short").done();
  EXPECT_EQ(decode(lying.bytes()), (std::vector<Seen>{{1, "/ok", ""}}));
  // n smaller than the bytes present: the decoder looks at n only.
  KernelBuffer two;
  two.event(0).arg(2, "/one").done();
  const size_t one = two.size();
  two.event(0).arg(2, "/two").done();
  // n ends exactly where the second event begins, so that event must stay unseen although its
  // bytes are in memory.
  EXPECT_EQ(decode(two.bytes(), static_cast<int32_t>(one)), (std::vector<Seen>{{1, "/one", ""}}));
  EXPECT_TRUE(decode(two.bytes(), 0).empty());
  // A negative count must give nothing; converted to an unsigned size it would become a huge one.
  EXPECT_TRUE(decode(two.bytes(), -5).empty());
}

TEST(KernelDecoder, ExchangeSplitAtTheVeryEndOfTheBuffer) {
  // The split leaves the cursor on a length field; with nothing after it the second
  // record cannot be read and is not made up.
  KernelBuffer b;
  // The second path's type is written without its length. The type alone is enough to deliver
  // "/x", because the split happens before the length is read.
  b.event(5).arg(2, "/x").u16(FSE_ARG_STRING);
  EXPECT_EQ(decode(b.bytes()), (std::vector<Seen>{{3, "/x", ""}}));
  // The same buffer grows by a length of 20 with far fewer bytes behind it. The second record is
  // dropped again, and "/x" is still delivered once.
  b.u16(20).raw("/y");  // length runs past n
  EXPECT_EQ(decode(b.bytes()), (std::vector<Seen>{{3, "/x", ""}}));
}
