// The feedback sounds on a private PulseAudio server (tests/fixtures/pulse/with_pulse.sh):
// what plays is recorded from the speaker's monitor.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_feedback/audio_feedback.hpp"
#include "fixtures/pulse/pulse_env.hpp"
#include "platform/linux/pulse_audio_devices.hpp"

namespace murvelle::audio_feedback {
namespace {

using namespace std::chrono_literals;
namespace pulse = testing::pulse;
using platform::AudioDirection;

TEST(FeedbackOnPulse, ShippedSoundReachesTheSpeakerAtTheVolume) {
  if (!pulse::server_dir()) GTEST_SKIP() << "needs the private sound server of with_pulse.sh";
  auto devices = platform::make_pulse_audio_devices();
  const auto file = std::filesystem::path(MURVELLE_TEST_RESOURCES_DIR) / "marimba_start.wav";
  auto decoded = decode_sound_file(file);
  ASSERT_TRUE(decoded) << decoded.error();
  // The peak of the decoded file is the yardstick for both recordings, so the test needs no fixed
  // level for the shipped sound.
  float file_peak = 0;
  for (float s : decoded->samples) file_peak = std::max(file_peak, std::fabs(s));

  auto monitor = devices->device_by_id(AudioDirection::Input, "spk.monitor");
  ASSERT_TRUE(monitor) << monitor.error();
  // Records the monitor while the sound plays and returns the loudest sample. It uses EXPECT
  // instead of ASSERT because a fatal assertion returns without a value, which a lambda returning
  // float cannot do.
  auto peak_played = [&](const OutputChoice& choice) {
    pulse::Recording recording;
    auto stream = devices->build_input_stream(*monitor, {1, 48000}, platform::SampleEncoding::F32,
                                              recording.data(), recording.error());
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) return 0.0f;
    EXPECT_TRUE((*stream)->play());
    auto played = play_feedback_sound(*devices, choice, file);
    EXPECT_TRUE(played) << played.error();
    // Ends the recording stream before its samples are read, so the buffer no longer grows during
    // the search for the peak.
    stream->reset();
    float peak = 0;
    for (float s : recording.samples()) peak = std::max(peak, std::fabs(s));
    return peak;
  };

  // The first choice names the speaker and the second leaves the device open, so both ways of
  // picking the output must end at the monitored speaker.
  const float full = peak_played({"Test Speaker", 1.0f});
  const float half = peak_played({std::nullopt, 0.5f});
  EXPECT_NEAR(full, file_peak, 0.05f);
  // Volume scales the samples linearly: a file peak of 0.8 has to arrive as about 0.4.
  EXPECT_NEAR(half, file_peak * 0.5f, 0.05f);
}

}  // namespace
}  // namespace murvelle::audio_feedback
