// Fan-out of batches to 1, 10 and 100 queues with 10 recursive folders each, and
// the memory that a queued record costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>

#include "FSLoggerTestPeer.h"
#include "FSLogger.h"

namespace {

EventList realisticBatch(size_t size, int queues) {
  std::mt19937 random(11);
  EventList batch;
  for (size_t i = 0; i < size; ++i) {
    // A third of the records fall under some client's folders, the rest elsewhere;
    // one in eight carries accented text, which takes the Unicode folding.
    int user = static_cast<int>(random() % static_cast<unsigned>(queues));
    int folder = static_cast<int>(random() % 10);
    std::string path = random() % 3 == 0 ? "/home/user" + std::to_string(user) + "/Sync" + std::to_string(folder)
                                         : "/var/cache/app" + std::to_string(random() % 100);
    path += random() % 8 == 0 ? "/Résumé-" : "/Document-";
    path += std::to_string(i) + ".txt";
    if (random() % 10 == 0)
      batch.push_back(EventRecord::make(EventRecord::kMoved, path, path + ".moved"));
    else
      batch.push_back(EventRecord::make(EventRecord::kChanged, path, ""));
  }
  return batch;
}

void BM_FanOut(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  auto daemon = std::make_unique<FSLogger>();
  for (int q = 0; q < queues; ++q) {
    std::string name = "client" + std::to_string(q);
    daemon->registerClient(name + "::/home/user" + std::to_string(q) + "/Sync0");
    for (int f = 1; f < 10; ++f)
      daemon->updatePredicateWithPath("/HOME/user" + std::to_string(q) + "/Sync" + std::to_string(f), name, "True");
  }
  const EventList batch = realisticBatch(4096, queues);
  for (auto _ : state) {
    {
      std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(*daemon));
      FSLoggerTestPeer::eventsListing(*daemon) = batch;
    }
    daemon->fanOutPass();
    state.PauseTiming();
    for (auto& [name, queue] : FSLoggerTestPeer::ipcPaths(*daemon)) queue->put(EventRecord::make(1, "/", "")), queue->get();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Heap bytes that one queued record costs beyond its path text.
void BM_QueuedRecordMemory(benchmark::State& state) {
  const size_t pathLength = static_cast<size_t>(state.range(0));
  const size_t count = 100000;
  double overhead = 0;
  for (auto _ : state) {
    EventsQueue queue;
    size_t before = mallinfo2().uordblks;
    {
      EventList list;
      for (size_t i = 0; i < count; ++i) {
        std::string path(pathLength, 'p');
        list.push_back(EventRecord::make(EventRecord::kCreated, path, ""));
      }
      // The queue holds the records; the producer's list is gone, as after a fan-out pass.
      queue.putList(list);
    }
    size_t after = mallinfo2().uordblks;
    overhead = static_cast<double>(after - before) / count - static_cast<double>(pathLength);
    benchmark::DoNotOptimize(queue);
  }
  state.counters["bytes_beyond_path"] = overhead;
}
BENCHMARK(BM_QueuedRecordMemory)->Arg(40)->Arg(80)->Arg(120)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
