// Re-transcription of a stored recording through the dispatcher and the real transcription
// manager, with a scripted Parakeet model that hears the tone recording as "hello. world!".
#include <gtest/gtest.h>

#include <map>

#include "audio_toolkit/audio/wav.hpp"
#include "commands/history/history_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "managers/history/history_fixture.hpp"
#include "managers/transcription/model_directory.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "support/http_test_server.hpp"

namespace murvelle::commands {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// The folder comes from a macro that the build has to define. It holds both the model folder and
// the tone recording.
const fs::path kFixtures = MURVELLE_ENGINE_FIXTURES;
constexpr const char* kModel = "parakeet-tdt-0.6b-v2";

// The one downloaded model, in the engines' fixture folder.
class OneModel final : public transcription::ModelDirectory {
 public:
  // The entry is marked as downloaded and as a directory, so the transcription manager can take it
  // as ready to load without any download.
  OneModel() {
    info_.id = kModel;
    info_.name = "Parakeet";
    info_.filename = "pk_tones";
    info_.is_directory = true;
    info_.is_downloaded = true;
    info_.engine_type = catalog::EngineType::Parakeet;
  }
  std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const override {
    if (id != kModel) return std::nullopt;
    return info_;
  }
  // Repeats the id check of get_model_info(), so any id but kModel fails here too, with an error
  // in place of an empty optional.
  Result<fs::path> resolve_model_path(const std::string& id) override {
    if (id != kModel) return fail("Complete model directory not found: " + id);
    return kFixtures / "pk_tones";
  }
  // Capabilities reported after a load are dropped, so the entry stays as the constructor made it.
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}

 private:
  catalog::ModelInfo info_;
};

// Sends the retry command through the shell and the dispatcher to the history commands, which use
// the history manager and the transcription manager that the shell holds. The engine code is the
// real one; just the model files are scripted.
class RetryThroughEngine : public history::testing::HistoryFixture {
 protected:
  void SetUp() override {
    // The settings are written before the managers are made. Local source and the selected model
    // lead the retry to the fixture model, the unload timeout of Never keeps it loaded between two
    // retries, and the retention of Never keeps the entry in place.
    ASSERT_TRUE(settings::update_settings(*shell, [](settings::AppSettings& s) {
      s.transcription_source = settings::TranscriptionSource::Local;
      s.selected_model = kModel;
      s.model_unload_timeout = settings::ModelUnloadTimeout::Never;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    }));
    ASSERT_TRUE(register_history_commands(dispatcher));
    shell->manage(made = make().value());
    shell->manage(std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(shell, std::make_shared<OneModel>())));
    shell->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      auto not_found = reply;
      if (!dispatcher.dispatch(request, std::move(reply))) not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(shell->create_window(main));
  }
  void TearDown() override { dispatcher.shutdown(); }

  std::string retry(int64_t id) {
    auto r = shell->invoke("main", "retry_history_entry_transcription", Json{{"id", id}});
    return r ? r->dump() : "error: " + r.error();
  }

  ipc::Dispatcher dispatcher{shell};
};

TEST_F(RetryThroughEngine, AToneRecordingBecomesItsWords) {
  auto saved = made->save_transcription("tones.wav", "", false, std::nullopt, std::nullopt).value();
  // The entry is stored first and its recording is put under the same name afterwards. The retry
  // finds the audio through the entry's file name.
  fs::copy_file(kFixtures / "hello_world_tones.wav", recordings() / "tones.wav");
  // Sets the flag to a value that a rebuilt entry would lose, so the comparison below can show
  // that it was kept.
  ASSERT_TRUE(made->toggle_saved_status(saved.id));
  auto before = made->get_entry_by_id(saved.id).value().value();

  EXPECT_EQ(retry(saved.id), "null");

  auto after = made->get_entry_by_id(saved.id).value().value();
  EXPECT_EQ(after.transcription_text, "hello. world!");
  // Replaces one field in the earlier JSON and compares the whole entry, so any other changed
  // field fails the test.
  EXPECT_EQ(history::to_json_text(after), [&] {
    auto j = Json::parse(history::to_json_text(before));
    j["transcription_text"] = "hello. world!";
    return j.dump();
  }());
  EXPECT_TRUE(after.saved);
  EXPECT_EQ(events().back(), R"({"action":"updated","entry":)" + history::to_json_text(after) + "}");

  // Silence reaches the engine too and stores nothing.
  const size_t sent = events().size();
  // Writes 16000 zero samples over the recording. The empty result has to be an error that leaves
  // the words of the first retry in place, and not a blank text stored over them.
  ASSERT_TRUE(audio_toolkit::write_wav_file((recordings() / "tones.wav").string(), std::vector<float>(16000, 0.0f)));
  EXPECT_EQ(retry(saved.id), "error: Recording contains no speech");
  EXPECT_EQ(history::to_json_text(made->get_entry_by_id(saved.id).value().value()), history::to_json_text(after));
  EXPECT_EQ(events().size(), sent);
}

// An entry dictated with post-processing is rewritten again by the user's provider.
TEST_F(RetryThroughEngine, AnEntryWithPostProcessingIsRewrittenAgain) {
  murvelle::testing::HttpTestServer provider;
  provider.reply("/v1/chat/completions",
                 murvelle::testing::Reply::with(200, R"({"choices":[{"message":{"content":"Hello, world!"}}]})"));
  // The parts are joined by id: the selected provider "custom" has to match the provider's own id
  // and the key of its model, and the selected prompt "p1" the id in the prompt list. The base
  // address ends in /v1, to which the request adds the path scripted above.
  ASSERT_TRUE(settings::update_settings(*shell, [&](settings::AppSettings& s) {
    settings::PostProcessProvider p;
    p.id = p.label = "custom";
    p.base_url = provider.url("/v1");
    s.post_process_providers = {p};
    s.post_process_provider_id = "custom";
    s.post_process_models = {{"custom", "local-model"}};
    s.post_process_prompts = {settings::LLMPrompt{"p1", "Clean", "Clean: ${output}"}};
    s.post_process_selected_prompt_id = "p1";
  }));
  // The third argument marks the entry as dictated with post-processing. The test above passes
  // false there, and its entry keeps its post-processing fields unchanged.
  auto saved = made->save_transcription("tones.wav", "", true, std::nullopt, std::nullopt).value();
  fs::copy_file(kFixtures / "hello_world_tones.wav", recordings() / "tones.wav");

  EXPECT_EQ(retry(saved.id), "null");

  auto after = made->get_entry_by_id(saved.id).value().value();
  EXPECT_EQ(after.transcription_text, "hello. world!");
  EXPECT_EQ(after.post_processed_text, "Hello, world!");
  // The entry keeps the template with its placeholder, while the request sent to the provider
  // carries the recognised words, as the last check shows.
  EXPECT_EQ(after.post_process_prompt, "Clean: ${output}");
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_NE(provider.requests()[0].body.find("hello. world!"), std::string::npos);
}

}  // namespace
}  // namespace murvelle::commands
