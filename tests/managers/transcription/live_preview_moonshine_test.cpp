// The live preview with a loaded streaming Moonshine engine (a synthetic model folder): the
// preview streams only through the speech library, so this engine takes the batch road and
// must come out of the preview unharmed.
#include <gmock/gmock.h>

#include "manager_support.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::transcription::testing {
namespace {

TEST(LivePreviewMoonshineTest, AStreamingOnnxEngineFallsBackToBatchAndStaysLoaded) {
  murvelle::testing::AppTempDir temp{"murvelle_live_ms"};
  const auto root = temp.path();
  auto shell = platform::FakeShell::create(root);
  auto models = std::make_shared<FakeModels>();
  auto info = model("ms", catalog::EngineType::MoonshineStreaming, {"en"});
  info.supports_streaming = true;
  models->add(info, std::filesystem::path(MURVELLE_MOONSHINE_FIXTURES) / "ms");
  ASSERT_TRUE(settings::update_settings(*shell, [](settings::AppSettings& s) {
    s.transcription_source = settings::TranscriptionSource::Local;
    s.selected_model = "ms";
    s.model_unload_timeout = settings::ModelUnloadTimeout::Never;
  }));
  {
    auto m = TranscriptionManager::create(shell, models);
    auto loaded = m.load_model("ms");
    ASSERT_TRUE(loaded) << loaded.error();

    m.start_stream();
    auto sink = m.stream_audio_sink();
    const auto samples = tone(16000);
    (*sink)(samples);
    auto preview = m.finish_stream();
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_FALSE(preview->has_value());
    EXPECT_EQ(m.active_stream_worker().load(), 0u);
    EXPECT_EQ(m.engine_holder().load(), 0u);
    EXPECT_FALSE(m.stream_live().load());
    for (const auto& e : shell->emitted()) EXPECT_NE(e.event, kStreamTextEvent);

    // The dictation then transcribes the whole recording with the engine the preview gave back.
    auto text = m.transcribe(tone(32000));
    ASSERT_TRUE(text) << text.error();
    EXPECT_THAT(*text, ::testing::HasSubstr("Hello world"));
  }
}

}  // namespace
}  // namespace murvelle::transcription::testing
