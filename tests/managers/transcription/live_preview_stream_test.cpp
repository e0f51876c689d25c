// The live preview of a dictation through the scripted fake speech library.
#include <fstream>
#include <memory>
#include <thread>

#include "lib/log_capture.hpp"
#include "managers/transcription/fake_library.hpp"
#include "manager_support.hpp"

namespace murvelle::transcription::testing {
namespace {

using murvelle::test::FakeEnv;
using settings::AppSettings;

constexpr const char* kLine = "[murvelle_lib::managers::transcription]";

struct TextEvent {
  std::string committed, tentative;
  bool operator==(const TextEvent&) const = default;
};

class LivePreviewTest : public ManagerTest {
 protected:
  void SetUp() override {
    logs_.emplace();  // before any thread of the manager logs
    ManagerTest::SetUp();
    auto opened = TranscribeLibrary::open(MURVELLE_FAKE_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    lib_ = *opened;
    ASSERT_EQ(lib_->api().init_backends_default(), 0);
    trace_ = root_ / "trace";
    env("TRACE", trace_.string());
    env("CAPS", "streaming");
    for (const char* id : {"w", "w2"}) {
      std::ofstream(root_ / (std::string(id) + ".gguf")) << "GGUF";
      models_->add(model(id, catalog::EngineType::TranscribeCpp), root_ / (std::string(id) + ".gguf"));
    }
    backend_ = std::make_shared<ScriptedBackend>(lib_);
    change_settings([](AppSettings& s) { s.selected_model = "w"; });
  }
  void TearDown() override {
    ManagerTest::TearDown();  // joins the worker before the scripted library is unset
    envs_.clear();
    logs_.reset();
  }

  // Scripts the fake library; set before the worker that reads it starts.
  void env(const std::string& name, const std::string& value) {
    envs_.push_back(std::make_unique<FakeEnv>(name, value));
  }

  TranscriptionManager& make_with_limit(std::chrono::milliseconds limit) {
    ManagerOptions options;
    options.finish_stream_limit = limit;
    return make(std::move(options));
  }

  // Sends `blocks` blocks through the recorder's sink.
  static void speak(TranscriptionManager& m, int blocks) {
    auto sink = m.stream_audio_sink();
    const auto samples = tone(1600);
    for (int i = 0; i < blocks; ++i) (*sink)(samples);
  }

  std::vector<TextEvent> text_events() const {
    std::vector<TextEvent> out;
    for (const auto& e : shell_->emitted()) {
      if (e.event != kStreamTextEvent) continue;
      EXPECT_EQ(e.payload.size(), 2u) << e.payload.dump();
      out.push_back({e.payload.at("committed").get<std::string>(), e.payload.at("tentative").get<std::string>()});
    }
    return out;
  }

  static LibraryModel* engine_in_slot(const TranscriptionManager& m) {
    auto slot = m.lock_engine();
    if (!slot.engine) return nullptr;
    auto* library = std::get_if<TranscribeCppEngine>(&slot.engine->model);
    return library ? library->model.get() : nullptr;
  }

  static bool idle(const TranscriptionManager& m) {
    return m.active_stream_worker().load() == 0 && m.engine_holder().load() == 0;
  }

  size_t trace_count(const std::string& prefix) const {
    std::ifstream in(trace_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  LibraryPtr lib_;
  std::filesystem::path trace_;
  std::vector<std::unique_ptr<FakeEnv>> envs_;
  std::optional<murvelle::testing::LogCapture> logs_;
};

TEST_F(LivePreviewTest, StreamsBlocksAsTextEventsAndFinishesWithTheCleanedText) {
  // The recorder's slot lives in the shell; the manager must hand audio over through it.
  auto shared = std::make_shared<StreamSlot>();
  shell_->manage(shared);
  env("TEXT", "um hello world");
  auto& m = make();
  EXPECT_EQ(&m.stream_slot(), shared.get());
  ASSERT_TRUE(m.load_model("w"));
  LibraryModel* engine = engine_in_slot(m);

  m.start_stream();
  speak(m, 4);  // the fake commits one word per block; the fourth changes nothing
  ASSERT_TRUE(eventually([&] { return text_events().size() == 3; }));
  EXPECT_TRUE(m.stream_live().load());
  EXPECT_TRUE(m.is_model_loaded());  // checked out, yet loaded

  auto r = m.finish_stream();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("hello world"));
  // Texts go out exactly as the library gave them; nothing at begin or finish.
  EXPECT_EQ(text_events(), (std::vector<TextEvent>{{"um", "hello"}, {"um hello", "world"}, {"um hello world", ""}}));
  EXPECT_TRUE(idle(m));
  EXPECT_FALSE(m.stream_live().load());
  EXPECT_EQ(engine_in_slot(m), engine);
  EXPECT_EQ(trace_count("stream_begin"), 1u);
  EXPECT_GE(trace_count("stream_reset"), 1u);
  EXPECT_FALSE(m.stream_slot().active());
}

TEST_F(LivePreviewTest, AudioQueuedDuringALoadIsFedOnceTheStreamBegins) {
  env("TEXT", "one two three");
  auto& m = make();
  auto reservation = m.try_reserve_load();  // as the model switch holds it
  ASSERT_TRUE(reservation);
  m.start_stream();
  speak(m, 3);
  EXPECT_EQ(trace_count("stream_begin"), 0u);  // the worker waits for the load
  ASSERT_TRUE(m.load_model("w"));
  reservation.reset();

  auto r = m.finish_stream();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("one two three"));
  EXPECT_EQ(text_events(), (std::vector<TextEvent>{{"one", "two"}, {"one two", "three"}, {"one two three", ""}}));
}

TEST_F(LivePreviewTest, AnyObstacleLeavesThePreviewEmptyAndTheEngineInPlace) {
  struct Case {
    const char* name;
    const char* caps;
    const char* variable;
    const char* value;
    bool load;
    std::string log;  // "" when the case logs nothing of its own
  };
  const Case cases[] = {
      {"cannot stream", "translate", "TEXT", "x", true, ""},
      {"begin fails", "streaming", "BEGIN_STATUS", "5", true,
       "[ERROR] Failed to begin stream: stream_begin: scripted failure (status 5)"},
      {"finalize fails", "streaming", "FINALIZE_STATUS", "5", true,
       "[ERROR] stream finalize failed: stream_finalize: scripted failure (status 5); falling back to batch "
       "transcription"},
      {"nothing loaded", "streaming", "TEXT", "x", false,
       "[INFO] Live preview: model '' was unloaded before streaming could begin; falling back to batch "
       "transcription"},
  };
  auto& m = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv caps("CAPS", c.caps);
    FakeEnv scripted(c.variable, c.value);
    if (c.load) {
      ASSERT_TRUE(m.load_model("w"));
    } else {
      m.unload_model();
    }
    LibraryModel* engine = engine_in_slot(m);
    m.start_stream();
    auto r = m.finish_stream();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(idle(m));
    EXPECT_FALSE(m.stream_live().load());
    EXPECT_EQ(engine_in_slot(m), engine);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_->contains(kLine + c.log)) << ::testing::PrintToString(logs_->lines());
    }
  }
  EXPECT_TRUE(text_events().empty());
}

TEST_F(LivePreviewTest, WithoutAPreviewFinishIsEmptyAndAbortStillClearsTheLiveFlag) {
  auto& m = make();
  auto r = m.finish_stream();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  m.stream_live().store(true);
  m.abort_stream();
  EXPECT_FALSE(m.stream_live().load());
  EXPECT_EQ(m.next_stream_worker_id().load(), 1u);
}

TEST_F(LivePreviewTest, ASecondStartWhileAWorkerLivesIsRefused) {
  env("TEXT", "again");
  auto& m = make();
  ASSERT_TRUE(m.load_model("w"));
  auto reservation = m.try_reserve_load();
  m.start_stream();
  const uint64_t first = m.active_stream_worker().load();
  EXPECT_EQ(first, 1u);
  m.abort_stream();  // the worker still waits for the load
  m.start_stream();
  EXPECT_TRUE(logs_->contains(std::string(kLine) + "[WARN] start_stream called while a stream worker is already active"));
  EXPECT_EQ(m.active_stream_worker().load(), first);
  EXPECT_EQ(m.next_stream_worker_id().load(), 2u);
  EXPECT_FALSE(m.stream_slot().active());  // the refused start installed nothing

  reservation.reset();
  ASSERT_TRUE(eventually([&] { return idle(m); }));
  EXPECT_FALSE(m.stream_live().load());
  m.start_stream();  // the old worker is gone: this one streams
  EXPECT_EQ(m.active_stream_worker().load(), 2u);
  speak(m, 1);
  auto r = m.finish_stream();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("again"));
}

TEST_F(LivePreviewTest, AFinishThatTakesTooLongFailsTheDictation) {
  env("TEXT", "late");
  auto& m = make_with_limit(std::chrono::seconds(1));
  ASSERT_TRUE(m.load_model("w"));
  auto reservation = m.try_reserve_load();  // the worker cannot begin in time
  m.start_stream();
  speak(m, 2);
  m.stream_live().store(true);
  auto r = m.finish_stream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out waiting 1s for live transcription to finalize");
  EXPECT_FALSE(m.stream_live().load());

  // The worker carries on and ends; its answer is discarded and the engine goes back.
  reservation.reset();
  ASSERT_TRUE(eventually([&] { return idle(m); }));
  EXPECT_NE(engine_in_slot(m), nullptr);
  EXPECT_FALSE(m.stream_live().load());
}

TEST_F(LivePreviewTest, TheEngineGoesBackOnlyWhileItsModelIsCurrent) {
  env("TEXT", "kept text");
  auto& m = make();
  struct Case {
    const char* name;
    bool switch_to_w2;  // else unload
  };
  for (const Case c : {Case{"unloaded", false}, Case{"switched", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.load_model("w"));
    m.start_stream();
    speak(m, 1);
    ASSERT_TRUE(eventually([&] { return m.stream_live().load(); }));
    ASSERT_EQ(engine_in_slot(m), nullptr);  // the worker holds it
    LibraryModel* other = nullptr;
    if (c.switch_to_w2) {
      ASSERT_TRUE(m.load_model("w2"));
      other = engine_in_slot(m);
      ASSERT_NE(other, nullptr);
    } else {
      m.unload_model();
      EXPECT_TRUE(m.is_model_loaded());  // the worker still holds an engine
    }
    auto r = m.finish_stream();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::optional<std::string>("kept text"));
    EXPECT_EQ(engine_in_slot(m), other);  // the stale engine was dropped
    EXPECT_EQ(m.is_model_loaded(), c.switch_to_w2);
  }
}

TEST_F(LivePreviewTest, NotALibraryModelFallsBackToBatch) {
  change_settings([](AppSettings& s) { s.selected_model = "ga"; });
  auto& m = make();
  ASSERT_TRUE(m.load_model("ga"));
  m.start_stream();
  speak(m, 2);
  auto r = m.finish_stream();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(logs_->contains(std::string(kLine) +
                            "[INFO] Live preview: model 'ga' is not a transcribe-cpp model; streaming is unavailable, "
                            "using batch transcription"));
  EXPECT_TRUE(idle(m));
  EXPECT_TRUE(m.lock_engine().engine.has_value());
}

// Concurrency: the recorder feeds from its own thread while the dictation finishes, and a
// shutdown ends a worker that is still draining.
TEST_F(LivePreviewTest, RecorderThreadRacingTheFinishIsSafe) {
  env("TEXT", "a b c d e f g h");
  auto& m = make();
  ASSERT_TRUE(m.load_model("w"));
  for (int round = 0; round < 5; ++round) {
    m.start_stream();
    std::thread recorder([&] { speak(m, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    auto r = m.finish_stream();
    recorder.join();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, "a b c d e f g h");
    EXPECT_TRUE(idle(m));
  }
}

TEST_F(LivePreviewTest, ShutdownEndsADrainingWorker) {
  env("BEGIN_STATUS", "5");
  auto& m = make();
  ASSERT_TRUE(m.load_model("w"));
  m.start_stream();
  speak(m, 3);
  // After a failed begin the slot keeps its sender, so only the shutdown ends the drain.
  ASSERT_TRUE(eventually([&] { return trace_count("stream_begin") == 1 && m.lock_engine().engine.has_value(); }));
  EXPECT_TRUE(m.stream_slot().active());
  m.shutdown();
  EXPECT_TRUE(idle(m));
  EXPECT_FALSE(m.stream_slot().active());
  m.start_stream();  // refused after shutdown
  EXPECT_EQ(m.active_stream_worker().load(), 0u);
}

}  // namespace
}  // namespace murvelle::transcription::testing
