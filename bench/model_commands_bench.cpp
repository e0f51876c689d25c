// The model commands' costs: deleting a 2,000-file model folder against `rm -rf`, and the
// time from a cancel to the cancelled download's return on loopback. The rescan is in the
// discovery bench, beside the discovery it is compared with.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "managers/model/download/transfers.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/http_test_server.hpp"

// Two ways of deleting the same folder layout are timed against each other, then the end of a
// cancelled download. The benchmarks share one temporary tree and one ModelManager, built on the
// first call of tree(), so entries registered by one stay there for the next. The deletion loops
// refill their folder with the clock stopped, because each round destroys it. The cancel loop
// measures its own interval and hands it to the library.
extern char** environ;

namespace {

using namespace murvelle;
namespace fs = std::filesystem;
using managers::model::ModelManager;

constexpr int kFolderFiles = 2000;

struct Folder {
  fs::path root;
  std::shared_ptr<platform::FakeShell> shell;
  std::shared_ptr<ModelManager> manager;

  Folder() {
    root = fs::temp_directory_path() / ("model_commands_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(models());
    ::setenv("HF_HOME", (root / "hf").c_str(), 1);
    shell = platform::FakeShell::create(root);
    // The models folder and HF_HOME are in place before the manager is created, so whatever it
    // looks up at creation lies inside this tree and not in the user's own cache.
    manager = *ModelManager::create(shell);
    // BM_CancelToReturn downloads over HTTP from a loopback server, so the manager needs the real
    // transfers here.
    manager->set_transfers(managers::model::download::real_transfers());
  }
  ~Folder() { fs::remove_all(root); }
  fs::path models() const { return root / "data" / "models"; }
};

Folder& tree() {
  static Folder t;
  return t;
}

// Odd numbers go to "sub" and even ones to the folder itself: f3 becomes sub/f3 and f4 stays on
// top, 1,000 files in each. Each stream is a temporary that closes at the end of its statement, so
// all the files are written when this returns.
void fill_folder(const fs::path& folder) {
  fs::create_directories(folder / "sub");
  for (int i = 0; i < kFolderFiles; ++i)
    std::ofstream(folder / (i % 2 ? "sub" : ".") / ("f" + std::to_string(i))) << "weights";
}

void BM_DeleteModelFolder2000Files(benchmark::State& state) {
  auto& t = tree();
  catalog::ModelInfo m;
  m.id = "bench-folder";
  m.name = m.id;
  m.filename = "bench-folder";
  m.is_directory = true;
  m.source = catalog::UrlSource{"http://127.0.0.1:9/x.tgz", std::nullopt};
  // Registered once, while the loop deletes by the same id every round: the benchmark relies on
  // the id still being accepted after a deletion.
  t.manager->insert_or_replace(m);
  for (auto _ : state) {
    state.PauseTiming();
    fill_folder(t.models() / m.filename);
    state.ResumeTiming();
    if (!t.manager->delete_model(m.id)) state.SkipWithError("deletion failed");
  }
}
BENCHMARK(BM_DeleteModelFolder2000Files)->Unit(benchmark::kMillisecond);

void BM_RmRf2000Files(benchmark::State& state) {
  auto& t = tree();
  // This folder lies beside the one the manager deletes, so both methods work on the same file
  // system.
  const fs::path folder = t.models() / "rm-folder";
  for (auto _ : state) {
    state.PauseTiming();
    fill_folder(folder);
    state.ResumeTiming();
    const std::string path = folder.string();
    char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    int status = 0;
    // The timed part includes starting the process and waiting for its end. The order of the tests
    // matters: pid is set only when the spawn succeeds, and waitpid runs only then. A non-zero
    // status covers an error exit as well as death by a signal.
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 || status)
      state.SkipWithError("rm failed");
  }
}
BENCHMARK(BM_RmRf2000Files)->Unit(benchmark::kMillisecond);

// From cancel_download to the return of the download it cancelled, in a stalled transfer.
void BM_CancelToReturn(benchmark::State& state) {
  auto& t = tree();
  murvelle::testing::HttpTestServer server;
  testing::Reply stalled = testing::Reply::with(200, std::string(1 << 20, 'x'));
  // The body is 1,048,576 bytes but the server stalls after 4,096, so the transfer is still
  // unfinished when the cancel comes.
  stalled.stall_after = 4096;
  server.reply("/m.bin", stalled);
  catalog::ModelInfo m;
  m.id = "bench-net";
  m.name = m.id;
  m.filename = "bench-net.bin";
  m.source = catalog::UrlSource{server.url("/m.bin"), std::nullopt};
  t.manager->insert_or_replace(m);
  const fs::path partial = t.models() / "bench-net.bin.partial";
  for (auto _ : state) {
    std::error_code ec;
    // A partial file left by the round before would already satisfy the size test below, and the
    // clock would start before the new transfer had begun.
    fs::remove(partial, ec);
    // The download blocks, so it gets its own thread. The wait after it tests ec as well as the
    // size: for a file that does not exist yet, file_size returns the largest possible value,
    // which alone would look like enough bytes.
    auto run = std::async(std::launch::async, [&] { return t.manager->download_model(m.id); });
    while (fs::file_size(partial, ec) < 4096 || ec) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    t.manager->cancel_download(m.id);
    // A cancelled download has to come back as a success here; an error result marks the benchmark
    // as failed.
    if (!run.get()) state.SkipWithError("download failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_CancelToReturn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
