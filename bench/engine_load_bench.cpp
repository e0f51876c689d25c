// Model loading (session creation, metadata, vocabularies) per engine family on the scripted
// model folders.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/engine_bench_families.hpp"

namespace {

using namespace murvelle::bench;

// Times loading one family's model from its folder under the fixture root. The root is obtained
// before the loop, so generating fixtures is not timed, while destroying each loaded model is.
void load(benchmark::State& state, const Family& family) {
  const auto root = fixture_root();
  if (root.empty()) return state.SkipWithError("the fixture generators failed");
  const auto folder = root / family.folder;
  for (auto _ : state) {
    auto model = family.load(folder);
    if (!model) return state.SkipWithError(model.error().display().c_str());
    benchmark::DoNotOptimize(model);
  }
}

// Initialising this constant registers the benchmarks before main runs; capturing family by
// reference works because families() returns a static list.
[[maybe_unused]] const bool registered = [] {
  for (const auto& family : families())
    benchmark::RegisterBenchmark(("BM_Load/" + family.name).c_str(),
                                 [&family](benchmark::State& s) { load(s, family); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}();

}  // namespace
