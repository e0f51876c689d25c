// load_settings runs on nearly every command; this measures it on a realistic file with a
// warm store (the normal case after start-up), keys in the protected file form.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;
namespace fs = std::filesystem;

// One filled-in settings object is measured in three ways: loaded through the store, decoded from
// a value in memory, and turned into JSON text. The gap between the first two is what the store
// adds to plain decoding. Sample values are built once, before each timed loop, so they cost
// nothing in the results. The default settings must contain at least one prompt, because the added
// prompts copy the text of the first.
settings::AppSettings realistic_settings() {
  auto s = settings::get_default_settings();
  s.selected_model = "parakeet-tdt-0.6b-v3";
  s.custom_words = {"Murvelle", "Kubernetes", "PostgreSQL", "Ljubljana", "GraphQL", "OAuth"};
  s.api_key = "AIzaSyD-example-cloud-key-0123456789abcdef";
  s.post_process_enabled = true;
  s.post_process_api_keys["openai"] = "sk-proj-0123456789abcdefghijklmnopqrstuvwxyz";
  s.post_process_api_keys["groq"] = "gsk_0123456789abcdefghijklmnopqrstuvwxyz";
  s.post_process_models["openai"] = "gpt-4o-mini";
  // Each added provider has its API key stored under the same id: "mine0" appears both in the
  // provider list and as a key in the map.
  for (int i = 0; i < 3; ++i) {
    s.post_process_providers.push_back({"mine" + std::to_string(i), "My server " + std::to_string(i),
                                        "https://llm" + std::to_string(i) + ".example/v1", true, "/models", false});
    s.post_process_api_keys["mine" + std::to_string(i)] = "key-" + std::to_string(i) + "-0123456789abcdef";
    s.post_process_prompts.push_back({"prompt_" + std::to_string(1700000000000 + i), "Prompt " + std::to_string(i),
                                      s.post_process_prompts[0].prompt});
  }
  for (auto provider : {settings::LlmProviderType::Gemini, settings::LlmProviderType::Groq,
                        settings::LlmProviderType::Deepgram, settings::LlmProviderType::Whisper}) {
    auto id = std::string(settings::to_string(provider));
    s.llm_configs.push_back({id + "-config", "Cloud " + id, provider, "https://" + id + ".example/v1",
                             "llm-key-" + id + "-0123456789abcdef", id + "-model", "Transcribe.", "Murvelle", true});
  }
  return s;
}

void BM_LoadSettings(benchmark::State& state) {
  // Removed before the shell and the store exist, so nothing opened in this run finds a session
  // bus address in the environment.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto root = fs::temp_directory_path() / ("settings_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto shell = platform::FakeShell::create(root);
  (void)settings::save_settings(*shell, realistic_settings());
  settings::load_settings(*shell);  // warm: store and vault opened
  for (auto _ : state) benchmark::DoNotOptimize(settings::load_settings(*shell));
  // Read before the folder is deleted. It gives the size of the file behind the measured time, so
  // a change in speed can be told from a change in size.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(root / "data" / "settings_store.json"));
  fs::remove_all(root);
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

// Serialises once outside the loop and decodes that same value every round, with no shell or store
// involved.
void BM_DecodeOnly(benchmark::State& state) {
  auto value = realistic_settings().serialize();
  for (auto _ : state) benchmark::DoNotOptimize(settings::AppSettings::deserialize(value));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

// The object does not pass through the store here: the time is that of producing the text alone.
void BM_ReplyText(benchmark::State& state) {
  auto s = realistic_settings();
  for (auto _ : state) benchmark::DoNotOptimize(s.to_json_text());
}
BENCHMARK(BM_ReplyText)->Unit(benchmark::kMicrosecond);

}  // namespace
