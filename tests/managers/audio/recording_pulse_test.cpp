// One dictation through the whole real road on a private PulseAudio server
// (tests/fixtures/pulse/with_pulse.sh): spoken words with silence around them go into the
// "mic" pipe source and come back from the microphone manager as 16 kHz mono speech, the
// silence dropped by the Silero detector.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <span>
#include <thread>

#include "fixtures/pulse/pulse_env.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/linux/pulse_audio_devices.hpp"

namespace murvelle::managers::audio {
namespace {

using namespace std::chrono_literals;
namespace pulse = testing::pulse;
constexpr size_t kRate = 16000;

std::vector<int16_t> read_raw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

double energy(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return sum;
}

TEST(RecordingOnPulse, SpeechIsKeptAndTheSilenceAroundItDropped) {
  const auto server = pulse::server_dir();
  if (!server) GTEST_SKIP() << "needs the private sound server of with_pulse.sh";
  const auto dir = *server / "recording";
  std::filesystem::create_directories(dir);
  pulse::run("cd '" + dir.string() + "' && espeak-ng -v en-us -s 160 -w speech.wav "
             "'Please write this sentence down, it is a test of the microphone.' && "
             "sox speech.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw speech.raw");
  const auto spoken = read_raw(dir / "speech.raw");
  ASSERT_GT(spoken.size(), 2 * kRate);

  // The speech itself: from the first to the last clearly audible sample.
  size_t first = spoken.size(), last = 0;
  for (size_t i = 0; i < spoken.size(); ++i) {
    if (std::abs(spoken[i]) > 1000) first = std::min(first, i), last = i;
  }
  std::vector<float> speech;
  for (size_t i = first; i <= last; ++i) speech.push_back(spoken[i] / 32768.0f);

  // What the source delivers before the capture stream is connected is gone; four seconds of
  // lead-in keep the speech clear of that even on a heavily loaded machine.
  std::vector<int16_t> fed(kRate * 4, 0);
  fed.insert(fed.end(), spoken.begin(), spoken.end());
  fed.resize(fed.size() + kRate * 3 / 2 + kRate * 4, 0);

  auto app = platform::FakeShell::create(dir);
  app->manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
  app->manage(std::make_shared<ResourceFolder>(ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
  auto made = AudioRecordingManager::create(app, nullptr);
  ASSERT_TRUE(made) << made.error();
  auto manager = *made;

  auto started = manager->try_start_recording("transcribe", audio_toolkit::VadMode::Normal);
  ASSERT_TRUE(started) << started.error();
  // The pipe source reads far faster than real time, so a stop right after the writes would
  // find most of the audio still on its way from the server; the kept blocks say when the
  // speech and the detector's hangover are through. Set before any audio is written.
  std::atomic<size_t> kept{0};
  manager->set_live_audio_sink(std::make_shared<const std::function<void(std::span<const float>)>>(
      [&kept](std::span<const float> block) { kept += block.size(); }));
  const char* fifo = std::getenv("MURVELLE_TEST_PULSE_FIFO");
  ASSERT_NE(fifo, nullptr);
  {
    pulse::FifoWriter writer(fifo, fed);
    ASSERT_EQ(started->ready.recv_for(30s).status, audio_toolkit::RecvStatus::Value);
  }
  // More silence than the FIFO holds: once it is written, everything before it reached the server.
  { pulse::FifoWriter flush(fifo, std::vector<int16_t>(kRate * 3, 0)); }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    const size_t now = kept.load();
    if (now >= speech.size() * 9 / 10 && now == seen) break;
    seen = now;
  }

  auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
  ASSERT_TRUE(samples);
  EXPECT_FALSE(manager->stream_open());
  EXPECT_EQ(samples->size() % 480, 0u);
  // All of the speech, little else: the detector's lead-in and hangover are under a second,
  // while over twelve seconds of silence went in.
  EXPECT_GE(samples->size(), speech.size() * 9 / 10);
  EXPECT_LE(samples->size(), speech.size() + kRate);
  EXPECT_GE(energy(*samples), energy(speech) * 0.9);
}

}  // namespace
}  // namespace murvelle::managers::audio
