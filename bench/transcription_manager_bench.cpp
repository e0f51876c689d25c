// The transcription manager's own cost over the engine's: the same recording of tones through
// a scripted Parakeet model, once straight into the engine and once through
// TranscriptionManager::transcribe (engine check-out and return, language choice, clean-up).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "engines/onnx/parakeet/parakeet.hpp"
#include "managers/transcription/model_directory.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/fake/fake_shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murvelle;

// Temporary directory filled by a Python script. ok turns true only when the script ran and exited
// with 0, so a benchmark must test it before using model() or wav().
struct Fixtures {
  fs::path root;
  bool ok = false;
  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "murvelle-manager-bench-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so pattern is the created path
    // afterwards. On failure root stays empty and the destructor has nothing to remove.
    if (!::mkdtemp(pattern.data())) return;
    root = pattern;
    std::string python = "/usr/bin/python3";
    std::string script = std::string(MURVELLE_SOURCE_DIR) + "/tests/fixtures/engines/make_pc_fixtures.py";
    std::string out = (root / "pc").string();
    // posix_spawn takes an array of mutable char pointers closed by a null; the three strings are
    // named locals so that these pointers stay valid during the call.
    char* argv[] = {python.data(), script.data(), out.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // The order matters: pid is waited for only after a successful spawn, and the exit code is
    // read only if the process ended normally rather than by a signal.
    ok = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0 &&
         waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The error_code overload reports a failed removal through ec instead of throwing out of a
  // destructor.
  ~Fixtures() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  fs::path model() const { return root / "pc" / "pk_tones"; }
  fs::path wav() const { return root / "pc" / "hello_world_tones.wav"; }
};

// The static is built on the first call, so the script runs once for both benchmarks and the
// directory lasts until the program exits.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Gives an empty vector when the file can't be opened. The buffer is sized by frames, which equals
// the number of samples only for a single channel.
std::vector<float> read_samples(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> s(static_cast<size_t>(info.frames));
  sf_read_float(f, s.data(), info.frames);
  sf_close(f);
  return s;
}

// A directory that describes the one folder under whatever id it is asked for, so the "pk" passed
// to load_model needs no entry anywhere.
class OneModel final : public transcription::ModelDirectory {
 public:
  explicit OneModel(fs::path folder) : folder_(std::move(folder)) {}
  std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const override {
    catalog::ModelInfo m;
    m.id = id;
    m.name = "Parakeet";
    m.filename = folder_.filename();
    m.is_directory = true;
    m.is_downloaded = true;
    m.engine_type = catalog::EngineType::Parakeet;
    m.supported_languages = {"en"};
    return m;
  }
  Result<fs::path> resolve_model_path(const std::string&) override { return folder_; }
  void update_model_capabilities(const std::string&, bool, bool, bool,
                                 std::vector<std::string>) override {}

 private:
  fs::path folder_;
};

// Loading the model and reading the recording happen before the loop, so only the copy and the
// transcription are timed.
void BM_EngineOnly(benchmark::State& state) {
  const auto& fx = fixtures();
  if (!fx.ok) return state.SkipWithError("fixture generator failed");
  auto model = engines::onnx::ParakeetModel::load(fx.model());
  if (!model) return state.SkipWithError(model.error().display().c_str());
  const auto samples = read_samples(fx.wav());
  for (auto _ : state) {
    auto copy = samples;  // the manager's run also takes its own copy
    auto result = model->transcribe(copy);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EngineOnly)->Unit(benchmark::kMillisecond);

void BM_ThroughManager(benchmark::State& state) {
  const auto& fx = fixtures();
  if (!fx.ok) return state.SkipWithError("fixture generator failed");
  // The shell's folder lies inside the fixture root and is removed together with it.
  auto shell = platform::FakeShell::create(fx.root / "shell");
  auto manager = transcription::TranscriptionManager::create(
      shell, std::make_shared<OneModel>(fx.model()));
  if (auto loaded = manager.load_model("pk"); !loaded) return state.SkipWithError(loaded.error().c_str());
  const auto samples = read_samples(fx.wav());
  for (auto _ : state) {
    // The explicit vector makes a fresh copy in each run, matched by the copy in BM_EngineOnly, so
    // the copying cancels out when the two times are compared.
    auto text = manager.transcribe(std::vector<float>(samples));
    benchmark::DoNotOptimize(text);
  }
  // Runs after the loop, so the shutdown is not part of the measured time.
  manager.shutdown();
}
BENCHMARK(BM_ThroughManager)->Unit(benchmark::kMillisecond);

}  // namespace
