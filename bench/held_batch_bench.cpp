// The translation of a batch held while its folders' first resolutions wait: one
// change in each of `held` folders new to the device, read 64 events at a time
// within the wait, then let out. The cost per change should stay flat as the held
// batch grows; one that grows with it is a pass over the batch repeated for each
// change or each read (bench/README.md, the scattered-folders case). No kernel: the
// folders resolve through a function, and the clock is the benchmark's own.
#include <benchmark/benchmark.h>

#include <sys/fanotify.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/fanotify/Batcher.h"
#include "platform/linux/fanotify/Translator.h"

namespace {

using platform::fanotify::Batcher;
using platform::fanotify::Clock;
using platform::fanotify::Event;

constexpr std::size_t kEventsPerRead = 64;

void HeldBatchOfNewFolders(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  std::array<bool, 9> selection{true, true, true, true, true, true, false, true, false};
  platform::fanotify::Translator translator(selection, 1, [](const platform::fanotify::FileId& dir) {
    return std::optional<std::string>("fs:1/tree/" + dir);
  });
  Batcher batcher(translator);
  Clock::time_point now{};
  std::vector<char> buffer(1 << 20);
  uint64_t folder = 0;
  std::vector<Event> read(kEventsPerRead);
  for (auto _ : state) {
    for (std::size_t made = 0; made < held; made += kEventsPerRead) {
      for (Event& event : read) {
        event = Event{};
        event.mask = FAN_CREATE;
        event.pid = 77;
        event.dir = "d" + std::to_string(folder++);  // a folder the device has not seen
        event.name = "x";
      }
      now += std::chrono::microseconds(10);
      batcher.readStarts(now);
      batcher.add(read, now);
      batcher.drained();
    }
    // The wait over, everything held goes out.
    for (int tick = 0; tick < 1000 && (batcher.heldEvents() > 0 || batcher.hasRecords()); ++tick) {
      now += platform::fanotify::kFirstResolutionWait + std::chrono::milliseconds(1);
      batcher.readStarts(now);
      batcher.tick(now);
      while (batcher.take(buffer.data(), buffer.size(), now) > 0) {
      }
    }
    if (batcher.heldEvents() > 0) state.SkipWithError("the held batch never went out");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * held));
}
BENCHMARK(HeldBatchOfNewFolders)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
