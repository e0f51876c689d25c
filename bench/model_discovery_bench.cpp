// Start-up discovery and listing with 200 model files on disk: 100 custom GGUF files in
// the models folder and 100 repositories in the hub cache (linked blobs, as the hub client
// writes them). Discovery runs once per start, listing on every model command, the rescan
// (both passes, merge, refresh, selection, event) on the web UI's request.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "catalog/catalog.hpp"
#include "catalog/gguf_writer.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/fake/fake_shell.hpp"

namespace {

using namespace murvelle;
namespace fs = std::filesystem;
using managers::model::ModelManager;
using managers::model::Registry;

// A tree of small model files is written once and then read by every benchmark, from the bare
// discovery passes up to the creation of a whole manager. The passes are called directly on a copy
// of a seeded registry, and the result is checked by its size. The other benchmarks go through a
// ModelManager on the tree's shell. All of them must call tree() first, since its constructor also
// sets HF_HOME, through which the hub cache is found.
constexpr int kFiles = 100;

// Writes one small file with its own display name, such as "Custom 7" or "Hub 7", so that the
// files differ in their metadata and not just in their paths.
void write_gguf(const fs::path& path, const std::string& name, const std::string& arch) {
  murvelle::test::GgufWriter gguf;
  gguf.string("general.architecture", arch).string("general.name", name);
  gguf.strings("general.languages", {"en", "de", "zh-Hans"});
  gguf.padding(4096);  // stands in for the tensor data that follows
  gguf.write(path);
}

struct Tree {
  fs::path root;
  std::shared_ptr<platform::FakeShell> shell;

  Tree() {
    root = fs::temp_directory_path() / ("model_discovery_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path models = root / "data" / "models";
    // This has to be the "hub" folder under the HF_HOME value set below: discover_hf_cache_models
    // is given no path, only the registry.
    const fs::path hub = root / "hf" / "hub";
    fs::create_directories(models);
    for (int i = 0; i < kFiles; ++i)
      write_gguf(models / ("custom-model_" + std::to_string(i) + ".gguf"), "Custom " + std::to_string(i), "whisper");
    for (int i = 0; i < kFiles; ++i) {
      const fs::path repo = hub / ("models--org--repo-" + std::to_string(i));
      // The same string is the content of refs/main and the name of the snapshot folder, which
      // ties the two together. For i = 7, refs/main holds "c0ffee7" and the model is at
      // snapshots/c0ffee7/model.gguf.
      const std::string commit = "c0ffee" + std::to_string(i);
      fs::create_directories(repo / "refs");
      fs::create_directories(repo / "blobs");
      fs::create_directories(repo / "snapshots" / commit);
      std::ofstream(repo / "refs" / "main") << commit;
      write_gguf(repo / "blobs" / "blob", "Hub " + std::to_string(i), "parakeet");
      // A relative link target is resolved from the link's own folder, so two steps up from
      // snapshots/c0ffee7 lead to the repository and then to blobs/blob.
      fs::create_symlink("../../blobs/blob", repo / "snapshots" / commit / "model.gguf");
    }
    ::setenv("HF_HOME", (root / "hf").c_str(), 1);
    shell = platform::FakeShell::create(root);
  }
  ~Tree() { fs::remove_all(root); }
};

// Built on first use and kept until the program ends, so the cost of writing the files falls
// outside the timed loops, whichever benchmark runs first.
Tree& tree() {
  static Tree t;
  return t;
}

// Gives the registry its entries from before any disk scan. The built-in models go in first and
// try_emplace leaves an existing key alone, so a built-in model wins over a catalog entry with the
// same id.
Registry seeded() {
  Registry registry;
  for (auto& m : catalog::builtin_models()) registry.emplace(m.id, m);
  for (const auto& e : catalog::CATALOG_ENTRIES())
    registry.try_emplace(e.id, catalog::catalog_entry_to_model_info(e, e.default_file(), 0, false, false));
  return registry;
}

void BM_DiscoverBothPasses(benchmark::State& state) {
  auto& t = tree();
  const Registry base = seeded();
  for (auto _ : state) {
    // Each round needs a registry without the discovered models, or the second round would find
    // them already there. The copy is made inside the timed part and counts towards the result.
    Registry registry = base;
    (void)ModelManager::discover_local_models(t.root / "data" / "models", registry);
    ModelManager::discover_hf_cache_models(registry);
    benchmark::DoNotOptimize(registry.size());
    // Both passes must add all their files under distinct ids: with 50 seeded entries the size has
    // to be 250. A file that was skipped, or two that share an id, makes the run fail.
    if (registry.size() != base.size() + 2 * kFiles) state.SkipWithError("models missing");
  }
}
BENCHMARK(BM_DiscoverBothPasses)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
  auto manager = *ModelManager::create(tree().shell);
  for (auto _ : state) benchmark::DoNotOptimize(manager->get_available_models());
  // Taken after the loop, so this extra listing is not timed. The counter tells how many models
  // the measured time covers.
  state.counters["models"] = static_cast<double>(manager->get_available_models().size());
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMicrosecond);

void BM_DownloadStatus(benchmark::State& state) {
  auto manager = *ModelManager::create(tree().shell);
  for (auto _ : state) manager->update_download_status();
}
BENCHMARK(BM_DownloadStatus)->Unit(benchmark::kMillisecond);

// Nothing here changes the files between rounds, so this is the cost of a rescan that meets the
// same tree again.
void BM_Rescan(benchmark::State& state) {
  auto manager = *ModelManager::create(tree().shell);
  for (auto _ : state) managers::model::rescan_models_task(*manager);
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond);

// The whole start-up sequence: registry, both discoveries, refresh and selection.
void BM_CreateManager(benchmark::State& state) {
  auto& t = tree();
  // The created manager is a temporary that dies at the end of the statement, so its destruction
  // is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(ModelManager::create(t.shell));
}
BENCHMARK(BM_CreateManager)->Unit(benchmark::kMillisecond);

}  // namespace
