// transcribe_file, get_file_transcription_entries and cancel_operation through the real
// dispatcher: the real decoder and resampler, the transcription manager with a scripted
// provider request, the history database and the paste by an external program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/file_transcription.hpp"
#include "clipboard/paste.hpp"
#include "commands/transcription/transcription_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/payloads.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::commands {
namespace {

using namespace std::chrono_literals;
using platform::Json;
namespace fs = std::filesystem;

// Knows no model and fails every path lookup, so a transcription can only succeed through the
// scripted cloud request.
class NoModels final : public transcription::ModelDirectory {
 public:
  std::optional<catalog::ModelInfo> get_model_info(const std::string&) const override { return std::nullopt; }
  Result<fs::path> resolve_model_path(const std::string& id) override { return fail("No model " + id); }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

// 16-bit PCM, interleaved.
void write_wav(const fs::path& path, uint32_t rate, uint16_t channels, size_t frames) {
  // The integers are written in the host's byte order, and WAV fields are little-endian, so the
  // helper relies on a little-endian host.
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes per sample: 48000 stereo frames give 48000 * 2 * 2 = 192000 bytes.
  const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
  out << "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36, so 192000 data bytes give 192036.
  u32(36 + data);
  out << "WAVEfmt ";
  // In order: fmt length, PCM tag, channels, sample rate, bytes per second, bytes per frame, bits
  // per sample. For 48 kHz stereo the two derived values are 192000 and 4.
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
  out << "data";
  u32(data);
  // Every channel of a frame gets the same value, and the peak of 8000 stays well inside the
  // 16-bit range.
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c)
      u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(0.01 * static_cast<double>(i)))));
}

// Builds the command's whole path in one shell. The managers are created from the shell and put
// into its state before the commands are registered, and tests then call through the page labelled
// "main". The scripted provider reports what it heard through heard_, and the paste leaves its
// text in a file that pasted() reads.
class TranscriptionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
    shell_->manage(std::make_shared<platform::TaskRuntime>());
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    shell_->manage<platform::AudioDevices>(devices);
    auto audio = managers::audio::AudioRecordingManager::create(shell_, nullptr);
    ASSERT_TRUE(audio) << audio.error();
    shell_->manage(*audio);

    script_ = root_ / "paste.sh";
    // The script appends its first argument without a newline, so a second paste would show up as
    // "file wordsfile words". The temporary stream closes at the end of the statement, so the
    // script is complete before it is made executable.
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s' \"$1\" >> '" << (root_ / "pasted").string() << "'\n";
    ::chmod(script_.c_str(), 0755);
    ASSERT_TRUE(settings::update_settings(*shell_, [&](settings::AppSettings& s) {
      s.transcription_source = settings::TranscriptionSource::Api;
      settings::LlmConfig cloud;
      cloud.id = "c1";
      cloud.name = "Cloud";
      cloud.provider_type = settings::LlmProviderType::Groq;
      cloud.api_key = "k";
      s.llm_configs = {cloud};
      s.paste_method = settings::PasteMethod::ExternalScript;
      s.external_script_path = script_.string();
    }));

    history::ManagerOptions clock;
    // Each reading is one higher than the last, so rows saved in quick succession still get
    // distinct, increasing timestamps.
    clock.now = [this] { return now_++; };
    auto history = history::HistoryManager::create(shell_, clock);
    ASSERT_TRUE(history) << history.error();
    history_ = *history;
    shell_->manage(history_);
    transcription::ManagerOptions options;
    // Replaces the provider request, so the key "k" is never sent anywhere. It records only the
    // sample count, which shows what decoding and resampling produced.
    options.cloud_transcribe = [this](auto, auto&, auto&, auto&, auto&, auto&, auto&,
                                      const std::vector<float>& samples) -> Result<std::string> {
      heard_ = samples.size();
      return std::string("file words");
    };
    transcription_ = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(shell_, std::make_shared<NoModels>(), options));
    shell_->manage(transcription_);

    ASSERT_TRUE(register_transcription_commands(dispatcher_));
    shell_->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      // The copy is taken before reply is moved into dispatch; without it nothing would be left to
      // answer an unknown command with.
      auto not_found = reply;
      if (!dispatcher_.dispatch(request, std::move(reply))) not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(shell_->create_window(main));
  }
  void TearDown() override {
    dispatcher_.shutdown();
    // shell_ is null after the test that releases it, so each step that uses the shell is guarded.
    // That test has already shut the task runtime down itself.
    if (shell_) shell_->try_state<platform::TaskRuntime>()->shutdown();
    transcription_->shutdown();
    // A cancel leaves the cancel key's release queued; it holds the shell and must end first.
    if (shell_) shortcut::shut_down_cancel_queue(*shell_);
  }

  Result<Json> call(const std::string& command, Json args = Json::object()) {
    return shell_->invoke("main", command, std::move(args));
  }
  // A failed call is recorded as a test failure but still yields an empty list, because the ASSERT
  // macros cannot be used in a function that returns a value.
  std::vector<Json> file_rows() {
    auto r = call("get_file_transcription_entries");
    EXPECT_TRUE(r) << r.error();
    return r ? std::vector<Json>(r->begin(), r->end()) : std::vector<Json>{};
  }
  // nullopt means the script has not created its file yet, which the polling loops tell apart from
  // an empty paste.
  std::optional<std::string> pasted() {
    std::ifstream in(root_ / "pasted");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declaration order matters: shell_ is built from temp_ and dispatcher_ from shell_. Destruction
  // runs in reverse, so the directory outlives the members that use it.
  murvelle::testing::AppTempDir temp_{"murvelle_filecmd"};
  fs::path root_, script_;
  std::shared_ptr<platform::FakeShell> shell_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::atomic<size_t> heard_{0};
  ipc::Dispatcher dispatcher_{shell_};
};

TEST_F(TranscriptionCommands, FilesThatCannotBeDecodedAreTheOnlyFailures) {
  const auto text = root_ / "notes.txt";
  std::ofstream(text) << "these are words, not sound\n";
  struct Case {
    Json args;
    std::string prefix;
  };
  const std::string missing = (root_ / "absent.wav").string();
  const Case cases[] = {
      {{{"filePath", missing}}, "Failed to decode audio file: Cannot open '" + missing + "': "},
      {{{"filePath", text.string()}}, "Failed to decode audio file: Unsupported audio format: "},
      {Json::object(), "invalid args `filePath` for command `transcribe_file`"},
      {{{"filePath", 5}}, "invalid args `filePath` for command `transcribe_file`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call("transcribe_file", c.args);
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so the rest of the message, such as the
    // system's own error text, may vary.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  // None of the failed calls may have reached the provider or left a row behind.
  EXPECT_EQ(heard_, 0u);
  EXPECT_TRUE(file_rows().empty());
}

TEST_F(TranscriptionCommands, AStereoFileAt48kBecomesOneFileRowAndIsPasted) {
  const auto wav = root_ / "meeting.wav";
  write_wav(wav, 48000, 2, 48000);  // one second
  auto r = call("transcribe_file", {{"filePath", wav.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  // One second at 48 kHz becomes 48000 / 3 = 16000 mono samples. Unmixed channels would give
  // 32000, and a skipped resampling 48000.
  EXPECT_EQ(heard_, 16000u);

  // The row is written by a task of its own, beside the paste, and announced after it is written.
  auto announced = [&] {
    for (const auto& e : shell_->emitted())
      if (e.event == "history-update-payload") return true;
    return false;
  };
  std::vector<Json> rows;
  // Polls for about five seconds at most, until both the row and its event are there; a timeout
  // shows up in the checks below.
  for (int i = 0; i < 500 && (rows.empty() || !announced()); ++i) {
    rows = file_rows();
    if (rows.empty() || !announced()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["file_name"], "");
  EXPECT_EQ(rows[0]["source"], "file");
  EXPECT_EQ(rows[0]["transcription_text"], "file words");
  EXPECT_EQ(rows[0]["saved"], false);
  EXPECT_EQ(rows[0]["post_process_requested"], false);
  EXPECT_TRUE(rows[0]["post_processed_text"].is_null());
  // The row is saved beside the paste's post, so the row can come first: serve the main
  // thread until the paste has run.
  for (int i = 0; i < 500 && !pasted(); ++i) {
    shell_->run_pending();
    clipboard::wait_pastes_idle(*shell_);
    if (!pasted()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pasted(), "file words");
  // The file row must stay out of the ordinary history list; it is only found through the file
  // entries command.
  EXPECT_TRUE(history_->get_history_entries(std::nullopt, std::nullopt)->entries.empty());
  EXPECT_TRUE(fs::is_empty(history_->recordings_dir())) << "a file leaves no recording";

  // Counts the events instead of stopping at the first, so a row announced twice fails. The
  // payload must equal the row as the command returns it.
  size_t added = 0;
  for (const auto& e : shell_->emitted())
    if (e.event == "history-update-payload") {
      ++added;
      EXPECT_EQ(e.payload["action"], "added");
      EXPECT_EQ(e.payload["entry"], rows[0]);
    }
  EXPECT_EQ(added, 1u);
}

// The paste waits in the shell's own queue; a loop that ends before running it must not leave
// the shell (and every manager in its state) alive for good.
TEST_F(TranscriptionCommands, AFilesPasteLeftInTheQueueLetsTheShellGo) {
  const auto wav = root_ / "note.wav";
  write_wav(wav, 16000, 1, 16000);
  // Called as the command does, without the page call's wait, which runs the queue.
  ASSERT_TRUE(actions::transcribe_file(shell_, wav.string()));
  shell_->try_state<platform::TaskRuntime>()->shutdown();  // the row's task has ended
  // Without a paste still queued, the expiry check below would prove nothing.
  ASSERT_GE(shell_->pending_tasks(), 1u);
  std::weak_ptr<platform::Shell> shell = shell_;
  // This drops the fixture's own reference. dispatcher_, history_ and transcription_ are still
  // alive here, so expiry also shows that none of them owns the shell.
  shell_.reset();
  EXPECT_TRUE(shell.expired());
  EXPECT_FALSE(pasted());
}

TEST_F(TranscriptionCommands, FileRowsNewestFirstWithoutDictations) {
  ASSERT_TRUE(history_->save_file_transcription("first", std::nullopt, std::nullopt));
  // Saved between the two file rows, so a missing source filter would return three rows instead of
  // two.
  ASSERT_TRUE(history_->save_transcription("murvelle-1.wav", "spoken", false, std::nullopt, std::nullopt));
  ASSERT_TRUE(history_->save_file_transcription("second", "Second.", "Fix: ${output}"));
  auto rows = file_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["transcription_text"], "second");
  EXPECT_EQ(rows[0]["post_processed_text"], "Second.");
  EXPECT_EQ(rows[0]["post_process_requested"], true);
  EXPECT_EQ(rows[1]["transcription_text"], "first");
  EXPECT_GT(rows[0]["timestamp"].get<int64_t>(), rows[1]["timestamp"].get<int64_t>());
}

// Cancelling while idle counts as success and replies null, just as a finished transcribe_file
// does.
TEST_F(TranscriptionCommands, CancelRepliesNullWithNothingRunning) {
  auto r = call("cancel_operation");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
}

}  // namespace
}  // namespace murvelle::commands
