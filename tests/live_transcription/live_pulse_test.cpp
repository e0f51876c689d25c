// A live dictation on the real road: espeak-ng speech into the private PulseAudio "mic"
// (with_pulse.sh), the real recorder, its live sink, a Gemini Live fake over TLS. Stopped
// once in the dictation flow's order by hand (take the session, detach the sink, stop the
// recording, finalize), once by the dictation action and its transcription task.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "actions/transcribe_action.hpp"
#include "fixtures/pulse/pulse_env.hpp"
#include "live_transcription/gemini_session.hpp"
#include "live_fixture.hpp"
#include "live_transcription/live_session.hpp"
#include "live_transcription/providers.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "settings/settings_store.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace murvelle::live_transcription::testing {
namespace {

using namespace std::chrono_literals;
namespace pulse = murvelle::testing::pulse;
constexpr size_t kRate = 16000;

std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

const std::string kMediaHead = R"({"realtime_input":{"media_chunks":[{"data":")";

// The PCM of every audio message, in order.
std::string streamed_pcm(const std::vector<murvelle::testing::WsMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.data.rfind(kMediaHead, 0) != 0) continue;
    out += base64_decode(m.data.substr(kMediaHead.size(), m.data.find('"', kMediaHead.size()) - kMediaHead.size()));
  }
  return out;
}

double pcm_energy(const std::string& pcm) {
  double energy = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    double v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8);
    energy += v * v;
  }
  return energy;
}

// "Please write this down." as 16 kHz mono PCM, made in `dir`.
std::vector<int16_t> speak(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  pulse::run("cd '" + dir.string() + "' && espeak-ng -v en-us -s 160 -w speech.wav 'Please write this down.' && "
             "sox speech.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw speech.raw");
  std::ifstream raw(dir / "speech.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
  std::vector<int16_t> spoken(bytes.size() / 2);
  std::memcpy(spoken.data(), bytes.data(), spoken.size() * 2);
  return spoken;
}

double energy_of(const std::vector<int16_t>& samples) {
  double energy = 0;
  for (int16_t v : samples) energy += double(v) * v;
  return energy;
}

// The service hears the words and, once the audio ends, says the last of them.
void script_the_tail(murvelle::testing::WsPeer& peer) {
  peer.on_message([](murvelle::testing::WsPeer& p, const murvelle::testing::WsMessage& m) {
    if (m.data != gemini_live::kEndMessage) return;
    p.send_text(R"({"serverContent":{"inputTranscription":{"text":" down."}}})");
    p.send_text(R"({"serverContent":{"turnComplete":true}})");
  });
}

// Lead-in silence (what the source delivers before the capture stream is connected is
// gone), the speech, silence after it; then waits until the speech's energy has gone out.
// `while_feeding` runs while the speech is being read.
void feed_speech(const std::vector<int16_t>& spoken, murvelle::testing::WsPeer& peer,
                 const std::function<void()>& while_feeding = {}) {
  const char* fifo = std::getenv("MURVELLE_TEST_PULSE_FIFO");
  ASSERT_NE(fifo, nullptr);
  std::vector<int16_t> fed(kRate * 4, 0);
  fed.insert(fed.end(), spoken.begin(), spoken.end());
  fed.resize(fed.size() + kRate, 0);
  {
    pulse::FifoWriter writer(fifo, fed);
    if (while_feeding) while_feeding();
  }
  { pulse::FifoWriter flush(fifo, std::vector<int16_t>(kRate * 2, 0)); }
  // The recorder is behind the FIFO: the speech has gone out once its energy has.
  const double spoken_energy = energy_of(spoken);
  for (int i = 0; i < 3000 && pcm_energy(streamed_pcm(peer.messages())) < spoken_energy * 0.9; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(pcm_energy(streamed_pcm(peer.messages())), spoken_energy * 0.9);
}

class LivePulseTest : public LiveFixture {
 protected:
  void SetUp() override {
    LiveFixture::SetUp();
    auto server = pulse::server_dir();
    if (!server) GTEST_SKIP() << "needs the private sound server of with_pulse.sh";
    server_dir_ = *server;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    LiveFixture::TearDown();
  }
  // A Gemini Live fake over TLS, its authority trusted through SSL_CERT_FILE.
  std::unique_ptr<murvelle::testing::WsTestServer> gemini_fake(const std::filesystem::path& dir) {
    auto certs = murvelle::testing::make_test_certificates(dir / "certs");
    ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
    return std::make_unique<murvelle::testing::WsTestServer>(
        murvelle::testing::WsTestServer::Options{true, certs.leaf_pem, certs.leaf_key_pem, 0});
  }
  std::filesystem::path server_dir_;
};

TEST_F(LivePulseTest, SpokenAudioReachesTheServiceAsPcmAndItsTextTheDictation) {
  const auto dir = server_dir_ / "live";
  const auto spoken = speak(dir);
  ASSERT_GT(spoken.size(), kRate / 2);
  auto fake = gemini_fake(dir);
  auto& service = *fake;

  // The recorder keeps its settings in the app folders: a shell with real ones.
  shell_ = platform::FakeShell::create(dir);
  ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
  shell_->manage(runtime_);
  shell_->manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
  shell_->manage(std::make_shared<managers::audio::ResourceFolder>(managers::audio::ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
  auto made = managers::audio::AudioRecordingManager::create(shell_, nullptr);
  ASSERT_TRUE(made) << made.error();
  auto audio = *made;
  auto slot = std::make_shared<LiveSessionSlot>();

  auto started = audio->try_start_recording("transcribe", audio_toolkit::VadMode::Off);
  ASSERT_TRUE(started) << started.error();
  LiveStartRequest request;
  request.provider_type = "gemini_live";
  request.api_key = "key";
  request.endpoint = "https://127.0.0.1:" + std::to_string(service.port());
  request.model = "gemini-live-native-audio";
  request.selected_language = "auto";
  request.cancel_generation = audio->cancel_generation();
  request.recording_generation = audio->recording_generation();
  LiveStartHooks hooks;
  hooks.install_sink = [audio](auto sink) { audio->set_live_audio_sink(std::move(sink)); };
  hooks.still_current = [audio, cancel = request.cancel_generation, recording = request.recording_generation] {
    return audio->cancel_generation() == cancel && audio->recording_generation() == recording;
  };
  spawn_live_session_task(shell_, request, std::move(hooks), slot);

  auto peer = service.wait_peer();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->wait_messages(1).size(), 1u);
  script_the_tail(*peer);
  peer->send_text(R"({"setupComplete":{}})");
  for (int i = 0; i < 1000 && slot->empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(slot->empty());

  feed_speech(spoken, *peer, [&] { EXPECT_EQ(started->ready.recv_for(30s).status, audio_toolkit::RecvStatus::Value); });
  peer->send_text(R"({"serverContent":{"inputTranscription":{"text":"Please write this"}}})");
  ASSERT_EQ(wait_text_events(1).size(), 1u);

  // The dictation flow's stop, then its transcription task.
  auto session = slot->take();
  ASSERT_TRUE(session);
  audio->set_live_audio_sink(nullptr);
  auto samples = audio->stop_recording("transcribe", audio->cancel_generation());
  ASSERT_TRUE(samples);
  auto final_text = session->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "Please write this down.");
  EXPECT_FALSE(final_text->ended_early);
  EXPECT_EQ(text_events().back(), (TextEvent{"Please write this down.", ""}));

  // Every block the sink saw went out whole, as PCM16, in order: together they are one
  // stretch of the recording itself, and it holds the speech.
  auto messages = peer->messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.back().data, gemini_live::kEndMessage);
  for (size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].data.rfind(kMediaHead, 0), 0u);
  const std::string streamed = streamed_pcm(messages);
  ASSERT_FALSE(streamed.empty());
  const std::string recorded = samples_to_pcm16le(*samples);
  EXPECT_NE(recorded.find(streamed), std::string::npos);
  EXPECT_GE(pcm_energy(streamed), energy_of(spoken) * 0.9);
}

class NoModels final : public transcription::ModelDirectory {
 public:
  std::optional<catalog::ModelInfo> get_model_info(const std::string&) const override { return std::nullopt; }
  Result<std::filesystem::path> resolve_model_path(const std::string& id) override { return fail("No model " + id); }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

// The dictation action with the program's ports: its press starts the session beside the
// recording, its second press hands the session to the transcription task, whose text is
// stored and pasted. The batch road answers differently, so its use would show.
TEST_F(LivePulseTest, TheDictationActionStreamsToTheServiceAndPastesItsText) {
  const auto dir = server_dir_ / "live-dictation";
  const auto spoken = speak(dir);
  ASSERT_GT(spoken.size(), kRate / 2);
  auto fake = gemini_fake(dir);
  auto& service = *fake;

  shell_ = platform::FakeShell::create(dir / "app");
  ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
  shell_->manage(runtime_);
  shell_->manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
  shell_->manage(std::make_shared<managers::audio::ResourceFolder>(managers::audio::ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
  const auto pasted = dir / "pasted";
  const auto script = dir / "paste.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" >> '" << pasted.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(settings::update_settings(*shell_, [&](settings::AppSettings& s) {
    s.transcription_source = settings::TranscriptionSource::Api;
    settings::LlmConfig off;
    off.id = "off";
    off.provider_type = settings::LlmProviderType::Groq;
    off.enabled = false;
    settings::LlmConfig live;
    live.id = "live";
    live.provider_type = settings::LlmProviderType::GeminiLive;
    live.api_key = "key";
    live.endpoint = "https://127.0.0.1:" + std::to_string(service.port());
    live.model = "gemini-live-native-audio";
    s.llm_configs = {off, live};
    s.audio_feedback = false;
    s.paste_method = settings::PasteMethod::ExternalScript;
    s.external_script_path = script.string();
  }));
  auto made = managers::audio::AudioRecordingManager::create(shell_, nullptr);
  ASSERT_TRUE(made) << made.error();
  auto audio = *made;
  shell_->manage(audio);
  auto history = history::HistoryManager::create(shell_);
  ASSERT_TRUE(history) << history.error();
  shell_->manage(*history);
  std::atomic<int> batch_calls{0};
  transcription::ManagerOptions options;
  options.cloud_transcribe = [&](auto, auto&, auto&, auto&, auto&, auto&, auto&, auto&) -> Result<std::string> {
    ++batch_calls;
    return std::string("batch text");
  };
  auto transcription = std::make_shared<transcription::TranscriptionManager>(
      transcription::TranscriptionManager::create(shell_, std::make_shared<NoModels>(), options));
  shell_->manage(transcription);
  auto slot = std::make_shared<LiveSessionSlot>();
  shell_->manage(slot);

  actions::TranscribeAction action(false);
  action.start(shell_, "transcribe", "ctrl+space");
  ASSERT_TRUE(audio->is_recording());
  auto peer = service.wait_peer();
  ASSERT_TRUE(peer);
  auto setup = peer->wait_messages(1);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].data,
            R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"]},"inputAudioTranscription":{},)"
            R"("model":"models/gemini-live-native-audio"}})");
  script_the_tail(*peer);
  peer->send_text(R"({"setupComplete":{}})");
  for (int i = 0; i < 1000 && slot->empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(slot->empty());

  feed_speech(spoken, *peer);
  peer->send_text(R"({"serverContent":{"inputTranscription":{"text":"Please write this"}}})");
  ASSERT_EQ(wait_text_events(1).size(), 1u);
  EXPECT_EQ(text_events()[0], (TextEvent{"Please write this", ""}));

  action.stop(shell_, "transcribe", "ctrl+space");
  EXPECT_TRUE(slot->empty());
  // The paste runs on a worker and its script creates the file before it writes to it, so
  // wait for the text itself, serving what is posted to the main thread (this test) meanwhile.
  const auto pasted_text = [&] {
    std::ifstream in(pasted);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int i = 0; i < 3000 && pasted_text() != "Please write this down."; ++i) {
    shell_->run_pending();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pasted_text(), "Please write this down.");
  EXPECT_EQ(text_events().back(), (TextEvent{"Please write this down.", ""}));
  EXPECT_EQ(batch_calls.load(), 0);
  EXPECT_EQ(peer->messages().back().data, gemini_live::kEndMessage);
  auto rows = (*history)->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->entries.size(), 1u);
  EXPECT_EQ(rows->entries[0].transcription_text, "Please write this down.");
  transcription->shutdown();
}

}  // namespace
}  // namespace murvelle::live_transcription::testing
