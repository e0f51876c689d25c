// Copying the predecessor's models folder against `cp -r` of the same tree: a few model folders
// of large files, as a user's downloads look. MIGRATION_BENCH_MIB sets the total (default 512).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/desktop/migration.hpp"

namespace {
namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  size_t bytes = 0;
  Tree() {
    char pattern[] = "/tmp/migration-bench-XXXXXX";
    // mkdtemp overwrites the X's in place, hence the writable array.
    root = ::mkdtemp(pattern);
    const char* mib = std::getenv("MIGRATION_BENCH_MIB");
    // Shifting by 20 turns MiB into bytes: 512 gives 536,870,912. Text that is not a number counts
    // as 0.
    const size_t total = (mib ? std::strtoull(mib, nullptr, 10) : 512) << 20;
    std::vector<char> block(1 << 20);
    // Varied bytes rather than zeroes: the product is formed before the shift, and the cast keeps
    // the low 8 bits, so i = 1 gives the byte 0x9E.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    constexpr int kModels = 4;
    for (int m = 0; m < kModels; ++m) {
      const fs::path dir = root / "old" / "models" / ("model-" + std::to_string(m));
      fs::create_directories(dir);
      std::ofstream(dir / "config.json") << "{}";
      std::ofstream out(dir / "weights.onnx", std::ios::binary);
      // At the default total each of the four models gets 128 writes of 1 MiB.
      for (size_t done = 0; done < total / kModels; done += block.size()) out.write(block.data(), block.size());
      bytes += total / kModels;
    }
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_MigrateModels(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    murvelle::migration::migrate_models_from_old_app(t.root / "old" / "models", t.root / "new" / "models");
    state.PauseTiming();
    // The copy is removed off the clock, so that the next one starts without a target.
    fs::remove_all(t.root / "new");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}

void BM_CpRecursive(benchmark::State& state) {
  auto& t = tree();
  const std::string command = "cp -r '" + (t.root / "old" / "models").string() + "' '" + (t.root / "cp").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    // cp -r into an existing directory would nest the tree as cp/models, so the target must be
    // gone before the next run.
    fs::remove_all(t.root / "cp");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}

BENCHMARK(BM_MigrateModels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Wall-clock time, as cp works in a child process whose CPU time is not counted in this one's.
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
