#pragma once
// The engine families the engine benchmarks run, on the scripted model folders that
// "make_cohere_fixtures.py ROOT --bench" writes. ROOT is MURVELLE_ENGINE_BENCH_FIXTURES when
// set, otherwise a temporary folder written once per process. Add a family with one line in
// families().
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "engines/engine.hpp"
#include "engines/onnx/canary/canary.hpp"
#include "engines/onnx/cohere/cohere.hpp"
#include "engines/onnx/gigaam/gigaam.hpp"
#include "engines/onnx/moonshine/moonshine.hpp"
#include "engines/onnx/moonshine_streaming/streaming_moonshine.hpp"
#include "engines/onnx/parakeet/parakeet.hpp"
#include "engines/onnx/sense_voice/sense_voice.hpp"

extern char** environ;

namespace murvelle::bench {

namespace fs = std::filesystem;
using engines::EngineResult;
using engines::TranscriptionResult;

using Transcribe = std::function<EngineResult<TranscriptionResult>(std::span<const float>)>;
using Loader = std::function<EngineResult<Transcribe>(const fs::path&)>;

struct Family {
  std::string name;
  std::string folder;  // under the fixture root
  Loader load;
};

// Loads Model from a folder; `call` runs one transcription on it.
template <class Model, class Call>
Loader loader(Call call) {
  return [call](const fs::path& dir) -> EngineResult<Transcribe> {
    auto model = Model::load(dir);
    if (!model) return engines::fail(model.error());
    auto shared = std::make_shared<Model>(std::move(*model));
    return Transcribe([shared, call](std::span<const float> s) { return call(*shared, s); });
  };
}

inline const std::vector<Family>& families() {
  using namespace engines::onnx;
  static const std::vector<Family> list{
      {"SenseVoice", "family/sv_long",
       loader<SenseVoiceModel>([](auto& m, auto s) { return m.transcribe(s, "auto", true); })},
      {"GigaAM", "family/ga_long",
       loader<GigaAmModel>([](auto& m, auto s) { return m.transcribe(s); })},
      // The same scripts behind an encoder that does real work (see the generator).
      {"SenseVoiceEncoder", "family/sv_heavy",
       loader<SenseVoiceModel>([](auto& m, auto s) { return m.transcribe(s, "auto", true); })},
      {"GigaAMEncoder", "family/ga_heavy",
       loader<GigaAmModel>([](auto& m, auto s) { return m.transcribe(s); })},
      {"Cohere", "coh_root",
       loader<CohereModel>([](auto& m, auto s) { return m.transcribe(s, "en"); })},
      {"Parakeet", "pc/pk_tones",
       loader<ParakeetModel>([](auto& m, auto s) { return m.transcribe(s); })},
      {"Canary", "pc/cn_flash",
       loader<CanaryModel>([](auto& m, auto s) { return m.transcribe(s, "en", "en"); })},
      {"Moonshine", "moon/moonshine",
       loader<MoonshineModel>([](auto& m, auto s) { return m.transcribe(s); })},
      {"MoonshineStreaming", "moon/ms",
       loader<StreamingMoonshineModel>([](auto& m, auto s) { return m.transcribe(s); })},
  };
  return list;
}

namespace detail {

inline bool run_generator(const fs::path& script, const fs::path& out, bool bench_flag = true) {
  std::string python = "/usr/bin/python3", s = script.string(), o = out.string();
  std::string flag = "--bench";
  char* argv[] = {python.data(), s.data(), o.data(), bench_flag ? flag.data() : nullptr, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the generated folder when the process ends.
struct GeneratedFixtures {
  fs::path root;
  bool ok = false;
  GeneratedFixtures() {
    std::string pattern = (fs::temp_directory_path() / "murvelle-engine-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    root = pattern;
    const fs::path scripts = fs::path(MURVELLE_SOURCE_DIR) / "tests/fixtures/engines";
    ok = run_generator(scripts / "make_cohere_fixtures.py", root) &&
         run_generator(scripts / "make_pc_fixtures.py", root / "pc", false) &&
         run_generator(scripts / "make_moonshine_fixtures.py", root / "moon", false);
  }
  ~GeneratedFixtures() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  GeneratedFixtures(const GeneratedFixtures&) = delete;
  GeneratedFixtures& operator=(const GeneratedFixtures&) = delete;
};

}  // namespace detail

// The fixture root, or empty when the generators failed.
inline fs::path fixture_root() {
  if (const char* given = std::getenv("MURVELLE_ENGINE_BENCH_FIXTURES"); given && *given)
    return given;
  static detail::GeneratedFixtures generated;
  return generated.ok ? generated.root : fs::path();
}

// Speech-like test signal; the scripted networks ignore the content.
inline std::vector<float> bench_audio(double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) *
           std::sin(0.0012f * static_cast<float>(i));
  return s;
}

}  // namespace murvelle::bench
