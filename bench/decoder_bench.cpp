// Decoding plus hand-off of full 131072-byte reads of realistic kernel records.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "FSLogger.h"
#include "FSLoggerTestPeer.h"
#include "platform/fsevents/KernelRecord.h"

namespace {

// Paths of 40 to 120 bytes under a handful of folders, as a busy home folder gives.
std::string randomPath(std::mt19937& random) {
  static const char* folders[] = {"/home/alice/Documents/Projects/", "/home/alice/Sync/Photos/2026/",
                                  "/var/lib/somewhere/cache/objects/", "/home/bob/Music/Library/"};
  std::uniform_int_distribution<int> length(40, 120);
  std::string path = folders[random() % 4];
  const size_t target = static_cast<size_t>(length(random));
  while (path.size() < target) path.push_back("abcdefghijklmnopqrstuvwxyz0123456789_-."[random() % 39]);
  // The longest folder has 33 bytes and the least target is 40, so this cuts nothing until a
  // folder longer than its target is added.
  if (path.size() > target) path.resize(target);
  return path;
}

// A full read buffer: creations, modifications, deletions and renames.
std::string fullBuffer(size_t* records) {
  // The fixed seed gives the same records on each run of a build, so that timings can be compared.
  std::mt19937 random(7);
  std::string buffer;
  *records = 0;
  while (true) {
    std::string record;
    std::string a = randomPath(random), b = randomPath(random);
    // Content changes stand twice among the seven, so they make up about two records in seven.
    uint32_t type = std::vector<uint32_t>{FSE_CREATE_FILE, FSE_CONTENT_MODIFIED, FSE_CONTENT_MODIFIED, FSE_DELETE,
                                          FSE_RENAME,      FSE_STAT_CHANGED,     FSE_CREATE_DIR}[random() % 7];
    // The views point into a and b, which live until the record is appended; only a rename passes
    // both.
    std::string_view paths[2] = {a, b};
    platform::appendKernelRecord(record, type, 4242,
                                 std::span<const std::string_view>(paths, type == FSE_RENAME ? 2 : 1));
    // The record that no longer fits is dropped uncounted, so the buffer ends on a whole record
    // and stays within kLargeBufSize.
    if (buffer.size() + record.size() > FSLogger::kLargeBufSize) break;
    buffer += record;
    ++*records;
  }
  return buffer;
}

void BM_DecodeAndHandOff(benchmark::State& state) {
  size_t records = 0;
  const std::string buffer = fullBuffer(&records);
  auto daemon = std::make_unique<FSLogger>();
  // Copied in once, outside the timed loop: each iteration decodes these same bytes, which relies
  // on decoding leaving them as they are.
  std::memcpy(FSLoggerTestPeer::largeBuf(*daemon), buffer.data(), buffer.size());
  EventList taken;
  for (auto _ : state) {
    daemon->processEventNotification(static_cast<int32_t>(buffer.size()));
    // Emptying the daemon's list is not timed, and without it the list would grow with each
    // iteration. The lock is held just for the swap; the records are released after it, which also
    // leaves taken empty for the next swap.
    state.PauseTiming();
    {
      std::lock_guard<platform::NSCondition> held(FSLoggerTestPeer::processLock(*daemon));
      taken.swap(FSLoggerTestPeer::eventsListing(*daemon));
    }
    taken.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
  state.counters["records_per_buffer"] = static_cast<double>(records);
}
BENCHMARK(BM_DecodeAndHandOff)->Unit(benchmark::kMicrosecond);

}  // namespace
