// The translation of fanotify events into kernel records, driven with a fake
// directory resolver (no kernel involved).
#include <sys/fanotify.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "FanotifyEvents.h"
#include "KernelRecords.h"
#include "TestSupport.h"
#include "platform/fsevents/KernelRecord.h"
#include "platform/linux/fanotify/Translator.h"

using testsupport::entry;
using testsupport::Harness;
using testsupport::KernelRecordView;
using testsupport::kOwnPid;
using testsupport::kPid;
using testsupport::readKernelRecords;
using testsupport::rename;

namespace {

// Directories are given by id, and R comes out as /r. An entry named "." is the directory itself,
// so its record carries /r with nothing appended. Creations have separate types for files and
// directories, while a deletion is FSE_DELETE for both.
TEST(FanotifyTranslation, EachChangeMapsToItsKernelType) {
  Harness h;
  auto records = h.run({
      entry(FAN_CREATE, "R", "f", "F"),
      entry(FAN_CREATE | FAN_ONDIR, "R", "d", "D"),
      entry(FAN_CLOSE_WRITE, "R", "f", "F"),
      entry(FAN_ATTRIB, "R", "f", "F"),
      entry(FAN_ATTRIB | FAN_ONDIR, "R", "."),  // a directory's own attributes
      rename("R", "f", "R", "g", "F"),
      entry(FAN_DELETE, "R", "g", "F"),
      entry(FAN_DELETE | FAN_ONDIR, "R", "d", "D"),
  });
  EXPECT_EQ(records, (std::vector<KernelRecordView>{
                         {FSE_CREATE_FILE, kPid, {"/r/f"}},
                         {FSE_CREATE_DIR, kPid, {"/r/d"}},
                         {FSE_CONTENT_MODIFIED, kPid, {"/r/f"}},
                         {FSE_STAT_CHANGED, kPid, {"/r/f"}},
                         {FSE_STAT_CHANGED, kPid, {"/r"}},
                         {FSE_RENAME, kPid, {"/r/f", "/r/g"}},
                         {FSE_DELETE, kPid, {"/r/g"}},
                         {FSE_DELETE, kPid, {"/r/d"}},
                     }));
}

TEST(FanotifyTranslation, MergedChangesComeOutInTheOrderTheyHappened) {
  Harness h;
  // The flags are bits of one mask, so the order they are written in here carries no meaning. The
  // translator has to impose its own: creation, content, attributes, deletion. Any order with the
  // deletion earlier would describe changes to a file already gone.
  auto records = h.run({entry(FAN_DELETE | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_CREATE, "R", "f", "F")});
  EXPECT_EQ(records, (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/f"}},
                                                    {FSE_CONTENT_MODIFIED, kPid, {"/r/f"}},
                                                    {FSE_STAT_CHANGED, kPid, {"/r/f"}},
                                                    {FSE_DELETE, kPid, {"/r/f"}}}));
}

TEST(FanotifyTranslation, ChangesInsideAGoneDirectoryKeepTheirPaths) {
  Harness h;
  // Created and removed before the events were read (the kernel merged its
  // creation and deletion into one event): known from the cache. Its removal
  // comes after the changes inside it, as it can only have happened.
  auto created = h.run({
      entry(FAN_CREATE | FAN_DELETE | FAN_ONDIR, "R", "new", "N"),
      entry(FAN_CREATE | FAN_CLOSE_WRITE | FAN_DELETE, "N", "f", "F"),
  });
  EXPECT_EQ(created, (std::vector<KernelRecordView>{{FSE_CREATE_DIR, kPid, {"/r/new"}},
                                                    {FSE_CREATE_FILE, kPid, {"/r/new/f"}},
                                                    {FSE_CONTENT_MODIFIED, kPid, {"/r/new/f"}},
                                                    {FSE_DELETE, kPid, {"/r/new/f"}},
                                                    {FSE_DELETE, kPid, {"/r/new"}}}));
  // Older than the device and gone, nested two deep: named by the later deletions.
  auto older = h.run({
      entry(FAN_DELETE, "S", "f", "F"),
      entry(FAN_DELETE | FAN_ONDIR, "O", "sub", "S"),
      entry(FAN_DELETE | FAN_ONDIR, "R", "old", "O"),
  });
  EXPECT_EQ(older, (std::vector<KernelRecordView>{{FSE_DELETE, kPid, {"/r/old/sub/f"}},
                                                  {FSE_DELETE, kPid, {"/r/old/sub"}},
                                                  {FSE_DELETE, kPid, {"/r/old"}}}));
  // Unknown and never named: dropped rather than reported with a wrong path.
  EXPECT_TRUE(h.run({entry(FAN_CREATE, "X", "f", "F")}).empty());
}

TEST(FanotifyTranslation, DirectoryRenamesAndExchangesMendTheCache) {
  Harness h;
  // Fills the cache with A at /r/a, S at /r/a/s, B at /r/b and T at /r/b/t, so that each later
  // move has a child directory whose path must follow.
  h.run({entry(FAN_CREATE | FAN_ONDIR, "R", "a", "A"), entry(FAN_CREATE | FAN_ONDIR, "A", "s", "S"),
         entry(FAN_CREATE | FAN_ONDIR, "R", "b", "B"), entry(FAN_CREATE | FAN_ONDIR, "B", "t", "T")});
  // None of these directories resolves live: every path below comes from the cache.
  auto records = h.run({
      rename("R", "a", "R", "c", "A", true),
      entry(FAN_CREATE, "S", "f1", "F1"),
      rename("R", "c", "R", "b", "A", true),  // the two halves of an exchange of c and b
      rename("R", "b", "R", "c", "B", true),
      entry(FAN_CREATE, "S", "f2", "F2"),
      entry(FAN_CREATE, "T", "f3", "F3"),
  });
  // The first rename takes A to /r/c and with it S to /r/c/s. The exchange then puts A at /r/b and
  // B at /r/c, so f2 in S is under /r/b/s and f3 in T under /r/c/t. The two rename events of the
  // exchange become a single record.
  EXPECT_EQ(records, (std::vector<KernelRecordView>{{FSE_RENAME, kPid, {"/r/a", "/r/c"}},
                                                    {FSE_CREATE_FILE, kPid, {"/r/c/s/f1"}},
                                                    {FSE_EXCHANGE, kPid, {"/r/c", "/r/b"}},
                                                    {FSE_CREATE_FILE, kPid, {"/r/b/s/f2"}},
                                                    {FSE_CREATE_FILE, kPid, {"/r/c/t/f3"}}}));
}

TEST(FanotifyTranslation, AReversedRenameOfTheSameObjectIsNoExchange) {
  Harness h;
  // Mirrored names alone do not make an exchange: its two halves move different objects, and here
  // both move F. Joining them would report a swap where one file went away and came back.
  auto records = h.run({rename("R", "x", "R", "y", "F"), rename("R", "y", "R", "x", "F")});
  EXPECT_EQ(records, (std::vector<KernelRecordView>{{FSE_RENAME, kPid, {"/r/x", "/r/y"}},
                                                    {FSE_RENAME, kPid, {"/r/y", "/r/x"}}}));
}

// Translates as the device does while holding: a directory resolved for the first
// time is used once what the kernel queued meanwhile (here: nothing more) is read.
std::size_t translateHolding(platform::fanotify::Translator& translator,
                             std::span<const platform::fanotify::Event> events,
                             const platform::fanotify::Translator::Emit& emit) {
  std::size_t used = translator.translate(events, emit, true);
  if (!translator.needsRecheck()) return used;
  // What went on past the waiting events is not translated again.
  const std::vector<std::size_t> passed = translator.passedOver();
  std::vector<platform::fanotify::Event> rest;
  for (std::size_t i = used; i < events.size(); ++i)
    if (std::find(passed.begin(), passed.end(), i) == passed.end()) rest.push_back(events[i]);
  translator.acceptEarlyResolutions(true);
  used += passed.size() + translator.translate(rest, emit, true);
  translator.acceptEarlyResolutions(false);
  return used;
}

TEST(FanotifyTranslation, HoldingStopsWhereMoreEventsMayCompleteTheBatch) {
  Harness h;
  std::string bytes;
  auto emit = [&](std::string_view record) { bytes.append(record); };
  // A rename at the end may be the first half of an exchange.
  std::vector<platform::fanotify::Event> events{entry(FAN_CREATE, "R", "f", "F"), rename("R", "x", "R", "y", "X")};
  // The creation is used and the rename is left, although nothing about the rename itself is
  // incomplete: its other half could be the next event read.
  EXPECT_EQ(translateHolding(h.translator, events, emit), 1u);
  EXPECT_EQ(readKernelRecords(bytes)->size(), 1u);
  // With holding off there is nothing more to wait for, so the remaining rename is written as a
  // plain one.
  EXPECT_EQ(h.translator.translate(std::span(events).subspan(1), emit, false), 1u);
  EXPECT_EQ(readKernelRecords(bytes)->back(), (KernelRecordView{FSE_RENAME, kPid, {"/r/x", "/r/y"}}));

  // A change inside a gone directory waits for the deletion that names it.
  bytes.clear();
  std::vector<platform::fanotify::Event> gone{entry(FAN_CREATE, "G", "f", "F"), entry(FAN_DELETE, "G", "f", "F")};
  // Neither event is used, since both lie in G and G has no path yet. Nothing may be written
  // either, or the records would come out twice when the events are passed again.
  EXPECT_EQ(translateHolding(h.translator, gone, emit), 0u);
  EXPECT_TRUE(bytes.empty());
  gone.push_back(entry(FAN_DELETE | FAN_ONDIR, "R", "g", "G"));
  // As none of the events was used, the same list is passed from its start with the deletion of G
  // added. That deletion gives G the path /r/g, and all three are translated in their original
  // order.
  EXPECT_EQ(translateHolding(h.translator, gone, emit), 3u);
  EXPECT_EQ(*readKernelRecords(bytes),
            (std::vector<KernelRecordView>{
                {FSE_CREATE_FILE, kPid, {"/r/g/f"}}, {FSE_DELETE, kPid, {"/r/g/f"}}, {FSE_DELETE, kPid, {"/r/g"}}}));
  // Never named: without holding, it is dropped.
  bytes.clear();
  std::vector<platform::fanotify::Event> unnamed{entry(FAN_CREATE, "H", "f", "F")};
  // A dropped event still counts as used. Were it not counted, a caller that passes on the unused
  // events would meet it again without end.
  EXPECT_EQ(h.translator.translate(unnamed, emit, false), 1u);
  EXPECT_TRUE(bytes.empty());
}

TEST(FanotifyTranslation, HoldingOnlyWhereTheFileSystemSaysMoreMayCome) {
  std::set<std::string> existing;   // names still present at their source
  std::set<std::string> gone{"G"};  // directories that were deleted
  // The resolver knows R alone, so G and U are equally unresolvable and differ just in what the
  // last callback says. The sets are captured by reference: a name added between two calls is seen
  // by the same translator. The flags are indexed by record type, as h.selection is in the tests
  // below.
  platform::fanotify::Translator translator(
      {true, true, true, true, true, true, false, true, false}, kOwnPid,
      [](const std::string& id) { return id == "R" ? std::optional<std::string>("/r") : std::nullopt; },
      [&](const std::string& path) { return existing.count(path) != 0; },
      [&](const std::string& dir) { return gone.count(dir) != 0; });
  std::string bytes;
  auto emit = [&](std::string_view record) { bytes.append(record); };

  // A plain rename leaves nothing at its source: it cannot be half of an exchange.
  std::vector<platform::fanotify::Event> plain{rename("R", "x", "R", "y", "X")};
  // The look-up finds nothing at /r/x, so the rename is used at once even though it is the last
  // event and holding is on.
  EXPECT_EQ(translateHolding(translator, plain, emit), 1u);
  EXPECT_EQ(*readKernelRecords(bytes), (std::vector<KernelRecordView>{{FSE_RENAME, kPid, {"/r/x", "/r/y"}}}));

  // Something at the source afterwards: perhaps an exchange, so the rename waits.
  bytes.clear();
  // After an exchange of a and b, the name a still exists, holding what used to be b. A file newly
  // made under the old name looks the same, so this is a reason to wait and not proof of an
  // exchange.
  existing.insert("/r/a");
  std::vector<platform::fanotify::Event> maybe{rename("R", "a", "R", "b", "A")};
  EXPECT_EQ(translateHolding(translator, maybe, emit), 0u);
  EXPECT_TRUE(bytes.empty());

  // A directory out of reach but not gone is not waited for; a gone one is.
  std::vector<platform::fanotify::Event> unreachable{entry(FAN_CREATE, "U", "f", "F")};
  // Waiting for U would be in vain, because no deletion is coming that could name it. The event is
  // used up at once.
  EXPECT_EQ(translateHolding(translator, unreachable, emit), 1u);
  std::vector<platform::fanotify::Event> inGone{entry(FAN_CREATE, "G", "f", "F")};
  EXPECT_EQ(translateHolding(translator, inGone, emit), 0u);
}

TEST(FanotifyTranslation, SelectionOwnProcessAndLongPathsFilterRecords) {
  Harness h;
  h.selection[FSE_CREATE_FILE] = h.selection[FSE_CREATE_DIR] = false;
  // Built after the selection was changed, so that it starts with both kinds of creation switched
  // off. It resolves R and nothing else, which leaves the cache as the one source for the path of
  // D.
  platform::fanotify::Translator translator(h.selection, kOwnPid, [&](const std::string& id) {
    return id == "R" ? std::optional<std::string>("/r") : std::nullopt;
  });
  auto own = entry(FAN_DELETE, "R", "mine");
  own.pid = kOwnPid;
  // The limit counts bytes of the whole path: 3 for "/r/" and 4092 for the name make 4095, which
  // is still reported. One more "n" makes 4096, and that deletion is dropped.
  std::string longName(4095 - 3, 'n');  // "/r/" + name: 4095 bytes, the longest a record carries
  std::vector<platform::fanotify::Event> events{
      entry(FAN_CREATE | FAN_ONDIR, "R", "d", "D"),  // not reported, yet it teaches the cache
      entry(FAN_CREATE, "D", "f", "F"),
      entry(FAN_DELETE, "D", "f", "F"),
      own,
      entry(FAN_DELETE, "R", longName),
      entry(FAN_DELETE, "R", longName + "n"),
  };
  std::string bytes;
  translator.translate(events, [&](std::string_view record) { bytes.append(record); });
  // Two of the six events give records. The creations of d and f are not selected, yet the first
  // still has to be learned or /r/d/f could not be named. The deletion by the own process and the
  // path that is one byte too long are left out.
  EXPECT_EQ(*readKernelRecords(bytes),
            (std::vector<KernelRecordView>{{FSE_DELETE, kPid, {"/r/d/f"}}, {FSE_DELETE, kPid, {"/r/" + longName}}}));
}

TEST(FanotifyTranslation, OverflowIsLoggedAndDropsTheCache) {
  Harness h;
  h.run({entry(FAN_CREATE | FAN_ONDIR, "R", "d", "D")});
  platform::fanotify::Event overflow;
  overflow.mask = FAN_Q_OVERFLOW;
  testing::internal::CaptureStderr();
  // The first overflow must forget D before the next event asks for it, because a rename of D may
  // be among the lost events and a remembered path could be wrong. The second comes last, so
  // nothing cached in between can remain either.
  auto records = h.run({overflow, entry(FAN_CREATE, "D", "f", "F"), overflow});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(records.empty());  // D is gone and no longer cached
  EXPECT_EQ(testsupport::countOf(log, "Kernel event queue overflowed; some file-system changes were not reported"), 2u);
  EXPECT_EQ(h.translator.cachedDirectories(), 0u);
}

// Names that are not UTF-8 are legal on Linux and have no text on the platform: the
// device tells clients what they can act on, and nothing about what they cannot.
TEST(FanotifyTranslation, NamesWithoutTextAreNeverReported) {
  // The byte 0xff occurs nowhere in valid UTF-8, so one such byte is enough to leave the whole
  // name without text.
  const std::string bad = "bad\xff";
  struct Case {
    const char* label;
    std::vector<platform::fanotify::Event> events;
    std::vector<KernelRecordView> expected;
  };
  // A rename is judged by each end separately, and the end that has text is reported as if the
  // other did not exist. An exchange splits the same way: F leaves "good", a deletion, and
  // directory D arrives there, a creation of a directory. The last case shows that the whole path
  // counts, since "inside" is valid by itself but its parent is not.
  const Case cases[] = {
      {"changes to such a name",
       {entry(FAN_CREATE, "R", bad, "F"), entry(FAN_CLOSE_WRITE | FAN_ATTRIB, "R", bad, "F"),
        entry(FAN_DELETE, "R", bad, "F")},
       {}},
      {"a rename from one is a creation", {rename("R", bad, "R", "good", "F")}, {{FSE_CREATE_FILE, kPid, {"/r/good"}}}},
      {"a directory renamed from one", {rename("R", bad, "R", "dir", "D", true)}, {{FSE_CREATE_DIR, kPid, {"/r/dir"}}}},
      {"a rename to one is a deletion", {rename("R", "good", "R", bad, "F")}, {{FSE_DELETE, kPid, {"/r/good"}}}},
      {"a rename between two", {rename("R", bad, "R", bad + "2", "F")}, {}},
      {"an exchange with one",
       {rename("R", "good", "R", bad, "F", false), rename("R", bad, "R", "good", "D", true)},
       {{FSE_DELETE, kPid, {"/r/good"}}, {FSE_CREATE_DIR, kPid, {"/r/good"}}}},
      {"a change below a directory without text",
       {entry(FAN_CREATE | FAN_ONDIR, "R", bad, "B"), entry(FAN_CREATE, "B", "inside", "I")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new harness for each case keeps directories cached by one case, such as D or B, from
    // lending their paths to the next.
    Harness h;
    EXPECT_EQ(h.run(c.events), c.expected);
  }
}

// A merged event no longer says when its deletion happened; the events after it,
// or the disk, do.
TEST(FanotifyTranslation, AMergedDeletionTakesThePlaceItsWitnessesGiveIt) {
  struct Case {
    const char* label;
    std::vector<platform::fanotify::Event> events;
    std::set<std::string> onDisk;
    std::vector<KernelRecordView> expected;
  };
  // In the first case the later renames bring F back to /r/a, so the deletion can only follow the
  // last of them. In the second, /r/h2 is on disk, so the creation must have come last and the
  // deletion goes first. In the third the name is absent and the usual order holds. In the fourth
  // no rename returns to /r/c, so the deletion stays directly behind the creation.
  const Case cases[] = {
      {"moved away and back, then removed",
       {entry(FAN_CREATE | FAN_CLOSE_WRITE | FAN_DELETE, "R", "a", "F"), rename("R", "a", "R", "b", "F"),
        rename("R", "b", "R", "a", "F")},
       {},
       {{FSE_CREATE_FILE, kPid, {"/r/a"}},
        {FSE_CONTENT_MODIFIED, kPid, {"/r/a"}},
        {FSE_RENAME, kPid, {"/r/a", "/r/b"}},
        {FSE_RENAME, kPid, {"/r/b", "/r/a"}},
        {FSE_DELETE, kPid, {"/r/a"}}}},
      {"removed and linked again: the name exists",
       {entry(FAN_CREATE | FAN_DELETE, "R", "h2", "H")},
       {"/r/h2"},
       {{FSE_DELETE, kPid, {"/r/h2"}}, {FSE_CREATE_FILE, kPid, {"/r/h2"}}}},
      {"made and removed: the name is gone",
       {entry(FAN_CREATE | FAN_DELETE, "R", "t", "T")},
       {},
       {{FSE_CREATE_FILE, kPid, {"/r/t"}}, {FSE_DELETE, kPid, {"/r/t"}}}},
      {"moved away only: removed before nothing",
       {entry(FAN_CREATE | FAN_DELETE, "R", "c", "C"), rename("R", "c", "R", "d", "C")},
       {},
       {{FSE_CREATE_FILE, kPid, {"/r/c"}}, {FSE_DELETE, kPid, {"/r/c"}}, {FSE_RENAME, kPid, {"/r/c", "/r/d"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::array<bool, 9> selection{true, true, true, true, true, true, false, true, false};
    // The existence look-up answers from the disk contents of this case, which is all that
    // separates the second case from the third: their events have the same flags.
    platform::fanotify::Translator translator(
        selection, kOwnPid,
        [](const std::string& id) { return id == "R" ? std::optional<std::string>("/r") : std::nullopt; },
        [&](const std::string& path) { return c.onDisk.count(path) != 0; });
    std::string bytes;
    translator.translate(c.events, [&](std::string_view record) { bytes.append(record); });
    auto records = readKernelRecords(bytes);
    // An ASSERT leaves the test at once, which is needed here because the next line dereferences
    // the result.
    ASSERT_TRUE(records);
    EXPECT_EQ(*records, c.expected);
  }
}

using platform::fanotify::Clock;
using platform::fanotify::kUnclosedWriteWait;

// Records emitted by the translator as (type, path) pairs, for writes followed over time.
struct WriteHarness : Harness {
  Clock::time_point t0 = Clock::now();
  // Time is counted from t0 and handed in, so a test can pass the waiting period without sleeping.
  // A call without events just lets time go by.
  std::vector<KernelRecordView> at(Clock::duration when, const std::vector<platform::fanotify::Event>& events = {}) {
    std::string bytes;
    auto emit = [&](std::string_view record) { bytes.append(record); };
    // The events go first and the due writes second, both at the same moment. In the other order,
    // a close that arrives just when its write is due would find the write already reported, and
    // the change would be told twice.
    translator.translate(events, emit, false, t0 + when);
    translator.reportUnclosedWrites(emit, t0 + when);
    return readKernelRecords(bytes).value_or(std::vector<KernelRecordView>{});
  }
};

TEST(FanotifyTranslation, AWriteWithoutACloseIsReportedOnceWhenDueOrBeforeWhatComesNext) {
  using Records = std::vector<KernelRecordView>;
  const Records modified{{FSE_CONTENT_MODIFIED, kPid, {"/r/f"}}};
  {
    SCOPED_TRACE("truncate(2) by path: no close ever comes");
    WriteHarness h;
    EXPECT_EQ(h.at({}, {entry(FAN_MODIFY, "R", "f", "F")}), Records{});
    EXPECT_EQ(h.at(kUnclosedWriteWait / 2, {entry(FAN_MODIFY, "R", "f", "F")}), Records{});
    // The second write, at half the wait, does not move the due time, which still counts from the
    // first. Otherwise a file written to continually would not be reported until the writing
    // paused.
    EXPECT_EQ(h.translator.nextWriteDue(), h.t0 + kUnclosedWriteWait);
    // The moment the wait ends already counts as due. Reporting also clears the entry, so no due
    // time remains and a much later call yields nothing.
    EXPECT_EQ(h.at(kUnclosedWriteWait), modified);
    EXPECT_EQ(h.translator.nextWriteDue(), std::nullopt);
    EXPECT_EQ(h.at(kUnclosedWriteWait * 3), Records{});
  }
  {
    SCOPED_TRACE("writes, then the close: one record, at the close");
    WriteHarness h;
    EXPECT_EQ(h.at({}, {entry(FAN_MODIFY, "R", "f", "F"), entry(FAN_MODIFY, "R", "f", "F")}), Records{});
    // The close reports the content at once and takes the place of the pending writes. Hence the
    // call at twice the wait, well past the original due time, finds nothing left.
    EXPECT_EQ(h.at(kUnclosedWriteWait / 2, {entry(FAN_CLOSE_WRITE, "R", "f", "F")}), modified);
    EXPECT_EQ(h.at(kUnclosedWriteWait * 2), Records{});
    EXPECT_EQ(h.run({entry(FAN_MODIFY | FAN_CLOSE_WRITE, "R", "f", "F")}), modified);  // merged by the kernel
  }
  {
    SCOPED_TRACE("written, then removed or moved before due: the content first");
    WriteHarness h;
    // Nothing is due yet at time zero, but the pending write has to be written out before the
    // deletion. Waiting longer would report content for a path that no longer exists.
    EXPECT_EQ(h.at({}, {entry(FAN_MODIFY, "R", "f", "F"), entry(FAN_DELETE, "R", "f", "F")}),
              (Records{{FSE_CONTENT_MODIFIED, kPid, {"/r/f"}}, {FSE_DELETE, kPid, {"/r/f"}}}));
    EXPECT_EQ(h.at({}, {entry(FAN_MODIFY, "R", "f", "F"), rename("R", "f", "R", "g", "F")}),
              (Records{{FSE_CONTENT_MODIFIED, kPid, {"/r/f"}}, {FSE_RENAME, kPid, {"/r/f", "/r/g"}}}));
    // The same order has to hold when the write and the deletion arrive merged in one event, where
    // there is no earlier event to leave a pending write behind.
    EXPECT_EQ(h.at({}, {entry(FAN_MODIFY | FAN_DELETE, "R", "f", "F")}),
              (Records{{FSE_CONTENT_MODIFIED, kPid, {"/r/f"}}, {FSE_DELETE, kPid, {"/r/f"}}}));
    // Each of the three rounds has settled its own write, so none may come up again once the wait
    // is over.
    EXPECT_EQ(h.at(kUnclosedWriteWait * 2), Records{});
  }
  {
    SCOPED_TRACE("unselected content changes");
    WriteHarness h;
    h.selection[FSE_CONTENT_MODIFIED] = false;
    platform::fanotify::Translator quiet(h.selection, kOwnPid, [](const std::string&) { return std::string("/r"); });
    std::string bytes;
    auto emit = [&](std::string_view record) { bytes.append(record); };
    // Checked both when the write arrives and when it would be due, since a pending write is
    // reported by a different call from the one that saw it.
    quiet.translate(std::vector{entry(FAN_MODIFY, "R", "f", "F")}, emit, false, h.t0);
    quiet.reportUnclosedWrites(emit, h.t0 + kUnclosedWriteWait);
    EXPECT_EQ(bytes, "");
  }
}

TEST(FanotifyTranslation, AnUnseenDirectoryMovedAfterAChangeInsideItIsNamedAsItWasThen) {
  struct Case {
    const char* what;
    // These are the places after all events of the case have happened, because a handle is
    // resolved when the events are read and not when they occurred.
    std::map<std::string, std::string> live;  // where the handles resolve now
    std::vector<platform::fanotify::Event> events;
    std::vector<KernelRecordView> expected;
  } cases[] = {
      {"the directory itself moved",
       {{"R", "/r"}, {"D", "/r/new"}},
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "old", "R", "new", "D", true)},
       {{FSE_CREATE_FILE, kPid, {"/r/old/f"}}, {FSE_RENAME, kPid, {"/r/old", "/r/new"}}}},
      {"a parent moved",
       {{"R", "/r"}, {"P", "/r/q"}, {"D", "/r/q/d"}},
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "p", "R", "q", "P", true)},
       {{FSE_CREATE_FILE, kPid, {"/r/p/d/f"}}, {FSE_RENAME, kPid, {"/r/p", "/r/q"}}}},
      {"moved twice, undone last first",
       {{"R", "/r"}, {"D", "/r/c"}},
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "a", "R", "b", "D", true), entry(FAN_CREATE, "R", "x", "X"),
        rename("R", "b", "R", "c", "D", true)},
       {{FSE_CREATE_FILE, kPid, {"/r/a/f"}},
        {FSE_RENAME, kPid, {"/r/a", "/r/b"}},
        {FSE_CREATE_FILE, kPid, {"/r/x"}},
        {FSE_RENAME, kPid, {"/r/b", "/r/c"}}}},
      {"exchanged with another directory",
       {{"R", "/r"}, {"A", "/r/b"}, {"B", "/r/a"}},
       {entry(FAN_CREATE, "A", "f", "F"), entry(FAN_CREATE, "B", "g", "G"), rename("R", "a", "R", "b", "A", true),
        rename("R", "b", "R", "a", "B", true)},
       {{FSE_CREATE_FILE, kPid, {"/r/a/f"}},
        {FSE_CREATE_FILE, kPid, {"/r/b/g"}},
        {FSE_EXCHANGE, kPid, {"/r/a", "/r/b"}}}},
      {"a file's move changes nothing",
       {{"R", "/r"}, {"D", "/r/d"}},
       {entry(FAN_CREATE, "D", "f", "F"), rename("R", "d", "R", "e", "F")},
       {{FSE_CREATE_FILE, kPid, {"/r/d/f"}}, {FSE_RENAME, kPid, {"/r/d", "/r/e"}}}},
  };
  // The path of an earlier event is found by taking back the later moves from the live one. For
  // the directory moved twice, /r/c becomes /r/b and then /r/a; taking back a to b first would
  // find nothing to change in /r/c. For a moved parent just the prefix changes, /r/q/d to /r/p/d.
  // The last case moves file F from the name "d", which must not touch directory D at /r/d.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // Replaces the whole map, which is why each case lists R as well. It is set before the first
    // run, so no directory has a cached path that would hide the live one.
    h.live = c.live;
    EXPECT_EQ(h.run(c.events), c.expected);
  }
}

// A change in a folder resolved for the first time waits for the moves that may
// still come; only what its place may depend on waits with it.
TEST(FanotifyTranslation, OnlyWhatDependsOnAFolderNewToTheDeviceWaitsForItsFirstResolution) {
  struct Case {
    const char* what;
    platform::fanotify::Event later;
    bool waits;
  };
  const Case cases[] = {
      {"a change in an unrelated folder", entry(FAN_CREATE, "U", "f", "F"), false},
      {"a change in a folder beside it", entry(FAN_CREATE, "Q", "f", "F"), false},
      {"a file renamed elsewhere", rename("U", "a", "U", "b", "F"), false},
      {"another change in the same folder", entry(FAN_CREATE, "D", "g", "G"), true},
      {"a change of a folder above it", entry(FAN_ATTRIB | FAN_ONDIR, "R", "p", "P"), true},
      {"the removal of the folder itself", entry(FAN_DELETE | FAN_ONDIR, "P", "d", "D"), true},
      {"a file moved out of it", rename("D", "x", "U", "x", "X"), true},
      {"a change of the same object elsewhere", entry(FAN_ATTRIB, "U", "link", "X"), true},
      {"a folder moved anywhere", rename("U", "a", "U", "b", "A", true), true},
  };
  const std::map<std::string, std::string> live{
      {"R", "/r"}, {"P", "/r/p"}, {"D", "/r/p/d"}, {"U", "/r/u"}, {"Q", "/r/p/q"}};
  // Renames leave nothing at their source here: none waits for a second half.
  auto translatorFor = [&] {
    return std::make_unique<platform::fanotify::Translator>(
        std::array<bool, 9>{true, true, true, true, true, true, false, true, false}, kOwnPid,
        [&](const std::string& id) {
          auto found = live.find(id);
          return found == live.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        [](const std::string&) { return false; });
  };
  auto records = [](platform::fanotify::Translator& translator, const std::vector<platform::fanotify::Event>& events,
                    bool hold, std::size_t* used = nullptr) {
    std::string bytes;
    std::size_t consumed = translator.translate(
        events, [&](std::string_view record) { bytes.append(record); }, hold);
    if (used != nullptr) *used = consumed;
    return readKernelRecords(bytes).value_or(std::vector<KernelRecordView>{});
  };
  // Known to the device already: R, P, U and Q; D is new.
  const std::vector<platform::fanotify::Event> known{entry(FAN_CREATE | FAN_ONDIR, "R", "u", "U"),
                                                     entry(FAN_CREATE | FAN_ONDIR, "P", "q", "Q")};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto translator = translatorFor();
    records(*translator, known, false);
    // The later event's records, as they are when nothing waits.
    auto reference = translatorFor();
    records(*reference, known, false);
    records(*reference, {entry(FAN_CREATE | FAN_ONDIR, "P", "d", "D")}, false);
    const std::vector<KernelRecordView> later = records(*reference, {test.later}, false);
    ASSERT_FALSE(later.empty());

    const std::vector<platform::fanotify::Event> events{entry(FAN_CREATE, "D", "x", "X"), test.later};
    std::size_t used = 0;
    EXPECT_EQ(records(*translator, events, true, &used), test.waits ? std::vector<KernelRecordView>{} : later);
    EXPECT_EQ(used, 0u);
    ASSERT_TRUE(translator->needsRecheck());
    EXPECT_EQ(translator->passedOver(), test.waits ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
    std::vector<platform::fanotify::Event> rest{events[0]};
    if (test.waits) rest.push_back(test.later);
    translator->acceptEarlyResolutions(true);
    std::vector<KernelRecordView> second = records(*translator, rest, true, &used);
    EXPECT_EQ(used, rest.size());
    translator->acceptEarlyResolutions(false);
    std::vector<KernelRecordView> expected{{FSE_CREATE_FILE, kPid, {"/r/p/d/x"}}};
    if (test.waits) expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(second, expected);
  }
}

// A folder made and removed before its events were read (one merged event) is
// removed after the changes inside it, also when one of them waits for another
// folder's first resolution.
TEST(FanotifyTranslation, AMergedFolderRemovalFollowsTheChangesInsideItEvenWhenOneWaits) {
  using Records = std::vector<KernelRecordView>;
  struct Case {
    const char* what;
    platform::fanotify::Event inside;
    Records first, second;  // before and after the first resolution is accepted
  };
  const Case cases[] = {
      {"the change inside goes on",
       entry(FAN_CREATE, "D", "x", "X"),
       {{FSE_CREATE_DIR, kPid, {"/r/d"}}, {FSE_CREATE_FILE, kPid, {"/r/d/x"}}, {FSE_DELETE, kPid, {"/r/d"}}},
       {{FSE_CREATE_FILE, kPid, {"/r/z/y"}}}},
      {"the change inside waits (the same object as the waiting one)",
       entry(FAN_ATTRIB, "D", "x", "Y"),
       {{FSE_CREATE_DIR, kPid, {"/r/d"}}},
       {{FSE_CREATE_FILE, kPid, {"/r/z/y"}}, {FSE_STAT_CHANGED, kPid, {"/r/d/x"}}, {FSE_DELETE, kPid, {"/r/d"}}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Harness h;
    h.live["Z"] = "/r/z";
    h.run({entry(FAN_ATTRIB | FAN_ONDIR, "R", ".")});  // R known
    const std::vector<platform::fanotify::Event> events{entry(FAN_CREATE | FAN_DELETE | FAN_ONDIR, "R", "d", "D"),
                                                        entry(FAN_CREATE, "Z", "y", "Y"), test.inside};
    std::string first, second;
    std::size_t used = h.translator.translate(
        events, [&](std::string_view r) { first.append(r); }, true);
    EXPECT_EQ(*readKernelRecords(first), test.first);
    std::vector<platform::fanotify::Event> rest;
    const auto& passed = h.translator.passedOver();
    for (std::size_t i = used; i < events.size(); ++i)
      if (std::find(passed.begin(), passed.end(), i) == passed.end()) rest.push_back(events[i]);
    h.translator.acceptEarlyResolutions(true);
    EXPECT_EQ(h.translator.translate(
                  rest, [&](std::string_view r) { second.append(r); }, true),
              rest.size());
    h.translator.acceptEarlyResolutions(false);
    EXPECT_EQ(*readKernelRecords(second), test.second);
  }
}

// Other processes' folder moves read in the same batch, many and all missing from a
// small cache, do not crowd out the move that took the folder where it is now.
TEST(FanotifyTranslation, AFolderIsTakenBackThroughItsOwnMoveWhateverOtherFolderMovesCameAfter) {
  std::map<std::string, std::string> live{{"R", "/r"}, {"F", "/r/g"}, {"S", "/r/g/sub"}};
  std::vector<platform::fanotify::Event> events{entry(FAN_CREATE, "S", "1", "F1"),
                                                rename("R", "f", "R", "g", "F", true)};
  for (int i = 0; i < 100; ++i) {
    const std::string dir = "O" + std::to_string(i);
    live[dir] = "/o/" + std::to_string(i);
    auto other = rename(dir, "x", dir, "y", "M" + std::to_string(i), true);
    other.pid = kPid + 1;
    events.push_back(other);
  }
  platform::fanotify::Translator translator(
      {true, true, true, true, true, true, false, true, false}, kOwnPid,
      [&](const std::string& id) {
        auto found = live.find(id);
        return found == live.end() ? std::nullopt : std::optional<std::string>(found->second);
      },
      {}, {}, 1);
  std::string bytes;
  translator.translate(events, [&](std::string_view record) { bytes.append(record); });
  auto records = readKernelRecords(bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), events.size());
  EXPECT_EQ(records->at(0), (KernelRecordView{FSE_CREATE_FILE, kPid, {"/r/f/sub/1"}}));
  EXPECT_EQ(records->at(1), (KernelRecordView{FSE_RENAME, kPid, {"/r/f", "/r/g"}}));
}

}  // namespace

namespace {

// The bounded cache on its own: which entry goes when it is full, and the order of
// use kept through look-ups, replacements, rewrites and erasures.
// A deleted folder stays named, whatever the cache and the time, until the kernel's
// queue has been read past its deletion and everything read before has been
// translated; a change still unnamed after that is said to the caller.
TEST(FanotifyTranslation, ADeletedFolderStaysNamedUntilTheQueueHasBeenReadPastItsDeletion) {
  Harness h;
  std::vector<platform::fanotify::Translator::Loss> losses;
  h.translator.setLost([&](const std::string& dir, platform::fanotify::Translator::Loss loss) {
    EXPECT_EQ(dir, "N");
    losses.push_back(loss);
  });
  auto read = [](platform::fanotify::Event event, uint64_t number) {
    event.read = number;
    return event;
  };
  // Made and removed before anything was read: the kernel merged both into one event.
  EXPECT_EQ(h.run({read(entry(FAN_CREATE | FAN_DELETE | FAN_ONDIR, "R", "new", "N"), 1)}),
            (std::vector<KernelRecordView>{{FSE_CREATE_DIR, kPid, {"/r/new"}}, {FSE_DELETE, kPid, {"/r/new"}}}));
  for (uint64_t later = 2; later < 6; ++later)  // many reads, none of which drained the queue
    EXPECT_EQ(h.run({read(entry(FAN_CREATE, "N", "f" + std::to_string(later), "F"), later)}),
              (std::vector<KernelRecordView>{{FSE_CREATE_FILE, kPid, {"/r/new/f" + std::to_string(later)}}}));
  EXPECT_TRUE(losses.empty());
  h.translator.noteDrained(5);
  EXPECT_TRUE(h.run({read(entry(FAN_CREATE, "N", "g", "G"), 6)}).empty());
  EXPECT_EQ(losses, std::vector<platform::fanotify::Translator::Loss>{platform::fanotify::Translator::Loss::unnamed});
}

// Each mount that shows a change gets its record under its own path; a mount that
// shows one side of a move only sees an object go or come.
TEST(FanotifyTranslation, EachMountSeesTheChangeUnderItsOwnPathAndAMoveItSeesHalfOfAsADeletionOrCreation) {
  Harness h;
  // The whole file system at /m1, and its folder /r/in alone at /m2.
  h.translator.setViews([](std::string_view path, std::vector<std::string>& out) {
    out = {"/m1" + std::string(path), path.starts_with("/r/in/") ? "/m2" + std::string(path.substr(5)) : std::string()};
  });
  h.live["I"] = "/r/in";
  h.live["O"] = "/r/out";
  struct Case {
    const char* what;
    platform::fanotify::Event event;
    std::vector<platform::fanotify::Event> second;  // the other half of an exchange
    std::vector<KernelRecordView> expected;
  };
  const Case cases[] = {
      {"a creation inside",
       entry(FAN_CREATE, "I", "f", "F"),
       {},
       {{FSE_CREATE_FILE, kPid, {"/m1/r/in/f"}}, {FSE_CREATE_FILE, kPid, {"/m2/f"}}}},
      {"a creation outside", entry(FAN_CREATE, "O", "f", "F"), {}, {{FSE_CREATE_FILE, kPid, {"/m1/r/out/f"}}}},
      {"a rename inside",
       rename("I", "f", "I", "g", "F"),
       {},
       {{FSE_RENAME, kPid, {"/m1/r/in/f", "/m1/r/in/g"}}, {FSE_RENAME, kPid, {"/m2/f", "/m2/g"}}}},
      {"a move out",
       rename("I", "f", "O", "g", "F"),
       {},
       {{FSE_RENAME, kPid, {"/m1/r/in/f", "/m1/r/out/g"}}, {FSE_DELETE, kPid, {"/m2/f"}}}},
      {"a folder moved in",
       rename("O", "d", "I", "d", "D", true),
       {},
       {{FSE_RENAME, kPid, {"/m1/r/out/d", "/m1/r/in/d"}}, {FSE_CREATE_DIR, kPid, {"/m2/d"}}}},
      {"an exchange across",
       rename("I", "f", "O", "d", "F"),
       {rename("O", "d", "I", "f", "D", true)},
       {{FSE_EXCHANGE, kPid, {"/m1/r/in/f", "/m1/r/out/d"}},
        {FSE_DELETE, kPid, {"/m2/f"}},
        {FSE_CREATE_DIR, kPid, {"/m2/f"}}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<platform::fanotify::Event> events{test.event};
    events.insert(events.end(), test.second.begin(), test.second.end());
    EXPECT_EQ(h.run(events), test.expected);
  }
}

// The bounded cache on its own: which entry goes when it is full, and the order of
// use kept through look-ups, replacements, rewrites and erasures.
TEST(FanotifyDirectoryCache, TheLeastRecentlyUsedGoesFirst) {
  using platform::fanotify::DirectoryCache;
  struct Case {
    const char* what;
    std::function<void(DirectoryCache&)> steps;  // on a cache of 3 holding a, b, c (a the oldest)
    std::set<std::string> kept;
  };
  const std::vector<Case> cases{
      {"the oldest goes", [](DirectoryCache& c) { c.put("d", "/d"); }, {"b", "c", "d"}},
      {"a look-up makes it the newest",
       [](DirectoryCache& c) {
         // The look-up moves a behind c, which makes b the oldest and the one that goes when d is
         // added.
         EXPECT_EQ(*c.find("a"), "/a");
         c.put("d", "/d");
       },
       {"a", "c", "d"}},
      {"a replaced path makes it the newest",
       [](DirectoryCache& c) {
         // Replacing adds no entry, so nothing is pushed out yet, but the order becomes b, c, a.
         // Then d pushes out b and e pushes out c.
         c.put("a", "/a2");
         c.put("d", "/d");
         c.put("e", "/e");
         EXPECT_EQ(*c.find("a"), "/a2");
       },
       {"a", "d", "e"}},
      {"an erased entry leaves room",
       [](DirectoryCache& c) {
         // With b gone there are two entries, so d fits and a stays although it is the oldest.
         c.erase("b");
         c.put("d", "/d");
       },
       {"a", "c", "d"}},
      {"entries dropped by an update leave room, rewritten ones keep their place",
       [](DirectoryCache& c) {
         // Returning false drops c, while a and b get new paths. Being rewritten is not a use: the
         // order stays a, b, then d fills the free place and e pushes out a.
         c.update([](const std::string& dir, std::string& path) {
           path += "!";
           return dir != "c";
         });
         c.put("d", "/d");
         c.put("e", "/e");
         EXPECT_EQ(*c.find("e"), "/e");
       },
       {"b", "d", "e"}},
      {"a cleared cache starts afresh",
       [](DirectoryCache& c) {
         // Four entries are put into the emptied cache of three, so the first of them, d, is
         // pushed out. This shows that the order of use was reset along with the contents.
         c.clear();
         for (const char* dir : {"d", "e", "f", "g"}) c.put(dir, std::string("/") + dir);
       },
       {"e", "f", "g"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    DirectoryCache cache(3);
    for (const char* dir : {"a", "b", "c"}) cache.put(dir, std::string("/") + dir);
    test.steps(cache);
    std::set<std::string> kept;
    // Asked after all steps are done, so these questions cannot influence which entry was pushed
    // out.
    for (const char* dir : {"a", "b", "c", "d", "e", "f", "g"})
      if (cache.contains(dir)) kept.insert(dir);
    EXPECT_EQ(kept, test.kept);
    // The names asked for above are a fixed list, so the size is compared too: it would show an
    // entry that was removed from look-up but is still counted.
    EXPECT_EQ(cache.size(), test.kept.size());
  }
}

}  // namespace
