// The transcription task over the real microphone manager (scripted devices), the real
// transcription manager with a scripted provider request, the real history database, the
// real post-processing against a loopback provider and the paste by an external program.
// The coordinator is registered with its channel closed, so each ProcessingFinished the task
// sends shows as one "channel closed" warning.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/feedback.hpp"
#include "actions/transcription_task.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "clipboard/indicators.hpp"
#include "clipboard/paste.hpp"
#include "input_state/input_state.hpp"
#include "lib/log_capture.hpp"
#include "live_transcription/streaming_session.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"
#include "support/http_test_server.hpp"
#include "support/ws_test_server.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::actions {
namespace {

using namespace std::chrono_literals;
using murvelle::testing::HttpTestServer;
using murvelle::testing::Reply;
namespace fs = std::filesystem;

constexpr const char* kClosed = "[murvelle_lib::transcription_coordinator][WARN] Transcription coordinator channel closed";
// A preview that does not answer costs a test this long, not the default.
constexpr auto kPreviewLimit = 200ms;

class NoModels final : public transcription::ModelDirectory {
 public:
  std::optional<catalog::ModelInfo> get_model_info(const std::string&) const override { return std::nullopt; }
  Result<fs::path> resolve_model_path(const std::string& id) override { return fail("No model " + id); }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

class TranscriptionTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    app_ = platform::FakeShell::create(root_);
    devices_ = std::make_shared<platform::FakeAudioDevices>();
    platform::FakeDeviceSpec mic;
    mic.id = "desk";
    mic.name = "Desk Mic";
    devices_->add_device(mic);
    devices_->set_default(platform::AudioDirection::Input, "desk");
    // A live microphone keeps delivering, which ends a stop promptly; this one is slow
    // enough that a short recording stays under a second however long the test takes.
    devices_->set_idle_buffer("desk", std::vector<std::byte>(32), 20ms);
    app_->manage<platform::AudioDevices>(devices_);
    app_->manage(std::make_shared<managers::audio::ResourceFolder>(
        managers::audio::ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
    app_->manage(std::make_shared<platform::TaskRuntime>());

    script_ = root_ / "paste.sh";
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s' \"$1\" >> '" << (root_ / "pasted").string() << "'\n";
    ::chmod(script_.c_str(), 0755);
    change([&](settings::AppSettings& s) {
      s.transcription_source = settings::TranscriptionSource::Api;
      settings::LlmConfig cloud;
      cloud.id = "c1";
      cloud.name = "Cloud";
      cloud.provider_type = settings::LlmProviderType::Groq;
      cloud.api_key = "k";
      s.llm_configs = {cloud};
      s.paste_method = settings::PasteMethod::ExternalScript;
      s.external_script_path = script_.string();
      settings::PostProcessProvider p;
      p.id = "custom";
      p.label = "Custom";
      p.base_url = llm_.url("/v1");
      s.post_process_providers = {p};
      s.post_process_provider_id = "custom";
      s.post_process_models = {{"custom", "m"}};
      s.post_process_prompts = {settings::LLMPrompt{"p1", "Clean", "Fix: ${output}"}};
      s.post_process_selected_prompt_id = "p1";
    });

    auto audio = managers::audio::AudioRecordingManager::create(app_, nullptr);
    ASSERT_TRUE(audio) << audio.error();
    audio_ = *audio;
    app_->manage(audio_);
    auto history = history::HistoryManager::create(app_);
    ASSERT_TRUE(history) << history.error();
    history_ = *history;
    app_->manage(history_);
    transcription::ManagerOptions options;
    options.finish_stream_limit = kPreviewLimit;
    options.cloud_transcribe = [this](auto, auto&, auto&, auto&, auto&, auto&, auto&,
                                      const std::vector<float>& samples) -> Result<std::string> {
      heard_ = samples.size();
      return provider_ ? provider_() : Result<std::string>(std::string("hello world"));
    };
    transcription_ = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(app_, std::make_shared<NoModels>(), options));
    app_->manage(transcription_);
    transcription_coordinator::TranscriptionCoordinator::Options co;
    co.lookup = [](const std::string&) { return std::shared_ptr<ShortcutAction>(); };
    auto coordinator = transcription_coordinator::TranscriptionCoordinator::start(app_, co);
    coordinator->shutdown();
    app_->manage(coordinator);
  }

  void TearDown() override {
    if (app_) app_->try_state<platform::TaskRuntime>()->shutdown();
    transcription_->shutdown();
  }

  void change(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(settings::update_settings(*app_, f)); }

  // A recording for "transcribe" that starts with `count` samples.
  void record(size_t count) {
    auto started = audio_->try_start_recording("transcribe", audio_toolkit::VadMode::Off);
    ASSERT_TRUE(started) << started.error();
    if (count > 0) {
      devices_->push_samples("desk", std::vector<int16_t>(count, 8000));
      ASSERT_EQ(started->ready.recv_for(10s).status, audio_toolkit::RecvStatus::Value);
      ASSERT_TRUE(devices_->wait_delivered("desk", 1, 10s));
    }
  }

  TranscriptionInputs inputs(bool post_process = false) {
    TranscriptionInputs in;
    in.app = app_;
    in.binding_id = "transcribe";
    in.audio = audio_;
    in.transcription = transcription_;
    in.history = history_;
    in.stop_value = audio_->cancel_generation();
    in.post_process = post_process;
    return in;
  }

  // The task on this thread, then the main thread's queue (which hands the paste to its worker).
  void run(TranscriptionInputs in) {
    run_transcription_task(std::move(in), CompletionGuard(app_));
    run_main();
  }
  void run_main() {
    app_->run_pending();
    clipboard::wait_pastes_idle(*app_);
  }

  std::vector<history::HistoryEntry> rows() {
    auto page = history_->get_history_entries(std::nullopt, std::nullopt);
    EXPECT_TRUE(page) << page.error();
    return page ? page->entries : std::vector<history::HistoryEntry>{};
  }
  std::optional<std::string> pasted() {
    std::ifstream in(root_ / "pasted");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<fs::path> recordings() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(history_->recordings_dir())) out.push_back(e.path().filename());
    return out;
  }
  size_t finished() {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l == kClosed;
    return n;
  }
  std::vector<platform::EmittedEvent> events(const std::string& name) {
    std::vector<platform::EmittedEvent> out;
    for (auto& e : app_->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }
  clipboard::TrayState tray() {
    auto ind = clipboard::indicators(*app_);
    std::lock_guard lock(ind->mutex);
    return ind->tray;
  }

  murvelle::testing::LogCapture log_;
  murvelle::testing::AppTempDir temp_{"murvelle_task"};
  HttpTestServer llm_;
  fs::path root_, script_;
  std::shared_ptr<platform::FakeShell> app_;
  std::shared_ptr<platform::FakeAudioDevices> devices_;
  std::shared_ptr<managers::audio::AudioRecordingManager> audio_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  std::function<Result<std::string>()> provider_;
  std::atomic<size_t> heard_{0};
};

TEST_F(TranscriptionTaskTest, AShortDictationIsKeptStoredAndPasted) {
  record(8000);
  run(inputs());
  EXPECT_EQ(heard_, 20000u);  // padded to 1.25 s before anything sees it

  auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].string();
  EXPECT_TRUE(name.rfind("murvelle-", 0) == 0 && name.size() == std::string("murvelle-1700000000.wav").size()) << name;
  const auto path = history_->recordings_dir() / name;
  EXPECT_TRUE(audio_toolkit::verify_wav_file(path.string(), 20000)) << "the header declares 20,000 samples";
  EXPECT_EQ(audio_toolkit::read_wav_samples(path)->size(), 20000u);

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].file_name, name);
  EXPECT_EQ(r[0].transcription_text, "hello world");
  EXPECT_EQ(r[0].source, "microphone");
  EXPECT_FALSE(r[0].post_process_requested);
  EXPECT_EQ(pasted(), "hello world");
  EXPECT_EQ(finished(), 1u);
  EXPECT_EQ(tray(), clipboard::TrayState::Idle);
  EXPECT_TRUE(events("transcription-error").empty());
  // The dictated text reaches the log at trace only.
  for (const auto& l : log_.lines()) {
    if (l.find("hello world") != std::string::npos) {
      EXPECT_NE(l.find("[TRACE]"), std::string::npos) << l;
    }
  }
}

// The paste waits in the shell's own queue; a loop that ends before running it must not leave
// the shell (and every manager in its state) alive for good.
TEST_F(TranscriptionTaskTest, APasteLeftInTheQueueLetsTheShellGo) {
  record(8000);
  run_transcription_task(inputs(), CompletionGuard(app_));
  ASSERT_EQ(rows().size(), 1u);
  ASSERT_EQ(app_->pending_tasks(), 1u);
  app_->try_state<platform::TaskRuntime>()->shutdown();
  std::weak_ptr<platform::Shell> shell = app_;
  app_.reset();
  EXPECT_TRUE(shell.expired());
  EXPECT_FALSE(pasted());
}

// Speech that leaves no text ends with the overlay saying so, not in silence; nothing is pasted.
TEST_F(TranscriptionTaskTest, ADictationThatHeardNothingSaysSo) {
  platform::WindowOptions overlay;
  overlay.label = clipboard::kOverlayLabel;
  ASSERT_TRUE(app_->create_window(overlay));
  provider_ = [] { return Result<std::string>(std::string()); };
  record(8000);
  run(inputs());
  EXPECT_EQ(pasted(), std::nullopt);
  EXPECT_EQ(tray(), clipboard::TrayState::Idle);
  EXPECT_TRUE(events("transcription-error").empty());
  const auto shown = events("show-overlay");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().payload, platform::Json(kOverlayNothingHeard));
  EXPECT_EQ(shown.back().target, std::optional<std::string>(clipboard::kOverlayLabel));
}

TEST_F(TranscriptionTaskTest, AFailedTranscriptionIsAnnouncedAndListedWithoutText) {
  provider_ = [] { return Result<std::string>(fail("provider down")); };  // and no local model
  record(8000);
  run(inputs(true));
  auto errors = events("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0].payload.is_string());
  EXPECT_NE(errors[0].payload.get<std::string>().find("Failed to load model for fallback"), std::string::npos);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].transcription_text, "");
  EXPECT_TRUE(r[0].post_process_requested);
  EXPECT_EQ(r[0].post_processed_text, std::nullopt);
  EXPECT_EQ(recordings().size(), 1u);
  EXPECT_EQ(pasted(), std::nullopt);
  EXPECT_EQ(llm_.requests().size(), 0u);
  EXPECT_EQ(finished(), 1u);
}

// A cancel delivers nothing. One while still recording keeps nothing either; once the samples
// were kept the recording stays listed, so that cancelling a slow step never costs the audio:
// with the raw text when the transcription had finished, empty (for a retry) when it had not.
TEST_F(TranscriptionTaskTest, ACancelDeliversNothingAndKeepsARecordingAlreadyKept) {
  struct Case {
    const char* name;
    std::set<std::string> lines;  // one of these is logged
    std::optional<std::string> kept;  // the row's text; none: no recording, no row
  };
  const Case cases[] = {
      {"while recording", {"No samples retrieved from recording stop"}, std::nullopt},
      {"during the extra buffer", {"Recording stop cancelled during extra buffer"}, std::nullopt},
      {"during the transcription", {"Transcription operation cancelled before output handling"}, ""},
      {"during a failed transcription",
       {"Transcription operation cancelled before output handling",
        "Transcription operation cancelled after transcription error"},
       ""},
      {"while the provider rewrites", {"Transcription operation cancelled during output handling"}, "hello world"},
      {"as the rewrite arrives",
       {"Transcription operation cancelled during output handling", "Transcription operation cancelled before paste"},
       "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const size_t before = finished();
    const size_t requests = llm_.requests().size();
    for (const auto& row : rows()) ASSERT_TRUE(history_->delete_entry_with_file({{row.id, row.file_name}}));
    provider_ = nullptr;
    bool post_process = false;
    change([&](settings::AppSettings& s) { s.extra_recording_buffer_ms = name == "during the extra buffer" ? 5000 : 0; });
    auto cancel = [this] { audio_->cancel_recording(); };
    std::jthread canceller;
    if (name == "during the extra buffer") {
      canceller = std::jthread([&](std::stop_token stop) {
        while (!stop.stop_requested() && audio_->state().kind != managers::audio::RecordingState::Kind::Stopping)
          std::this_thread::sleep_for(1ms);
        cancel();
      });
    } else if (name == "during the transcription") {
      provider_ = [&] { cancel(); return Result<std::string>(std::string("spoken")); };
    } else if (name == "during a failed transcription") {
      provider_ = [&] { cancel(); return Result<std::string>(fail("provider down")); };
    } else if (name == "while the provider rewrites") {
      post_process = true;
      llm_.handle("/v1/chat/completions", [&](const auto&) { cancel(); return Reply::hanging(); });
    } else if (name == "as the rewrite arrives") {
      post_process = true;
      llm_.handle("/v1/chat/completions", [&](const auto&) {
        cancel();
        return Reply::with(200, R"({"choices":[{"message":{"content":"rewritten"}}]})");
      });
    }
    record(8000);
    auto in = inputs(post_process);
    if (name == "while recording") cancel();
    run(std::move(in));
    canceller = {};

    bool logged = false;
    for (const auto& l : log_.lines())
      for (const auto& want : c.lines) logged |= l == "[murvelle_lib::actions][DEBUG] " + want ||
                                                 l == "[murvelle_lib::managers::audio][DEBUG] " + want;
    EXPECT_TRUE(logged);
    auto r = rows();
    auto files = recordings();
    if (c.kept) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].transcription_text, *c.kept);
      EXPECT_EQ(r[0].post_process_requested, post_process);
      EXPECT_EQ(r[0].post_processed_text, std::nullopt);
      EXPECT_EQ(r[0].post_process_prompt, std::nullopt);
      EXPECT_FALSE(r[0].saved);
      EXPECT_EQ(r[0].source, "microphone");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0], r[0].file_name);
      EXPECT_TRUE(audio_toolkit::verify_wav_file((history_->recordings_dir() / r[0].file_name).string(), 20000));
    } else {
      EXPECT_TRUE(r.empty());
      EXPECT_TRUE(files.empty()) << "a recording cancelled before its stop writes no file";
    }
    EXPECT_EQ(pasted(), std::nullopt);
    EXPECT_TRUE(events("transcription-error").empty());
    EXPECT_EQ(finished(), before + 1);
    EXPECT_EQ(tray(), clipboard::TrayState::Idle);
    EXPECT_EQ(llm_.requests().size(), requests + (post_process ? 1 : 0));
  }
}

// Lets a test's own writes fail past a size, as on a full disk, for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(TranscriptionTaskTest, ARecordingThatCannotBeWrittenLeavesTheRowWithoutAudioAndIsToldOnce) {
  struct Case {
    const char* name;
    std::function<void()> break_disk;
    std::function<void()> mend_disk;
  };
  std::unique_ptr<FileSizeLimit> full;
  const Case cases[] = {
      {"the recordings folder is a file",
       [&] {
         fs::remove_all(history_->recordings_dir());
         std::ofstream(history_->recordings_dir()) << "not a folder";
       },
       [&] {
         fs::remove(history_->recordings_dir());
         fs::create_directory(history_->recordings_dir());
       }},
      // The database's few pages fit; a recording of 96 KB does not.
      {"the disk is full", [&] { full = std::make_unique<FileSizeLimit>(64 * 1024); }, [&] { full.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows_before = rows().size();
    const size_t told_before = events("recording-save-error").size();
    const size_t files_before = recordings().size();
    const std::string pasted_before = pasted().value_or("");
    c.break_disk();
    for (int dictation = 0; dictation < 2; ++dictation) {
      record(48000);
      run(inputs());
    }
    c.mend_disk();
    EXPECT_EQ(pasted(), pasted_before + "hello worldhello world") << "both dictations are pasted";
    auto r = rows();
    ASSERT_EQ(r.size(), rows_before + 2);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r[i].transcription_text, "hello world");
      EXPECT_EQ(r[i].file_name, "") << "no recording for this row";
    }
    EXPECT_EQ(recordings().size(), files_before) << "nothing half-written is left";
    auto told = events("recording-save-error");
    ASSERT_EQ(told.size(), told_before + 1) << "told once, not at every dictation";
    EXPECT_TRUE(told.back().payload.is_string() && !told.back().payload.get<std::string>().empty());
    EXPECT_TRUE(events("transcription-error").empty());

    // Once recordings can be written again, a later failure is told anew.
    record(8000);
    run(inputs());
    // The history keeps its newest rows only: the newest is this dictation's, with its recording.
    ASSERT_FALSE(rows().empty());
    EXPECT_EQ(rows()[0].transcription_text, "hello world");
    EXPECT_NE(rows()[0].file_name, "");
  }
}

// A database that refuses rows, as on a full disk or a read-only file (root ignores file modes,
// so a trigger refuses): each dictation is pasted, listed for the session and said to be
// unsaved, and the recording's notice, which says that dictations stay in History, is not sent.
TEST_F(TranscriptionTaskTest, ADictationWhoseRowCannotBeWrittenIsListedAndToldTruly) {
  change([](settings::AppSettings& s) { s.recording_retention_period = settings::RecordingRetentionPeriod::Never; });
  const auto sql = [&](const std::string& text) {
    auto run = history_->open_connection().value().execute_batch(text);
    ASSERT_TRUE(run) << run.error();
  };
  for (const bool recording_lost : {false, true}) {
    SCOPED_TRACE(recording_lost ? "the row and the recording" : "the row alone");
    const std::string pasted_before = pasted().value_or("");
    const size_t told_before = events("history-save-error").size();
    sql("CREATE TRIGGER refuse BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, "
        "'database or disk is full'); END");
    if (recording_lost) {
      fs::remove_all(history_->recordings_dir());
      std::ofstream(history_->recordings_dir()) << "not a folder";
    }
    for (int dictation = 0; dictation < 2; ++dictation) {
      record(8000);
      run(inputs());
    }
    EXPECT_EQ(pasted(), pasted_before + "hello worldhello world");
    auto r = rows();
    ASSERT_GE(r.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(history::is_unwritten_id(r[i].id)) << r[i].id;
      EXPECT_EQ(r[i].transcription_text, "hello world");
      EXPECT_EQ(r[i].file_name.empty(), recording_lost);
    }
    auto told = events("history-save-error");
    ASSERT_EQ(told.size(), told_before + 1) << "told once, with the reason";
    EXPECT_EQ(told.back().payload, "database or disk is full");
    EXPECT_TRUE(events("recording-save-error").empty());

    // Once the disk allows, the next dictation writes them before its own row.
    sql("DROP TRIGGER refuse");
    if (recording_lost) {
      fs::remove(history_->recordings_dir());
      fs::create_directory(history_->recordings_dir());
    }
    record(8000);
    run(inputs());
    r = rows();
    ASSERT_GE(r.size(), 3u);
    for (const auto& e : r) EXPECT_FALSE(history::is_unwritten_id(e.id)) << e.id;
    EXPECT_EQ(r[2].file_name.empty(), recording_lost);
  }
}

TEST_F(TranscriptionTaskTest, TheRewriteIsPastedAndStoredBesideTheTranscript) {
  llm_.reply("/v1/chat/completions", Reply::with(200, R"({"choices":[{"message":{"content":"Hello, world."}}]})"));
  record(8000);
  run(inputs(true));
  EXPECT_EQ(pasted(), "Hello, world.");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].transcription_text, "hello world");
  EXPECT_EQ(r[0].post_processed_text, "Hello, world.");
  EXPECT_EQ(r[0].post_process_prompt, "Fix: ${output}");
  EXPECT_TRUE(r[0].post_process_requested);
}

TEST_F(TranscriptionTaskTest, AStopForAnotherBindingEndsWithoutText) {
  record(8000);
  auto in = inputs();
  in.binding_id = "transcribe_with_post_process";
  run(std::move(in));
  EXPECT_TRUE(log_.contains("[murvelle_lib::actions][DEBUG] No samples retrieved from recording stop"));
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(pasted(), std::nullopt);
  EXPECT_EQ(finished(), 1u);
  EXPECT_TRUE(audio_->is_recording()) << "the other binding's recording goes on";
  audio_->cancel_recording();
}

// Through the runtime, as the stop spawns it; a paste posted after a newer dictation began
// leaves that dictation's tray alone.
TEST_F(TranscriptionTaskTest, SpawnedTaskEndsOnceAndAnOldPasteKeepsTheNewTray) {
  record(8000);
  ASSERT_TRUE(spawn_transcription_task(inputs()));
  // ProcessingFinished follows the post of the paste.
  for (int i = 0; i < 1000 && finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finished(), 1u);
  ASSERT_EQ(pasted(), std::nullopt);
  record(100);  // the next dictation starts before the paste runs
  clipboard::change_tray_icon(*app_, clipboard::TrayState::Recording);
  run_main();
  EXPECT_EQ(pasted(), "hello world");
  EXPECT_EQ(tray(), clipboard::TrayState::Recording);
  audio_->cancel_recording();
}

// A finished dictation whose paste still waits is not the operation a later cancel means:
// cancelling the next dictation leaves that paste alone; a cancel before the next start
// still drops it.
TEST_F(TranscriptionTaskTest, ACancelOnlyDropsThePasteOfTheDictationItCancels) {
  for (bool next_started : {true, false}) {
    SCOPED_TRACE(next_started ? "cancel of the next dictation" : "cancel before the next dictation");
    std::filesystem::remove(root_ / "pasted");
    const size_t before = finished();
    record(8000);
    ASSERT_TRUE(spawn_transcription_task(inputs()));
    for (int i = 0; i < 1000 && finished() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finished(), before + 1);
    if (next_started) record(100);
    audio_->cancel_recording();
    run_main();
    if (next_started)
      EXPECT_EQ(pasted(), "hello world");
    else
      EXPECT_EQ(pasted(), std::nullopt);
  }
}

// A live preview that never finalizes costs the dictation nothing: the recording is
// transcribed in batch instead.
TEST_F(TranscriptionTaskTest, APreviewThatTimesOutFallsBackToTheRecording) {
  {
    auto reservation = transcription_->try_reserve_load();  // the preview's worker cannot begin
    ASSERT_TRUE(reservation);
    transcription_->start_stream();
    record(8000);
    run(inputs());
  }
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::actions][WARN] Timed out waiting 0.2s for live transcription to finalize; transcribing the "
      "recording instead"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(heard_, 20000u);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].transcription_text, "hello world");
  EXPECT_EQ(recordings().size(), 1u);
  EXPECT_EQ(pasted(), "hello world");
  EXPECT_TRUE(events("transcription-error").empty());
  EXPECT_EQ(finished(), 1u);
  EXPECT_EQ(tray(), clipboard::TrayState::Idle);
}

// A live session the service ends before the stop committed only the start of the speech:
// the whole recording goes through the batch chain instead. One that ends at the stop
// gives its own text.
TEST_F(TranscriptionTaskTest, ALiveSessionEndedBeforeTheStopGivesWayToTheRecording) {
  const std::string hello = R"({"type":"Results","channel":{"alternatives":[{"transcript":"Hello"}]},"is_final":true})";
  // An unmasked text frame with that result, then a frame with a reserved bit set.
  const std::string broken = std::string("\x81") + static_cast<char>(hello.size()) + hello + std::string("\xC1\x01x", 3);
  struct Case {
    const char* name;
    bool early;
    std::string text;
  };
  const Case cases[] = {
      {"a frame that breaks the protocol", true, "hello world"},
      {"the service closes mid-dictation", true, "hello world"},
      {"the session ends at the stop", false, "Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    std::filesystem::remove(root_ / "pasted");
    heard_ = 0;
    murvelle::testing::WsTestServer server;
    std::optional<murvelle::testing::RawWsServer> raw;
    std::string base = server.url();
    if (name == "a frame that breaks the protocol") base = raw.emplace(broken).url();
    auto session = live_transcription::connect_session(
        *app_->try_state<platform::TaskRuntime>(), nullptr,
        std::make_unique<live_transcription::DeepgramStreaming>("k", "nova-3", std::nullopt, base));
    ASSERT_TRUE(session) << session.error();
    if (!raw) {
      auto peer = server.wait_peer();
      ASSERT_TRUE(peer);
      if (name == "the service closes mid-dictation") {
        ASSERT_TRUE(peer->send_text(hello));
        ASSERT_TRUE(peer->close("going away"));
      } else {
        peer->on_message([hello](murvelle::testing::WsPeer& p, const murvelle::testing::WsMessage& m) {
          if (m.data == R"({"type":"Finalize"})") p.send_text(hello);
          if (m.data == R"({"type":"CloseStream"})") p.close("");
        });
      }
    }
    if (c.early) {
      const std::string ended = "[murvelle_lib::live_transcription][DEBUG] [Deepgram] session ended before the audio did";
      for (int i = 0; i < 1000 && !log_.contains(ended); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(log_.contains(ended));
    }
    record(8000);
    auto in = inputs();
    in.live_session = std::move(*session);
    run(std::move(in));
    EXPECT_EQ(pasted(), c.text);
    EXPECT_EQ(rows().at(0).transcription_text, c.text);
    EXPECT_EQ(heard_, c.early ? 20000u : 0u);
  }
}

TEST(RecordingFile, ExclusiveNamesWithinOneSecond) {
  murvelle::testing::TempDir dir("murvelle_wavname");
  const std::vector<std::string> expected = {"murvelle-1700000000.wav", "murvelle-1700000000-1.wav",
                                             "murvelle-1700000000-2.wav"};
  for (const auto& name : expected) {
    auto path = reserve_recording_file(dir.path(), 1700000000);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), name);
    EXPECT_TRUE(fs::exists(*path));
  }
  EXPECT_EQ(reserve_recording_file(dir.path(), 1700000001)->filename(), "murvelle-1700000001.wav");
  auto missing = reserve_recording_file(dir.path() / "gone", 1700000000);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace murvelle::actions
