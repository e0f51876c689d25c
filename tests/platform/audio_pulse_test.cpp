// The PulseAudio device layer against a private server (tests/fixtures/pulse/with_pulse.sh):
// a null sink "spk" as the speaker and a pipe source "mic" fed from a FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/pulse/pulse_env.hpp"
#include "platform/linux/pulse_audio_devices.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;
namespace pulse = testing::pulse;

class PulseAudioTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. The device layer is a member and is made
  // before this point, so it is constructed even for a skipped test.
  void SetUp() override {
    dir_ = pulse::server_dir();
    if (!dir_) GTEST_SKIP() << "needs the private sound server of with_pulse.sh";
  }

  // The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value. The test on the result then keeps a failed listing from being dereferenced, and the
  // caller gets an empty list.
  std::vector<std::string> names(AudioDirection direction) {
    std::vector<std::string> out;
    auto listed = devices_->devices(direction);
    EXPECT_TRUE(listed) << listed.error();
    if (listed)
      for (auto& d : *listed) out.push_back(*d->name());
    return out;
  }

  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<AudioDevices> devices_ = make_pulse_audio_devices();
};

TEST_F(PulseAudioTest, ListsFriendlyNamesAndDefaultsWithoutMonitors) {
  // The null sink brings a monitor source of its own, so the exact one-entry list also proves that
  // monitors are left out.
  EXPECT_EQ(names(AudioDirection::Input), std::vector<std::string>{"Test Microphone"});
  EXPECT_EQ(names(AudioDirection::Output), std::vector<std::string>{"Test Speaker"});

  auto mic = devices_->default_device(AudioDirection::Input);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->id(), "mic");
  EXPECT_EQ(*mic->default_input_config(), (InputConfig{1, 16000, std::nullopt, SampleEncoding::I16}));
  ASSERT_TRUE(devices_->default_device(AudioDirection::Output));
  EXPECT_EQ(devices_->default_device(AudioDirection::Output)->id(), "spk");
  // The monitor is still reachable by its identifier.
  EXPECT_TRUE(devices_->device_by_id(AudioDirection::Input, "spk.monitor"));
  EXPECT_FALSE(devices_->device_by_id(AudioDirection::Input, "nothing"));

  // A speaker's monitor as the system default is no microphone.
  pulse::run("pactl set-default-source spk.monitor");
  // Kept non-fatal so that the next line runs even when this check fails.
  EXPECT_EQ(devices_->default_device(AudioDirection::Input), nullptr);
  // The server is shared by the tests of this run, and its default source would otherwise stay on
  // the monitor for those that follow.
  pulse::run("pactl set-default-source mic");
}

// What is written into the FIFO arrives unchanged in the requested encoding.
TEST_F(PulseAudioTest, CaptureDeliversTheSamplesFedToTheMicrophone) {
  const auto tone = pulse::sox_tone(*dir_, 16000, 0.5, 440);
  // Half a second at 16000 samples a second is 8000 samples.
  ASSERT_EQ(tone.size(), 8000u);
  // Both encodings are held against the same tone. The recording hands its samples back as floats
  // either way, so one comparison serves both.
  for (auto encoding : {SampleEncoding::I16, SampleEncoding::F32}) {
    SCOPED_TRACE(std::string(encoding_name(encoding)));
    auto mic = devices_->device_by_id(AudioDirection::Input, "mic");
    ASSERT_TRUE(mic) << mic.error();
    pulse::Recording recording;
    auto stream = devices_->build_input_stream(*mic, {1, 16000}, encoding, recording.data(),
                                               recording.error());
    ASSERT_TRUE(stream) << stream.error();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play());
    {
      // The writer lives in its own block: it stays until all samples have arrived and is gone
      // before the stream is closed.
      pulse::FifoWriter writer(std::getenv("MURVELLE_TEST_PULSE_FIFO"), tone);
      ASSERT_TRUE(recording.wait_samples(tone.size(), 10s));
    }
    // The stream is closed before the recording is read, so the comparison works on a finished
    // record.
    stream->reset();
    if (auto first = recording.first_buffer())
      std::cout << "[figure] " << encoding_name(encoding) << " play to first buffer: "
                << std::chrono::duration<double, std::milli>(*first - started).count() << " ms\n";

    std::vector<float> expected;
    // Dividing by 32768 maps 16384 to 0.5 and -32768 to -1. A float holds any 16-bit value exactly
    // and the divisor is a power of two, so nothing is rounded and the samples can be compared for
    // equality.
    for (auto s : tone) expected.push_back(s / 32768.0f);
    auto got = recording.samples();
    // The tone has to appear as one unbroken run. Other samples may stand before or after it,
    // since the source also runs while nothing is written, but a dropped or altered sample inside
    // the run fails the search.
    EXPECT_NE(std::search(got.begin(), got.end(), expected.begin(), expected.end()), got.end());
    EXPECT_TRUE(recording.errors().empty());
  }
}

TEST_F(PulseAudioTest, DefaultOutputMuteIsSetAndReadBack) {
  // The order matters: ending on false leaves the speaker unmuted for the tests that follow.
  for (bool muted : {true, false}) {
    ASSERT_TRUE(devices_->set_default_output_mute(muted));
    // The server is asked through pactl first, so a layer that merely remembered the value it was
    // given would not pass.
    EXPECT_EQ(pulse::run("pactl get-sink-mute spk"), muted ? "Mute: yes" : "Mute: no");
    EXPECT_EQ(*devices_->default_output_muted(), muted);
  }
}

// The stream must report the loss instead of moving on to another source.
TEST_F(PulseAudioTest, UnpluggedMicrophoneIsReported) {
  // Loading a module prints its index, which is kept to unload exactly this source later. The path
  // is quoted for the shell.
  const auto module = pulse::run("pactl load-module module-pipe-source source_name=mic2 file='" +
                                 (*dir_ / "mic2.fifo").string() +
                                 "' format=s16le rate=16000 channels=1");
  ASSERT_FALSE(module.empty());
  auto mic = devices_->device_by_id(AudioDirection::Input, "mic2");
  ASSERT_TRUE(mic) << mic.error();
  pulse::Recording recording;
  auto stream = devices_->build_input_stream(*mic, {1, 16000}, SampleEncoding::F32,
                                             recording.data(), recording.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  // Takes the source away from under the running stream.
  pulse::run("pactl unload-module " + module);
  ASSERT_TRUE(recording.wait_error(5s));
  EXPECT_EQ(recording.errors().size(), 1u);
  EXPECT_EQ(names(AudioDirection::Input), std::vector<std::string>{"Test Microphone"});
  // The device handle is still held but its source is gone. Building on it has to fail rather than
  // open the remaining microphone.
  EXPECT_FALSE(devices_->build_input_stream(*mic, {1, 16000}, SampleEncoding::F32, [](auto&) {},
                                            [](auto&) {}));
}

TEST_F(PulseAudioTest, PlaybackReachesTheSpeakerAndEnds) {
  // The monitor carries what the speaker plays, so recording it shows whether the sound really
  // reached the sink.
  auto monitor = devices_->device_by_id(AudioDirection::Input, "spk.monitor");
  ASSERT_TRUE(monitor);
  pulse::Recording recording;
  auto stream = devices_->build_input_stream(*monitor, {1, 48000}, SampleEncoding::F32,
                                             recording.data(), recording.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  PcmSound sound{48000, 2, {}};
  // 48000 / 4 gives 12000 frames, a quarter of a second, stored as 24000 interleaved floats. Both
  // channels hold the same value, so the mono recording keeps the amplitude of 0.5.
  for (int i = 0; i < 48000 / 4; ++i) {
    const float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
    sound.samples.insert(sound.samples.end(), {v, v});
  }
  auto played = devices_->play_sound(devices_->default_device(AudioDirection::Output), sound);
  ASSERT_TRUE(played) << played.error();
  // The recording ends as soon as play_sound returns, so the call may return only after the sound
  // has been played.
  stream->reset();
  float peak = 0;
  for (float s : recording.samples()) peak = std::max(peak, std::fabs(s));
  // Comparing the peak makes the check independent of when the sound starts in the recording and
  // of its phase. The tolerance leaves room for conversion on the way.
  EXPECT_NEAR(peak, 0.5f, 0.05f);

  EXPECT_FALSE(devices_->play_sound(*monitor, sound)) << "an input is no speaker";
}

// The server's clients named `application`, by index.
std::set<std::string> clients_named(const std::string& application) {
  const auto listed = pulse::run(
      "pactl list clients | awk '/^Client #/ { id = substr($2, 2) } "
      "/application.name = \"" + application + "\"/ { print id }'");
  std::set<std::string> ids;
  std::istringstream lines(listed);
  for (std::string id; std::getline(lines, id);) ids.insert(id);
  return ids;
}

// The device queries, the mute, every sound (two at once too) and the capture streams go over
// one connection, so neither a sound nor a recording waits for a connection of its own. What
// the server sees is checked: the client behind each sink input while the sounds play, and the
// one behind the microphone's recordings.
TEST_F(PulseAudioTest, QueriesMuteSoundsAndCaptureShareOneConnection) {
  const std::string application = "shared-connection-check";
  auto devices = make_pulse_audio_devices({application, 3000ms, ""});
  // A monitor recording on a connection of another name keeps the null sink at low latency.
  auto listener = make_pulse_audio_devices({"monitor-listener", 3000ms, ""});
  auto monitor = listener->device_by_id(AudioDirection::Input, "spk.monitor");
  ASSERT_TRUE(monitor) << monitor.error();
  pulse::Recording recording;
  auto capture = listener->build_input_stream(*monitor, {1, 48000}, SampleEncoding::F32,
                                              recording.data(), recording.error());
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE((*capture)->play());

  auto speaker = devices->default_device(AudioDirection::Output);
  ASSERT_TRUE(speaker);
  // The reference for the rest of the test: the index of the one client that exists after the
  // first query. A second connection would show up as another index.
  const auto first = clients_named(application);
  ASSERT_EQ(first.size(), 1u);
  auto mic = devices->device_by_id(AudioDirection::Input, "mic");
  ASSERT_TRUE(mic) << mic.error();
  std::vector<std::unique_ptr<InputStream>> dictations;
  // Sized before the loop, so the recordings stay at their addresses while the streams use
  // callbacks taken from them.
  std::vector<pulse::Recording> heard(2);
  for (auto& r : heard) {
    auto stream = devices->build_input_stream(*mic, {1, 16000}, SampleEncoding::I16, r.data(), r.error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    dictations.push_back(std::move(*stream));
  }
  std::set<std::string> behind_outputs;
  std::istringstream outputs(pulse::run("pactl list short source-outputs"));
  // In the short listing the third column is the client that owns the stream; the driver and
  // format after it are not read.
  for (std::string row; std::getline(outputs, row);) {
    std::istringstream cells(row);
    std::string index, source, client;
    if (cells >> index >> source >> client) behind_outputs.insert(client);
  }
  // The listener's monitor recording is a source output too. Its client is taken out so that only
  // the microphone streams remain.
  for (const auto& listening : clients_named("monitor-listener")) behind_outputs.erase(listening);

  std::mutex mutex;
  std::set<std::string> behind_inputs;
  std::atomic<bool> playing{true};
  // A sink input exists only while its sound plays, so its owner cannot be looked up afterwards.
  // This thread polls the server during playback and gathers each client it sees.
  std::thread watcher([&] {
    while (playing) {
      std::istringstream rows(pulse::run("pactl list short sink-inputs"));
      for (std::string row; std::getline(rows, row);) {
        std::istringstream cells(row);
        std::string index, sink, client;
        if (cells >> index >> sink >> client) {
          std::lock_guard lock(mutex);
          behind_inputs.insert(client);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // 48000 * 3 / 10 gives 14400 mono samples, 0.3 seconds, which is long against the 5 ms pause
  // between two polls.
  PcmSound sound{48000, 1, std::vector<float>(48000 * 3 / 10, 0.25f)};
  std::vector<Result<void>> played(3);
  {
    // Two sounds at once from two threads. Each writes its own element of the results, so these
    // need no lock, and the join comes before either result is read.
    std::thread other([&] { played[0] = devices->play_sound(speaker, sound); });
    played[1] = devices->play_sound(speaker, sound);
    other.join();
  }
  EXPECT_TRUE(devices->set_default_output_mute(true));
  EXPECT_TRUE(devices->default_output_muted());
  EXPECT_TRUE(devices->set_default_output_mute(false));
  EXPECT_TRUE(devices->devices(AudioDirection::Output));
  // One more sound after the mute and the queries, to show that they did not leave the layer on a
  // new connection.
  played[2] = devices->play_sound(devices->default_device(AudioDirection::Output), sound);
  // Must come before the join, since the watcher loops until this is cleared.
  playing = false;
  watcher.join();
  capture->reset();
  dictations.clear();

  for (const auto& p : played) EXPECT_TRUE(p) << p.error();
  // The same index as at the start: the connection was neither replaced nor joined by a second
  // one, even after its streams were closed.
  EXPECT_EQ(clients_named(application), first);
  EXPECT_EQ(behind_outputs, first);
  for (auto& r : heard) EXPECT_TRUE(r.errors().empty());
  std::lock_guard lock(mutex);
  // As the reference holds one index, equality also proves that the watcher caught at least one
  // sound while it played.
  EXPECT_EQ(behind_inputs, first);
}

// A server that hangs must turn into errors within the layer's bound, not a blocked caller.
TEST_F(PulseAudioTest, HungServerGivesTimeOutErrors) {
  const std::string pid = std::getenv("MURVELLE_TEST_PULSE_PID");
  // The short bound keeps the test quick, since the calls made during the freeze have to run into
  // it.
  auto quick = make_pulse_audio_devices({"test", 300ms, ""});
  // A stopped process keeps its socket, so connecting is not refused as it is with no server. The
  // answer just stays away, which is the case a time limit has to cover.
  pulse::run("kill -STOP " + pid);
  auto listed = quick->devices(AudioDirection::Input);
  auto muted = quick->default_output_muted();
  // The server is resumed before the first check. A fatal assertion above this line would leave it
  // frozen for the following tests.
  pulse::run("kill -CONT " + pid);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed to connect to the sound server: timed out");
  EXPECT_FALSE(muted);
  // The same object is used again, so a timeout must not leave the layer unusable.
  EXPECT_TRUE(quick->devices(AudioDirection::Input)) << "the server answers again";
}

}  // namespace
}  // namespace murvelle::platform
