#pragma once
// Between the fanotify reads and the reader of the clone: translates what is read,
// holds a batch that more events may still complete (for at most a hold time, on a
// clock the caller gives, so that tests need no sleeps), and hands over whole
// kernel records, as many as fit in the reader's buffer.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/fanotify/Translator.h"

namespace platform::fanotify {

// Coalescing: while changes come fast, at kBusyEvents events or more within the
// last kBusyWindow, translated records are held for the reader for at most
// kCoalesceWindow, so that one hand-on (and one wake-up of each stage after the
// device) carries many of them, as a network card coalesces its interrupts. The
// hold ends at the first of:
//   - kCoalesceWindow after the first record held;
//   - kBusyGap without a new event (the burst has paused);
//   - kCoalesceBytes of records held (half of what a reader takes at once);
//   - the reader not waiting (O_NONBLOCK, or its receive time-out over).
// Anything slower is handed on at once: a change that comes alone, and changes
// paced one every 250 µs or slower (each makes two or three events, a creation
// and its close, say, which alone must not count as a burst).
//
// While a burst is held, the device's reader sleeps until the hold's next deadline
// (the gap or the window) without waking for each event, and then reads all that
// came meanwhile: a new event within the gap keeps the hold, none ends it. Waking
// for every event had cost the reader more than all the work it did on them.
//
// Figures, on the 2-core machine of bench/end_to_end.py: its burst's writer makes
// a change every 70 to 100 µs, some 20 to 40 events a millisecond, and is held;
// its paced workload (a change every 500 µs, 4 to 6 events a millisecond) never is.
constexpr std::size_t kBusyEvents = 12;
constexpr std::chrono::microseconds kBusyWindow{1000};
constexpr std::chrono::microseconds kBusyGap{250};
constexpr std::chrono::microseconds kCoalesceWindow{2000};
constexpr std::size_t kCoalesceBytes = 64 * 1024;

// Records taken are dropped from the buffer once they reach this much and half of it,
// and a buffer emptied after a burst is let go of when it grew past it (the events'
// and the records' alike): a stream the reader never quite catches up with kept every
// record since it began (one change in each of 200,000 folders, the daemon slowed by a
// heap profiler: a buffer of 24 MB, kept after the stream had ended).
constexpr std::size_t kKeptRecordBytes = 1024 * 1024;

class Batcher {
 public:
  explicit Batcher(Translator& translator, std::chrono::milliseconds holdTime = kHoldTime);

  // One read of the fanotify descriptor, made at `now`. What can be translated is;
  // the rest waits for more events, or for the hold to end.
  void add(std::string_view bytes, Clock::time_point now);
  void add(std::span<const Event> events, Clock::time_point now);

  // The last read drained the group: every event queued before it has been read
  // (Translator::noteDrained).
  void drained() { translator_.noteDrained(reads_); }

  // Whether translation waits, until kFirstResolutionWait after it, on a directory
  // resolved for the first time (see Translator::needsRecheck).
  bool waitsOnFirstResolution() const { return recheckAt_.has_value(); }

  // Lets out what has waited long enough at `now`: a held batch whose hold has
  // ended, translated as it stands, and files written and not closed that are due.
  void tick(Clock::time_point now);

  // When tick or ready has something to do next, if ever.
  std::optional<Clock::time_point> deadline() const;

  bool hasRecords() const { return next_ < ends_.size(); }

  // Whether records are held for a burst now: its reader need not wake for each new
  // event until deadline(), and reads them all then.
  bool holdsForBurst() const { return coalesceUntil_.has_value() && hasRecords(); }

  // Whether the records are to be handed on at `now`, rather than held a little
  // longer for more of a burst (see kBusyGap).
  bool ready(Clock::time_point now) const;

  // Moves the oldest whole records, at most `size` bytes of them, into `buffer`.
  // Returns the bytes moved: 0 when there are none, and -1 when the next record
  // alone is larger than `size` (it stays).
  std::ptrdiff_t take(char* buffer, std::size_t size);

  // A record made elsewhere than by the translator (FolderCover.h), handed on with the
  // others.
  void addRecord(std::string_view record) { emit_(record); }
  // A read elsewhere (FolderCover.h) that brought `events` changes at `now`: they count
  // towards a burst as the fanotify events do, so that a busy covered tree is handed
  // on in batches too, not with a wake-up of every stage for each change.
  void arrivedElsewhere(std::size_t events, Clock::time_point now) { coalesce(arrived(events, now), now); }

  // Events waiting for the hold to end.
  std::size_t heldEvents() const { return events_.size(); }

  // The bytes the buffer of records holds, taken ones included (see kKeptRecordBytes).
  std::size_t keptRecordBytes() const { return records_.size(); }

 private:
  void translate(bool hold, Clock::time_point now);
  void translateUnlessWaiting(Clock::time_point now);
  void translateAcceptingFirstResolutions(Clock::time_point now);

  Translator& translator_;
  std::chrono::milliseconds holdTime_;
  Translator::Emit emit_;
  std::vector<Event> events_;
  std::optional<Clock::time_point> holdEnds_;
  std::optional<Clock::time_point> recheckAt_;
  std::string records_;                                                // translated, not yet taken
  std::vector<std::size_t> ends_;                                      // where each record of records_ ends
  std::size_t next_ = 0;                                               // the first record not yet taken
  std::optional<Clock::time_point> lastEvents_;                        // the last read that brought events
  std::optional<Clock::time_point> coalesceUntil_;                     // records held for a burst, until then
  std::deque<std::pair<Clock::time_point, std::size_t>> recentReads_;  // within kBusyWindow: when, how many events
  std::size_t recentEvents_ = 0;
  uint64_t reads_ = 0;  // the reads that brought events, numbered into Event::read
  bool arrived(std::size_t events, Clock::time_point now);
  void dropTaken();
  void coalesce(bool busy, Clock::time_point now);
};

}  // namespace platform::fanotify
