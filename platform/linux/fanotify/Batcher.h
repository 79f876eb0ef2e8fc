#pragma once
// Between the fanotify reads and the reader of the clone: translates what is read,
// holds a batch that more events may still complete (for at most a hold time, on a
// clock the caller gives, so that tests need no sleeps), and hands over whole
// kernel records, as many as fit in the reader's buffer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/fanotify/Translator.h"

namespace platform::fanotify {

// The hand-over window: once records have been handed on, the next hand-on waits
// until kHandOverWindow after it while changes keep coming, so that one hand-on
// (and one wake-up of each stage after the device: the daemon's read loop, its
// fan-out, the client) carries every change of that window, at any rate, as a
// network card coalesces its interrupts. A change that comes after a quiet spell of
// at least kHandOverWindow (since the last hand-on, or since the last change) goes
// on at once, so that one made alone is not delayed at all. A hold also ends at
// kCoalesceBytes of records held (half of what a reader takes at once), and when
// the reader will not wait (O_NONBLOCK, or its receive time-out over).
//
// While records are held, the device's reader sleeps until the window ends without
// waking for each event, and then reads all that came meanwhile: waking for every
// event had cost the reader more than all the work it did on them.
//
// So a record waits at most kHandOverWindow in the device. Chosen by measurement:
// bench/end_to_end.py, paced (one change every 500 µs), medians of 3 rounds, each
// run with inotifywait on the same machine (shared with other builds, so figures
// drift from run to run); CPU per change with its ratio to inotifywait's in that run:
//
//   window                      CPU per change    switches per change   p50       p99
//   run 1 (2,000 paced changes; inotifywait 14.0 µs, 0.80 switches, p99 0.18 ms)
//     none (burst rule only)    92 µs (6.6×)      4.3                   0.17 ms   2.4 ms
//     5 ms                      26 µs (1.9×)      0.66                  2.9 ms    5.6 ms
//   run 2 (10,000 paced changes; inotifywait 14.4 µs, 0.82 switches, p99 0.22 ms)
//     5 ms                      18.2 µs (1.26×)   0.78                  2.7 ms    5.3 ms
//     10 ms                     11.6 µs (0.81×)   0.43                  5.3 ms    10.4 ms
//   run 3 (10,000 paced changes; inotifywait 14.6 µs, 0.80 switches, p99 0.20 ms)
//     none (burst rule only)    90.6 µs (6.2×)    5.0                   0.15 ms   2.2 ms
//     10 ms                     11.6 µs (0.79×)   0.46                  5.3 ms    10.3 ms
//
// Only the 10 ms window brings the cost below inotifywait's; the wait it adds stays
// within the window and 1 ms at p99, and a change that comes alone is not held. In
// the burst (100,000 changes in run 1, 50,000 in runs 2 and 3) the window costs 2.0
// to 2.8 µs per change, against 3.2 to 3.7 µs without it (inotifywait 6.4 to 7.2 µs),
// and a client stopped and resumed still gets all 30,000 records.
constexpr std::chrono::microseconds kHandOverWindow{10000};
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

  // Whether records are held in the hand-over window at `now`: the reader need not
  // wake for each new event until deadline(), and reads them all then.
  bool holdsRecords(Clock::time_point now) const { return hasRecords() && !ready(now); }

  // Whether the records are to be handed on at `now`, rather than held until the
  // hand-over window ends (see kHandOverWindow).
  bool ready(Clock::time_point now) const;

  // Moves the oldest whole records, at most `size` bytes of them, into `buffer`; a
  // hand-on at `now` (the window starts again). Returns the bytes moved: 0 when there
  // are none, and -1 when the next record alone is larger than `size` (it stays).
  // Without `now` (tests of the translation), no window starts.
  std::ptrdiff_t take(char* buffer, std::size_t size, std::optional<Clock::time_point> now = std::nullopt);

  // A read of the fanotify descriptor starts at `at`: a first resolution is taken
  // only once a read has started kFirstResolutionWait after it or later, so that the
  // moves it may have to be taken back through are among the events read. Without
  // such calls (tests), only the time given to tick counts.
  void readStarts(Clock::time_point at) { readStartedAt_ = at; }

  // A record made elsewhere than by the translator (FolderCover.h), handed on with the
  // others.
  void addRecord(std::string_view record) { emit_(record); }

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
  std::string records_;                             // translated, not yet taken
  std::vector<std::size_t> ends_;                   // where each record of records_ ends
  std::size_t next_ = 0;                            // the first record not yet taken
  std::optional<Clock::time_point> readStartedAt_;  // see readStarts
  Clock::time_point resolvedBy(Clock::time_point now) const;
  std::optional<Clock::time_point> lastEvents_;  // the last read that brought events
  std::optional<Clock::time_point> lastHandOn_;  // the last take that moved records
  bool handOnAtOnce_ = false;                    // after a quiet spell, or what a full take left
  uint64_t reads_ = 0;                           // the reads that brought events, numbered into Event::read
  void arrived(std::size_t events, Clock::time_point now);
  void dropTaken();
};

}  // namespace platform::fanotify
