// The device's directory cache on a large tree: CPU per change and memory when
// changes are spread over many more directories than the cache holds.
//
// Builds (or reuses) a tree of --dirs directories, 1000 per parent, takes each
// directory's handle as fanotify reports it, and feeds the translator creation
// events spread over them in batches, resolving handles through the real mount
// table (open_by_handle_at) as the device does. Two spreads: uniform over every
// directory, and "hot" (90 % of the changes over --hot directories, the rest
// uniform). Run as root (open_by_handle_at needs CAP_DAC_READ_SEARCH):
//     build/bench/directory_cache_bench --dirs 1000000 --tree /var/tmp/dcb-tree
#include <fcntl.h>
#include <malloc.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsevents/fsevents.h"
#include "platform/linux/fanotify/MountTable.h"
#include "platform/linux/fanotify/Translator.h"

using namespace platform::fanotify;

namespace {

// User and system time of the whole process: the kernel's share of resolving a handle counts, time
// spent waiting does not.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Prints errno as it stands, so call it straight after the call that failed, before anything else
// can change it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "directory_cache_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Builds the id as bytes in a fixed order: the file system's id, the handle type in four bytes,
// then as many handle bytes as the kernel filled in.
FileId handleOf(int parent, const char* name, const std::string& fsid) {
  // file_handle ends in an array of no fixed size, so room for the longest handle is reserved
  // behind it; a plain char array would not be aligned for the struct.
  alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(space);
  // Going in, this is the room available; coming back, the length used, which the last append
  // relies on.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (name_to_handle_at(parent, name, handle, &mountId, 0) != 0) fail(std::string("name_to_handle_at ") + name);
  FileId id = fsid;
  id.append(reinterpret_cast<const char*>(&handle->handle_type), sizeof(int32_t));
  id.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return id;
}

// The tree's directories, made when missing: tree/p000/d000 ... tree/p999/d999.
std::vector<FileId> buildTree(const std::string& tree, std::size_t dirs) {
  // The result is not looked at: a tree from an earlier run is welcome, and any other failure
  // shows when the directory is opened.
  mkdir(tree.c_str(), 0755);
  int top = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) fail("open " + tree);
  struct statfs info;
  if (fstatfs(top, &info) != 0) fail("statfs");
  std::string fsid(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
  std::vector<FileId> ids;
  ids.reserve(dirs);
  char name[16];
  // The last parent takes what is left: 2500 directories make p000 and p001 with 1000 each and
  // p002 with 500.
  for (std::size_t p = 0; p * 1000 < dirs; ++p) {
    std::snprintf(name, sizeof name, "p%03zu", p);
    if (mkdirat(top, name, 0755) != 0 && errno != EEXIST) fail("mkdir");
    int parent = openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) fail("open parent");
    for (std::size_t d = 0; d < 1000 && p * 1000 + d < dirs; ++d) {
      std::snprintf(name, sizeof name, "d%03zu", d);
      if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) fail("mkdir");
      ids.push_back(handleOf(parent, name, fsid));
    }
    close(parent);
  }
  close(top);
  return ids;
}

struct Figures {
  double cpuPerChangeUs;
  double resolutionsPerChange;
  std::size_t heapBytes;
  std::size_t cached;
};

// One measurement with a translator of its own, so nothing cached carries over from the run
// before. A `hot` of 0 asks for the uniform spread.
Figures run(const std::vector<FileId>& ids, MountTable& mounts, std::size_t changes, std::size_t hot,
            std::size_t limit) {
  std::array<bool, 9> selection{};
  selection.fill(true);
  std::size_t resolutions = 0;
  // Taken after the ids were allocated and before the translator exists, so the difference leaves
  // out the ids and takes in the translator and the batch.
  std::size_t heapBefore = mallinfo2().uordblks;
  std::size_t records = 0;
  Translator::Emit emit = [&](std::string_view) { ++records; };
  Figures figures{};
  {
    Translator translator(
        selection, getpid(),
        [&](const FileId& dir) {
          // Counts each time the translator asks for a directory's path.
          ++resolutions;
          return mounts.resolve(dir);
        },
        {}, {}, limit);
    // The fixed seed makes runs with the same settings draw the same directories.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> any(0, ids.size() - 1);
    // The hot directories are the first ones in ids: 50000 of them are all those under p000 to
    // p049. A `hot` beyond the tree is cut to its size. At 0 the upper bound wraps round, but feed
    // tests hot > 0 before it draws from this.
    std::uniform_int_distribution<std::size_t> hotOne(0, std::min(hot, ids.size()) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<Event> batch(64);
    for (auto& event : batch) {
      event.mask = FAN_CREATE;
      event.pid = 1;
      event.name = "file.txt";
    }
    // Warm the cache first, so that the figures are those of a steady state.
    auto feed = [&](std::size_t count) {
      // Events go out in whole batches of 64: a count of 100 sends 128, while the default 400000
      // is exactly 6250 batches.
      for (std::size_t done = 0; done < count; done += batch.size()) {
        // percent gives 0 to 99, so below 90 is 90 % of the draws. The rest fall on any directory,
        // the hot ones included.
        for (auto& event : batch) event.dir = ids[hot > 0 && percent(random) < 90 ? hotOne(random) : any(random)];
        translator.translate(batch, emit);
      }
    };
    // Twice the bound, 131072 events for a limit of 65536, but no more than will be measured.
    feed(std::min(changes, limit * 2));
    // The warm-up's resolutions must not count towards the measured changes.
    resolutions = 0;
    double start = cpuSeconds();
    feed(changes);
    // This includes drawing the directories and copying their ids into the batch, as well as the
    // translation.
    double cpu = cpuSeconds() - start;
    // For example, 0.8 s over 400000 changes is 2 us each.
    figures.cpuPerChangeUs = cpu / double(changes) * 1e6;
    figures.resolutionsPerChange = double(resolutions) / double(changes);
    // Read inside this block, while the translator still holds its cache.
    figures.heapBytes = mallinfo2().uordblks - heapBefore;
    figures.cached = translator.cachedDirectories();
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t dirs = 1000000, changes = 400000, hot = 50000;
  std::vector<std::size_t> limits{65536};
  std::string tree = "/var/tmp/directory-cache-bench";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps i past the value it returns, so the loop does not take that value for an option. When
    // none follows, i has not moved and the message names the option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "directory_cache_bench: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: directory_cache_bench [--dirs N] [--changes N] [--hot N] [--limit N[,N...]] [--tree DIR]\n"
          "  --dirs     directories in the tree (default 1000000; made once, reused)\n"
          "  --changes  changes measured per spread (default 400000)\n"
          "  --hot      directories that take 90 %% of the changes in the hot spread (default 50000)\n"
          "  --limit    directory cache bounds to measure (default 65536)\n"
          "  --tree     where the tree is (default /var/tmp/directory-cache-bench)\n"
          "Run as root. Remove the tree afterwards with rm -rf.\n");
      return 0;
    }
    if (arg == "--dirs")
      dirs = std::stoul(value());
    else if (arg == "--changes")
      changes = std::stoul(value());
    else if (arg == "--hot")
      hot = std::stoul(value());
    else if (arg == "--tree")
      tree = value();
    else if (arg == "--limit") {
      // A list given replaces the default bound instead of adding to it.
      limits.clear();
      std::string list = value();
      // "1024,65536": the comma at 4 gives 1024 and at = 5; with no further comma the end, 10,
      // stands in, giving 65536 and at = 11, which ends the loop.
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        limits.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "directory_cache_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  // run divides by changes and draws indexes up to ids.size() - 1, so neither may be zero.
  if (dirs == 0 || changes == 0) {
    std::fprintf(stderr, "directory_cache_bench: --dirs and --changes must be positive\n");
    return 2;
  }
  double start = cpuSeconds();
  std::vector<FileId> ids = buildTree(tree, dirs);
  // Progress goes to stderr, which leaves stdout to the table.
  std::fprintf(stderr, "tree of %zu directories ready (%.1f s CPU)\n", ids.size(), cpuSeconds() - start);
  MountTable mounts;
  mounts.choosePoints(parseMountInfo([] {
                        std::string text;
                        FILE* f = std::fopen("/proc/self/mountinfo", "r");
                        // Read in chunks to the end, since files under /proc do not tell their
                        // size beforehand.
                        char chunk[4096];
                        std::size_t got;
                        while (f != nullptr && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
                          text.append(chunk, got);
                        if (f != nullptr) std::fclose(f);
                        return text;
                      }()),
                      [](const std::string& point) -> std::optional<std::string> {
                        struct statfs info;
                        if (statfs(point.c_str(), &info) != 0) return std::nullopt;
                        // The same raw f_fsid bytes that buildTree puts at the head of each id;
                        // the two must keep one form.
                        return std::string(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
                      });
  std::printf("%-8s %-9s %14s %18s %12s %10s\n", "spread", "limit", "CPU/change us", "resolutions/change", "heap MB",
              "cached");
  for (std::size_t limit : limits) {
    for (bool isHot : {false, true}) {
      // Each limit gives two rows, uniform first, and all runs share one mount table.
      Figures f = run(ids, mounts, changes, isHot ? hot : 0, limit);
      std::printf("%-8s %-9zu %14.2f %18.3f %12.1f %10zu\n", isHot ? "hot" : "uniform", limit, f.cpuPerChangeUs,
                  f.resolutionsPerChange, double(f.heapBytes) / 1e6, f.cached);
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return 0;
}
