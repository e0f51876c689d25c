/*
 * Drives the whole recorder against fake audio devices, from opening a microphone to the samples
 * returned by stop. A test adds a device, opens the recorder, starts it, pushes buffers and then
 * stops or closes it. The fake delivers the buffers and the recorder handles them on a worker
 * thread, so tests wait for delivery or poll with a time limit before they check anything. A
 * scripted detector replaces real speech detection and notes the calls it receives in a log shared
 * with the test.
 */
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "platform/fake/fake_audio_devices.hpp"

namespace murvelle::audio_toolkit {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudioDevices;
using platform::InputConfig;
using platform::SampleEncoding;

// Speech is any frame louder than 0.1; records what the recorder asked of it.
struct ScriptedVad final : VoiceActivityDetector {
  // Held through a shared pointer because the detector itself is given away to the recorder. The
  // counters are atomic, as the worker may update them while the test thread reads.
  struct Log {
    std::atomic<int> frames{0}, resets{0};
    std::atomic<uint64_t> hangover{0};
  };
  explicit ScriptedVad(std::shared_ptr<Log> log) : log(std::move(log)) {}
  // One loud sample makes the whole frame speech, so a signal of 0.5 is kept and zeros are
  // dropped. There is no memory between frames, so the hangover is recorded but changes nothing in
  // the result.
  Result<VadFrame> push_frame(std::span<const float> frame) override {
    ++log->frames;
    for (float s : frame) {
      if (std::abs(s) > 0.1f) return VadFrame::speech(frame);
    }
    return VadFrame::noise();
  }
  Result<bool> is_voice(std::span<const float>) override { return false; }
  void set_hangover_frames(uint64_t frames) override { log->hangover = frames; }
  void reset() override { ++log->resets; }
  std::shared_ptr<Log> log;
};

class RecorderTest : public ::testing::Test {
 protected:
  void add_mic(InputConfig config) {
    devices.add_device({"mic", platform::AudioDirection::Input, std::string("Mic"), config, {}});
  }
  platform::DeviceHandle mic() { return *devices.device_by_id(platform::AudioDirection::Input, "mic"); }
  // Pushes buffers of `per_buffer` samples and waits until the stream has delivered them all.
  void push_all(const std::vector<float>& samples, size_t per_buffer) {
    // Starts from the count already reached, since an earlier stream of the same device may have
    // had buffers. Every push then raises the target by one: 96000 values in pieces of 960 wait
    // for 100 more deliveries.
    size_t buffers = devices.delivered("mic");  // counts every stream of the device
    for (size_t at = 0; at < samples.size(); at += per_buffer, ++buffers) {
      const auto end = std::min(samples.size(), at + per_buffer);
      devices.push_samples("mic", std::vector<float>(samples.begin() + at, samples.begin() + end));
    }
    ASSERT_TRUE(devices.wait_delivered("mic", buffers, 10s));
  }

  // Must be declared before the recorder, which is constructed from it. Members are destroyed in
  // reverse order, so the recorder goes first and the devices outlive it.
  FakeAudioDevices devices;
  AudioRecorder recorder{devices};
};

TEST_F(RecorderTest, StereoAt48kHzComesBackAsMono16kHzFrames) {
  add_mic({2, 48000, std::nullopt, SampleEncoding::F32});
  ASSERT_TRUE(recorder.open(mic()));
  std::vector<float> stereo;
  for (int i = 0; i < 48000; ++i) {  // one second of a 440 Hz tone on both channels
    const float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
    stereo.insert(stereo.end(), {v, v});
  }
  // With detection off no frame is dropped, so the length at the end follows from the input alone.
  auto ready = recorder.start(VadMode::Off);
  ASSERT_TRUE(ready);
  // 960 interleaved values are 480 stereo frames, or 10 ms at 48 kHz.
  push_all(stereo, 960);
  EXPECT_EQ(ready->recv_for(5s).status, RecvStatus::Value);

  auto samples = recorder.stop();
  ASSERT_TRUE(samples) << samples.error();
  // One second gives 16000 samples at 16 kHz. With frames of 480 that is 33 full ones and 160
  // samples over, so a 34th is filled up with zeros.
  EXPECT_EQ(samples->size(), 34u * kFrameSamples);  // 16000 samples, the last frame padded
  float peak = 0.0f;
  for (float s : *samples) peak = std::max(peak, std::abs(s));
  // Both channels carry the same tone, so averaging them must leave the amplitude at 0.5. A sum
  // would show about 1.0.
  EXPECT_NEAR(peak, 0.5f, 0.05f);
}

TEST_F(RecorderTest, DetectorKeepsOnlySpeechAndTheMeterAndSinksSeeIt) {
  add_mic({1, 16000, std::nullopt, SampleEncoding::F32});
  // Ten silent frames, ten loud ones and ten silent again; each resize fills just the newly added
  // part with its value.
  std::vector<float> signal(10 * kFrameSamples, 0.0f);
  signal.resize(20 * kFrameSamples, 0.5f);
  signal.resize(30 * kFrameSamples, 0.0f);
  struct Case {
    VadMode mode;
    size_t kept;
    uint64_t hangover;
    int resets;
  };
  // Both detecting modes keep the ten loud frames and reset the detector once, but they set
  // different hangovers, 15 and 55 frames. Off keeps all thirty and leaves the detector untouched.
  for (const auto& c : {Case{VadMode::Normal, 10 * kFrameSamples, 15, 1},
                        Case{VadMode::Streaming, 10 * kFrameSamples, 55, 1},
                        Case{VadMode::Off, 30 * kFrameSamples, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto log = std::make_shared<ScriptedVad::Log>();
    AudioRecorder rec(devices);
    rec.with_vad(std::make_unique<ScriptedVad>(log));
    std::atomic<int> levels{0};
    std::atomic<size_t> sunk{0};
    // A callback counts only when it delivers exactly kLevelBands values, so levels of a wrong
    // size would leave the counter at zero and fail the check below.
    rec.set_level_callback(std::make_shared<std::function<void(const std::vector<float>&)>>(
        [&](const std::vector<float>& l) { levels += l.size() == kLevelBands; }));
    rec.set_frame_sink(std::make_shared<std::function<void(std::span<const float>)>>(
        [&](std::span<const float> f) { sunk += f.size(); }));
    ASSERT_TRUE(rec.open(mic()));
    ASSERT_TRUE(rec.start(c.mode));
    // Buffers of 320 samples do not line up with the frames of 480, so the recorder has to join
    // pieces across buffers.
    push_all(signal, 320);
    // Chunks still queued at the stop are drained without the meter, so let the worker catch up.
    for (int i = 0; i < 500 && levels == 0; ++i) std::this_thread::sleep_for(10ms);
    auto samples = rec.stop();
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), c.kept);
    if (c.mode != VadMode::Off) {
      // Checking the values as well as the length shows that the loud part was kept and not some
      // silent stretch of equal size.
      for (float s : *samples) ASSERT_EQ(s, 0.5f);
    }
    // The sink receives as many samples as stop returns, so silence removed by the detector does
    // not reach it either.
    EXPECT_EQ(sunk.load(), c.kept);
    EXPECT_GT(levels.load(), 0);
    EXPECT_EQ(log->hangover.load(), c.hangover);
    EXPECT_EQ(log->resets.load(), c.resets);
    EXPECT_EQ(log->frames.load() > 0, c.mode != VadMode::Off);
  }
}

TEST_F(RecorderTest, OpenErrorsCarryTheirKindAndText) {
  struct Case {
    const char* name;
    std::optional<InputConfig> config;  // none: no device at all
    std::optional<std::string> build_error;
    OpenErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no device", std::nullopt, std::nullopt, OpenErrorKind::NotFound, "No input device found"},
      {"unsupported encoding", InputConfig{1, 48000, std::nullopt, SampleEncoding::I24},
       std::nullopt, OpenErrorKind::Other, "Unsupported sample format: I24"},
      {"access denied", InputConfig{1, 16000, std::nullopt, SampleEncoding::I16},
       "Access Is Denied (0x80070005)", OpenErrorKind::PermissionDenied,
       "Failed to build input stream: Access Is Denied (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioDevices fake;
    // Stays an empty handle when the case has no configuration, which is how the missing device is
    // presented to open.
    platform::DeviceHandle device;
    if (c.config) {
      fake.add_device({"mic", platform::AudioDirection::Input, std::string("Mic"), *c.config, {}});
      device = *fake.device_by_id(platform::AudioDirection::Input, "mic");
    }
    // The device exists and its format is supported, so the failure comes from building the
    // stream. Its text mentions denied access, and that must turn the general failure into the
    // PermissionDenied kind.
    if (c.build_error) fake.fail_next_build(*c.build_error);
    AudioRecorder rec(fake);
    auto opened = rec.open(device);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_FALSE(rec.is_open());
  }
  EXPECT_FALSE(is_microphone_permission_error("No input device found"));
}

TEST_F(RecorderTest, UnplugIsReportedAndTheNextOpenRebuilds) {
  add_mic({1, 16000, std::nullopt, SampleEncoding::I16});
  ASSERT_TRUE(recorder.open(mic()));
  // The handle is taken while the device still exists, because mic() looks it up and uses the
  // result at once.
  auto device = mic();
  devices.unplug("mic");
  // The failure is noticed in the background, so this polls for up to 5 seconds, 500 times 10 ms.
  for (int i = 0; i < 500 && !recorder.stream_failed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(recorder.stream_failed());
  // After a failure, open must build a new stream and not answer that one is already open. With
  // the device gone the build fails, and its error shows that the attempt was made.
  auto reopened = recorder.open(device);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message, "Failed to build input stream: Failed to open 'mic': No such device");
  EXPECT_FALSE(recorder.is_open());
}

TEST_F(RecorderTest, StopWithoutStartAnswersWithTheDrainedFrames) {
  EXPECT_EQ(recorder.stop().error(), "Recorder is not open");
  add_mic({1, 16000, std::nullopt, SampleEncoding::F32});
  // Silent buffers keep coming every 5 ms without any push. The capture side answers a stop when a
  // buffer arrives, so a stream that delivered nothing could not finish the stop.
  devices.set_idle_buffer("mic", std::vector<std::byte>(320 * sizeof(float)), 5ms);
  ASSERT_TRUE(recorder.open(mic()));
  auto samples = recorder.stop();
  ASSERT_TRUE(samples) << samples.error();
  // How much was drained depends on timing, so the count is open and may be zero, but it has to be
  // whole frames.
  EXPECT_EQ(samples->size() % kFrameSamples, 0u);
}

TEST_F(RecorderTest, CloseJoinsTheWorkerAndEndsTheStream) {
  add_mic({1, 16000, std::nullopt, SampleEncoding::F32});
  ASSERT_TRUE(recorder.open(mic()));
  auto ready = recorder.start(VadMode::Off);
  ASSERT_TRUE(ready);
  recorder.close();
  // No audio was pushed, so the ready signal was never sent. Closing has to end the channel, or a
  // caller waiting on it would hang until its time limit.
  EXPECT_EQ(ready->recv_for(5s).status, RecvStatus::Disconnected);
  EXPECT_EQ(devices.open_streams("mic"), 0u);
  EXPECT_FALSE(recorder.is_open());
  EXPECT_EQ(recorder.start(VadMode::Off).error(), "Recorder is not open");
  EXPECT_EQ(recorder.set_live_audio_sink(nullptr).error(), "Recorder is not open");
}

}  // namespace
}  // namespace murvelle::audio_toolkit
