// How long the largest menu a host takes costs on its way to a file manager's menu:
// the host's reading of it (on the host's own thread), and what a module does with it
// on the file manager's window thread: the keeper's copy of it, the module layer's
// entries and, built once per toolkit, the toolkit's own menu objects (GTK modules:
// Nautilus, Nemo and Caja menu items; Thunar's; Dolphin's Qt actions). What the file
// manager itself does with those objects afterwards (its widgets, drawing) is not
// measured: it cannot be driven without its window.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "LargestMenu.h"
#include "platform/FinderSyncHost/ExtensionHostKeeper.h"

#if defined(MENU_BENCH_GTK) || defined(MENU_BENCH_THUNAR)
#if defined(MENU_BENCH_GTK)
#include "FileManagerApi.h"
// (first: it includes the extension API with the linkage it needs)
#include "MenuItems.h"
namespace toolkit = filemanagers;
#else
#include "ThunarMenuItems.h"
namespace toolkit = thunarmirvane;
#endif
#include "GLibModule.h"
#elif defined(MENU_BENCH_DOLPHIN)
#include <QApplication>
#include <QMenu>

#include "DolphinMenuActions.h"
#endif

namespace {

using platform::Value;

// The largest menu a host takes (argument 0), or one of that many items, which it
// refuses (for comparison: what a module built before the host had its bounds).
const Value& menu(std::int64_t items = 0) {
  static const Value largest = menubench::largestMenu();
  static std::map<std::int64_t, Value> others;
  if (items == 0) return largest;
  auto [it, made] = others.try_emplace(items);
  if (made) it->second = menubench::menuOfItems(static_cast<std::size_t>(items));
  return it->second;
}

[[maybe_unused]] const platform::ExtensionHostKeeper::MenuRequest& request() {
  static const platform::ExtensionHostKeeper::MenuRequest items{
      platform::FIMenuKind::FIMenuKindContextualMenuForItems, "/home/u/Mirvane", {"/home/u/Mirvane/a"}};
  return items;
}

#if !defined(MENU_BENCH_GTK) && !defined(MENU_BENCH_THUNAR) && !defined(MENU_BENCH_DOLPHIN)
// The host's reading on its own thread, and its tree back as a value.
void BM_HostReadsTheMenu(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = platform::NSMenu::fromValue(menu(), menubench::hostBounds());
    benchmark::DoNotOptimize(tree->value());
  }
}
BENCHMARK(BM_HostReadsTheMenu)->Unit(benchmark::kMillisecond);
#endif

#if defined(MENU_BENCH_GTK) || defined(MENU_BENCH_THUNAR)
// The window thread's part: the menu as the keeper hands it (a copy), the module
// layer's entries, the toolkit's items; the items are let go outside the timing.
void BM_WindowThreadBuildsTheMenu(benchmark::State& state) {
  for (auto _ : state) {
    Value copy = menu(state.range(0));
    Value shown;
    auto entries = filemanagers::menuEntries(copy, request().kind, shown);
    GList* items = toolkit::buildMenuItems(entries, request());
    state.PauseTiming();
    g_list_free_full(items, g_object_unref);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowThreadBuildsTheMenu)->Arg(0)->Unit(benchmark::kMillisecond);
// Seconds each (the toolkits append items to a list one by one): once is enough.
BENCHMARK(BM_WindowThreadBuildsTheMenu)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

#if defined(MENU_BENCH_DOLPHIN)
// The GUI thread's part: the menu as the keeper hands it (a copy), the module layer's
// entries, made Qt's actions in a context menu of Dolphin's kind; the actions are let
// go outside the timing.
void BM_WindowThreadBuildsTheMenu(benchmark::State& state) {
  for (auto _ : state) {
    QMenu contextMenu;
    Value copy = menu(state.range(0));
    Value shown;
    auto entries = filemanagers::menuEntries(copy, request().kind, shown);
    auto actions = dolphinmirvane::buildActions(entries, request(), &contextMenu);
    contextMenu.addActions(actions);
    state.PauseTiming();
    contextMenu.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowThreadBuildsTheMenu)->Arg(0)->Unit(benchmark::kMillisecond);
// Seconds each (the toolkits append items to a list one by one): once is enough.
BENCHMARK(BM_WindowThreadBuildsTheMenu)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

#if defined(MENU_BENCH_DOLPHIN)
int main(int argc, char** argv) {
  // Qt's widgets need an application; off-screen, no display is needed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
#else
BENCHMARK_MAIN();
#endif
