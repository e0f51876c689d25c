// Speech-library models through the manager, against the scripted fake library.
#include <fstream>

#include "lib/log_capture.hpp"
#include "managers/transcription/fake_library.hpp"
#include "manager_support.hpp"

namespace murvelle::transcription::testing {
namespace {

using murvelle::test::FakeEnv;
using settings::AppSettings;

// Puts one speech-library model, `w`, behind the manager and makes it the selected one, so
// load_model and transcribe both reach the fake library. The script is read from the process
// environment, which is why each test sets its variables before the load or run they are meant to
// change.
class LibraryManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto opened = TranscribeLibrary::open(MURVELLE_FAKE_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    lib_ = *opened;
    ASSERT_EQ(lib_->api().init_backends_default(), 0);
    trace_ = root_ / "trace";
    setenv("TRANSCRIBE_FAKE_TRACE", trace_.c_str(), 1);
    std::ofstream(root_ / "w.gguf") << "GGUF";
    models_->add(model("w", catalog::EngineType::TranscribeCpp), root_ / "w.gguf");
    backend_ = std::make_shared<ScriptedBackend>(lib_);
    change_settings([](AppSettings& s) { s.selected_model = "w"; });
  }
  void TearDown() override {
    ManagerTest::TearDown();
    unsetenv("TRANSCRIBE_FAKE_TRACE");
  }
  // The trace line the fake library wrote for the last run.
  std::string last_run() const {
    // Each match overwrites the one before, so the newest run wins even after several
    // transcriptions in one test. The result is empty if nothing has run.
    std::ifstream in(trace_);
    std::string line, run;
    while (std::getline(in, line))
      if (line.rfind("run ", 0) == 0) run = line;
    return run;
  }

  LibraryPtr lib_;
  std::filesystem::path trace_;
};

// The text carries a double space and a misspelling. With whisper the words go in as the prompt,
// so only the spaces are tidied and `murvele` stays; parakeet gets no prompt, so the correction
// afterwards turns it into `Murvelle`.
TEST_F(LibraryManagerTest, WhisperModelsGetTheCustomWordsAsTheirPrompt) {
  FakeEnv text("TEXT", "hello  murvele");
  change_settings([](AppSettings& s) { s.custom_words = {"A", "B", "Murvelle"}; });
  auto& m = make();
  struct Case { const char* arch; std::string prompt; std::string text; };
  // Only a model that saw the words skips the correction.
  const Case cases[] = {{"whisper", "prompt=A, B, Murvelle", "hello murvele"},
                        {"parakeet", "prompt=null", "hello Murvelle"}};
  for (const auto& c : cases) {
    // Set ahead of the load so that this round's model comes up with this architecture.
    FakeEnv arch("ARCH", c.arch);
    ASSERT_TRUE(m.load_model("w"));
    auto r = m.transcribe(tone(1600));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.text) << c.arch;
    EXPECT_NE(last_run().find(c.prompt), std::string::npos) << last_run();
  }
}

TEST_F(LibraryManagerTest, RunLanguageFollowsTheLibraryCapabilities) {
  FakeEnv langs("LANGUAGES", "en,de");
  FakeEnv caps("CAPS", "translate,lang_detect");
  FakeEnv text("TEXT", "guten tag");
  auto& m = make();
  struct Case { std::string selected; bool translate; std::string expected; };
  // With en and de on offer, `de-AT` falls back to its base `de`, and `auto` reaches the library
  // as null. Translation to English is requested for `de` but dropped for `en`, where source and
  // target would be the same.
  const Case cases[] = {{"de", true, "translate=1 fixed=1,0,0,0 language=de target=en b48=0 prompt=null at64=-1"},
                        {"de-AT", false, "translate=0 fixed=1,0,0,0 language=de target=null"},
                        {"auto", false, "translate=0 fixed=1,0,0,0 language=null target=null"},
                        {"en", true, "translate=0 fixed=1,0,0,0 language=en target=null"}};
  for (const auto& c : cases) {
    change_settings([&](AppSettings& s) {
      s.selected_language = c.selected;
      s.translate_to_english = c.translate;
    });
    ASSERT_TRUE(m.load_model("w"));
    auto info = models_->get_model_info("w");
    // The load must leave the library's own report in the model's entry: the two scripted
    // languages and translation support.
    EXPECT_EQ(info->supported_languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_TRUE(info->supports_translation);
    auto r = m.transcribe(tone(1600));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(last_run().find(c.expected), std::string::npos) << c.selected << ": " << last_run();
  }
}

TEST_F(LibraryManagerTest, LibraryFailuresNameTheStepThatFailed) {
  auto& m = make();
  struct Case { const char* variable; const char* value; std::string prefix; };
  const Case cases[] = {
      {"LOAD_STATUS", "5", "Failed to load whisper model w: model_load_file: "},
      {"SESSION_STATUS", "5", "Failed to create session for whisper model w: session_init: "},
      {"VERSION", "0.3.1", "Failed to load whisper model w: loaded transcribe library is 0.3.1, but these bindings "
                           "were generated for 0.2.0 (base versions must match pre-1.0)"},
  };
  for (const auto& c : cases) {
    // Lives for one round, so each load meets a single fault and the load after the loop meets
    // none.
    FakeEnv fault(c.variable, c.value);
    auto r = m.load_model("w");
    ASSERT_FALSE(r) << c.variable;
    // Finding the prefix at position 0 means the message starts with it; whatever follows is left
    // open.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_EQ(events().back(), (ModelStateEvent{"loading_failed", "w", "Model w", r.error()}));
    EXPECT_FALSE(m.is_model_loaded());
  }
  ASSERT_TRUE(m.load_model("w"));
  FakeEnv run_fault("RUN_STATUS", "5");
  auto r = m.transcribe(tone(1600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("transcribe-cpp transcription failed: ", 0), 0u) << r.error();
  // A run that returns an error gives the engine back, unlike a failed load, which leaves nothing
  // loaded.
  EXPECT_TRUE(m.is_model_loaded());
}

TEST_F(LibraryManagerTest, LibraryModelsRefuseWhenNoBackEndCouldBeLoaded) {
  lib_->set_backends_unavailable("the backend probe crashed; module directory not found");
  auto& m = make();
  auto refused = m.load_model("w");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to load whisper model w: speech library back ends are unavailable: the backend "
                             "probe crashed; module directory not found");
  EXPECT_FALSE(m.is_model_loaded());
  std::ifstream in(trace_);
  // The refusal has to come before the library is asked for the model: its trace shows no attempt
  // to load the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("model_load_file"), std::string::npos);
  // The ONNX engines do not need the library's back ends.
  auto onnx = m.load_model("ga");
  ASSERT_TRUE(onnx) << onnx.error();
  EXPECT_TRUE(m.is_model_loaded());
}

// What the user dictated is logged only at trace; debug gets its length.
TEST_F(LibraryManagerTest, DictatedTextStaysOutOfTheLogAboveTrace) {
  FakeEnv text("TEXT", "my private dictation");
  auto& m = make();
  ASSERT_TRUE(m.load_model("w"));
  ::murvelle::testing::LogCapture log;
  auto r = m.transcribe(tone(1600));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, "my private dictation");
  const std::string target = "[murvelle_lib::managers::transcription]";
  // The debug line carries the length alone: `my private dictation` is 2 + 1 + 7 + 1 + 9 = 20
  // characters.
  EXPECT_TRUE(log.contains(target + "[DEBUG] Transcription result: 20 chars"));
  EXPECT_TRUE(log.contains(target + "[TRACE] Transcription result: my private dictation"));
  for (const auto& line : log.lines()) {
    if (line.find("[TRACE]") == std::string::npos) {
      EXPECT_EQ(line.find("private"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace murvelle::transcription::testing
