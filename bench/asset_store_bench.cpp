// Cost of answering a page load: every request decompresses its asset afresh.
#include <benchmark/benchmark.h>

#include "app_context/asset_store.hpp"

namespace {

using murvelle::app_context::embedded_assets;

// Finds the asset with the largest enumerated size once, outside the timed loop, then times
// repeated lookups of it; a second benchmark times resolving "/" on the same store.
void BM_LookupLargestAsset(benchmark::State& state) {
  const auto& store = embedded_assets();
  std::string_view largest;
  size_t largest_size = 0;
  for (const auto& [key, bytes] : store.enumerate())
    if (bytes.size() > largest_size) largest = key, largest_size = bytes.size();
  size_t plain = 0;
  for (auto _ : state) {
    auto bytes = store.lookup(largest);
    // Throughput is based on the size the lookup returns, not the enumerated one, and a failed
    // lookup counts as zero bytes.
    plain = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
  state.SetLabel(std::string(largest));
}
BENCHMARK(BM_LookupLargestAsset);

void BM_ResolveMainPage(benchmark::State& state) {
  for (auto _ : state) {
    auto asset = murvelle::app_context::resolve_asset_request(embedded_assets(), "/");
    benchmark::DoNotOptimize(asset);
  }
}
BENCHMARK(BM_ResolveMainPage);

}  // namespace
