// Fan-out of batches to 1, 10 and 100 queues with 10 recursive folders each, of
// root's clients and of clients that are not root (each record they take is checked
// against what their user could list), and the memory that a queued record costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "FSLogger.h"
#include "FSLoggerTestPeer.h"

namespace {

EventList realisticBatch(const std::string& base, size_t size, int queues) {
  std::mt19937 random(11);
  EventList batch;
  for (size_t i = 0; i < size; ++i) {
    // A third of the records fall under some client's folders, the rest elsewhere;
    // one in eight carries accented text, which takes the Unicode folding.
    int user = static_cast<int>(random() % static_cast<unsigned>(queues));
    int folder = static_cast<int>(random() % 10);
    std::string path = random() % 3 == 0 ? base + "/home/user" + std::to_string(user) + "/Sync" + std::to_string(folder)
                                         : base + "/var/cache/app" + std::to_string(random() % 100);
    path += random() % 8 == 0 ? "/Résumé-" : "/Document-";
    path += std::to_string(i) + ".txt";
    if (random() % 10 == 0)
      batch.push_back(EventRecord::make(EventRecord::kMoved, path, path + ".moved"));
    else
      batch.push_back(EventRecord::make(EventRecord::kChanged, path, ""));
  }
  return batch;
}

// The clients' folders on disk, open to everyone, so that a client that is not
// root may watch them and receives their records.
struct Folders {
  explicit Folders(int queues) {
    char pattern[] = "/tmp/fanout-bench-XXXXXX";
    base = mkdtemp(pattern);
    chmod(base.c_str(), 0755);
    for (int q = 0; q < queues; ++q)
      for (int f = 0; f < 10; ++f)
        std::filesystem::create_directories(base + "/home/user" + std::to_string(q) + "/Sync" + std::to_string(f));
  }
  ~Folders() { std::filesystem::remove_all(base); }
  std::string base;
};

// range(0): queues; range(1): 1 when their clients are not root (one user each).
void BM_FanOut(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const bool notRoot = state.range(1) != 0;
  Folders folders(queues);
  auto daemon = std::make_unique<FSLogger>();
  for (int q = 0; q < queues; ++q) {
    platform::PeerCredentials user;
    user.uid = user.gid = static_cast<uid_t>(60000 + q);
    const platform::PeerCredentials* caller = notRoot ? &user : nullptr;
    std::string name = "client" + std::to_string(q);
    std::string home = folders.base + "/home/user" + std::to_string(q);
    if (!daemon->registerClient(caller, name + "::" + home + "/Sync0")) state.SkipWithError("registration refused");
    for (int f = 1; f < 10; ++f)
      daemon->updatePredicateWithPath(caller, home + "/Sync" + std::to_string(f), name, "True");
  }
  const EventList batch = realisticBatch(folders.base, 4096, queues);
  for (auto _ : state) {
    {
      std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(*daemon));
      FSLoggerTestPeer::eventsListing(*daemon) = batch;
    }
    daemon->fanOutPass();
    state.PauseTiming();
    for (auto& [name, queue] : FSLoggerTestPeer::ipcPaths(*daemon))
      queue->put(EventRecord::make(1, "/", "")), queue->get();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"queues", "not_root"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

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
