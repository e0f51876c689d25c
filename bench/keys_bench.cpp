// Cost of the key listener's rules per input (the hook runs them inside the input path) and
// of parsing a binding text.
#include <benchmark/benchmark.h>

#include "keys/hotkey.hpp"
#include "keys/listener_core.hpp"

using namespace murvelle::keys;

static void BM_ListenerCorePerInput(benchmark::State& state) {
  auto blocking = std::make_shared<BlockingSet>();
  for (auto t : {"ctrl+space", "ctrl+shift+space", "escape"}) blocking->hotkeys.insert(*parse_hotkey(t));
  auto queue = std::make_shared<EventQueue>();
  HookCore core(blocking, queue);
  Modifiers held = 0;
  auto physical = [&] { return held; };
  for (auto _ : state) {
    // Ctrl down, space down and up, Ctrl up: four inputs.
    held = mods::CTRL_LEFT;
    benchmark::DoNotOptimize(core.key(29, 0, true, physical));
    benchmark::DoNotOptimize(core.key(57, ' ', true, physical));
    benchmark::DoNotOptimize(core.key(57, ' ', false, physical));
    held = 0;
    benchmark::DoNotOptimize(core.key(29, 0, false, physical));
    while (queue->try_pop()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ListenerCorePerInput);

static void BM_ParseHotkey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_hotkey("ctrl+shift+space"));
}
BENCHMARK(BM_ParseHotkey);
