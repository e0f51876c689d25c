/*
 * Runs sound playback against fake audio devices and small WAV files written into a temporary
 * folder. play_feedback_sound chooses a device, decodes and plays the file, and returns any error;
 * play_sound logs that error instead; play_sound_detached may return before its sound has played.
 * The application forms take device and volume from the stored settings, which must be saved
 * before the call. SoundPlayer is tested alone, with functions in place of real playback.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <latch>
#include <thread>

#include "audio_feedback/audio_feedback.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::audio_feedback {
namespace {

namespace fs = std::filesystem;
using platform::AudioDirection;

// A 16-bit PCM WAV file, written byte by byte.
void write_wav(const fs::path& path, uint32_t rate, uint16_t channels,
               const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  // The helpers copy numbers in the host's byte order, so this relies on a little-endian host, the
  // order WAV fields have.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
  // header, then the data. Three mono samples make 6 data bytes and a size of 42.
  out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(channels);
  u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16), out.write("data", 4), u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    sound_ = dir_ / "start.wav";
    // These samples are 0.5, -0.5 and 0.25 of full scale (32768), values that a float holds
    // exactly, so results can be compared with ==.
    write_wav(sound_, 8000, 1, {16384, -16384, 8192});
    for (auto [id, name] : {std::pair{"builtin", "Speakers"}, std::pair{"hdmi", "HDMI Output"}}) {
      platform::FakeDeviceSpec spec;
      spec.id = id;
      spec.direction = AudioDirection::Output;
      spec.name = std::string(name);
      devices_.add_device(spec);
    }
    // With two devices, a fallback to "builtin" can be told from a real choice of "hdmi".
    devices_.set_default(AudioDirection::Output, "builtin");
  }
  murvelle::testing::AppTempDir temp_{"murvelle_feedback"};
  fs::path dir_, sound_;
  platform::FakeAudioDevices devices_;
  testing::LogCapture log_;
};

struct ChoiceCase {
  std::optional<std::string> selected;
  const char* device;
  const char* log_line;
};

TEST_F(FeedbackTest, PlaysOnTheChosenDeviceOrFallsBackToTheDefault) {
  // Only the exact text "Default" stands for the system default. In lower case it is looked up as
  // a device name, not found, and reported with a warning, though the sound ends on the same
  // device.
  const ChoiceCase cases[] = {
      {std::nullopt, "builtin", "[murvelle_lib::audio_feedback][DEBUG] Using default device"},
      {"Default", "builtin", "[murvelle_lib::audio_feedback][DEBUG] Using default device"},
      {"HDMI Output", "hdmi", nullptr},
      {"default", "builtin",
       "[murvelle_lib::audio_feedback][WARN] Device 'default' not found, using default device"},
      {"Unplugged USB", "builtin",
       "[murvelle_lib::audio_feedback][WARN] Device 'Unplugged USB' not found, using default device"},
  };
  size_t played = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected.value_or("(absent)"));
    ASSERT_TRUE(play_feedback_sound(devices_, {c.selected, 1.0f}, sound_));
    ASSERT_EQ(devices_.playbacks().size(), ++played);
    EXPECT_EQ(devices_.playbacks().back().device_id, c.device);
    if (c.log_line) {
      EXPECT_TRUE(log_.contains(c.log_line));
    }
  }
}

TEST_F(FeedbackTest, VolumeScalesEverySampleWithoutClamping) {
  // A volume of 3 turns 0.5 into 1.5, beyond full scale, and that value has to reach the device
  // layer unchanged.
  for (float volume : {0.5f, 0.0f, 3.0f}) {
    ASSERT_TRUE(play_feedback_sound(devices_, {std::nullopt, volume}, sound_));
    const auto sound = devices_.playbacks().back().sound;
    EXPECT_EQ(sound.sample_rate, 8000u);
    EXPECT_EQ(sound.samples, (std::vector<float>{0.5f * volume, -0.5f * volume, 0.25f * volume}));
  }
}

TEST_F(FeedbackTest, DeviceAndFileFailuresStopThePlayback) {
  devices_.fail_listing("enumeration failed");
  EXPECT_EQ(play_feedback_sound(devices_, {"HDMI Output", 1}, sound_).error(), "enumeration failed");
  // Listing has to work again before the cases below, so that each one meets only its own failure.
  devices_.fail_listing(std::nullopt);

  // A separate layer whose only device has no readable name; the search by name stops at that
  // error instead of skipping the device.
  platform::FakeAudioDevices unnamed;
  platform::FakeDeviceSpec spec;
  spec.id = "x";
  spec.direction = AudioDirection::Output;
  spec.name = fail("name unreadable");
  unnamed.add_device(spec);
  EXPECT_EQ(play_feedback_sound(unnamed, {"Speakers", 1}, sound_).error(), "name unreadable");
  // No default output at all: the layer's error for a missing device.
  EXPECT_EQ(play_feedback_sound(unnamed, {std::nullopt, 1}, sound_).error(),
            "No output device available");

  EXPECT_EQ(play_feedback_sound(devices_, {std::nullopt, 1}, dir_ / "custom_start.wav").error(),
            "No such file or directory");
  EXPECT_EQ(play_feedback_sound(devices_, {std::nullopt, 1}, dir_).error(), "Is a directory");
  std::ofstream(dir_ / "junk.wav") << "not a sound at all, just text";
  EXPECT_FALSE(play_feedback_sound(devices_, {std::nullopt, 1}, dir_ / "junk.wav"));
  devices_.fail_next_playback("stream refused");
  EXPECT_EQ(play_feedback_sound(devices_, {std::nullopt, 1}, sound_).error(), "stream refused");
  EXPECT_TRUE(devices_.playbacks().empty());
}

TEST_F(FeedbackTest, FailureIsLoggedAndSwallowed) {
  const auto missing = dir_ / "custom_stop.wav";
  play_sound(devices_, {std::nullopt, 1}, missing);
  EXPECT_TRUE(log_.contains("[murvelle_lib::audio_feedback][ERROR] Failed to play sound '" +
                            missing.string() + "': No such file or directory"));
}

TEST_F(FeedbackTest, DecodesByContentWhateverTheName) {
  const auto disguised = dir_ / "sound.mp3";
  write_wav(disguised, 22050, 2, {100, -100, 200, -200});
  auto sound = decode_sound_file(disguised);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->sample_rate, 22050u);
  EXPECT_EQ(sound->channels, 2u);
  EXPECT_EQ(sound->frames(), 2u);
}

TEST_F(FeedbackTest, CustomSoundExistsWhenAnythingHasItsName) {
  EXPECT_FALSE(custom_sound_exists(dir_, "start"));
  // An empty file and a folder both count, since only the existence of the name is tested, not
  // whether it can be played.
  std::ofstream(dir_ / "custom_stop.wav") << "";
  fs::create_directory(dir_ / "custom_start.wav");
  EXPECT_TRUE(custom_sound_exists(dir_, "start"));
  EXPECT_TRUE(custom_sound_exists(dir_, "stop"));
  EXPECT_FALSE(custom_sound_exists(fail("no data folder"), "stop"));
  EXPECT_EQ(theme_sound_resource("marimba", "start"), "resources/marimba_start.wav");
}

// Through the application: settings from the store, the device layer from the managed state.
TEST_F(FeedbackTest, ApplicationFormsReadTheStoredChoiceAndVolume) {
  auto app = platform::FakeShell::create(dir_);
  // This check has to come before manage() below, which supplies the device layer.
  EXPECT_EQ(play_feedback_sound(app, sound_).error(), "no audio device layer is available");
  auto devices = std::make_shared<platform::FakeAudioDevices>();
  platform::FakeDeviceSpec hdmi;
  hdmi.id = "hdmi";
  hdmi.direction = AudioDirection::Output;
  hdmi.name = std::string("HDMI Output");
  devices->add_device(hdmi);
  app->manage<platform::AudioDevices>(devices);
  auto stored = settings::load_settings(*app);
  stored.selected_output_device = "HDMI Output";
  stored.audio_feedback_volume = 0.5f;
  ASSERT_TRUE(settings::save_settings(*app, stored));

  ASSERT_TRUE(play_feedback_sound(app, sound_));
  play_sound_detached(app, sound_);
  // The detached sound arrives at an unknown moment, so this polls for up to 500 * 10 ms = 5
  // seconds and leaves early once both are recorded.
  for (int i = 0; i < 500 && devices->playbacks().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto playbacks = devices->playbacks();
  ASSERT_EQ(playbacks.size(), 2u);
  for (const auto& p : playbacks) {
    EXPECT_EQ(p.device_id, "hdmi");
    // The first sample, 0.5, times the stored volume of 0.5.
    EXPECT_EQ(p.sound.samples.front(), 0.25f);
  }

  std::ofstream(*app->app_data_dir() / "custom_stop.wav") << "";
  EXPECT_TRUE(custom_sound_exists(app, "stop"));
  EXPECT_FALSE(custom_sound_exists(app, "start"));
}

TEST(SoundPlayer, SoundsOverlapAndTheOwnerWaitsForThem) {
  // If the player ran sounds one after another, the first would wait on this latch for ever. The
  // latch and the counter are declared outside the block because the sounds use them by reference
  // until the player's destructor has waited for them.
  std::latch both_playing(2);
  std::atomic<int> finished = 0;
  {
    SoundPlayer player([&](const fs::path&) {
      both_playing.arrive_and_wait();  // returns only once the other sound plays too
      ++finished;
    });
    player.play_detached("a.wav");
    player.play_detached("b.wav");
  }
  EXPECT_EQ(finished, 2);
}

TEST(SoundPlayer, AnExceptionInASoundStaysOnItsThread) {
  std::atomic<int> calls = 0;
  {
    SoundPlayer player([&](const fs::path&) {
      ++calls;
      // An exception leaving a thread's function would end the program through std::terminate, so
      // the player has to catch it, and the other sound must still run.
      throw std::runtime_error("decoder crashed");
    });
    player.play_detached("a.wav");
    player.play_detached("b.wav");
  }
  EXPECT_EQ(calls, 2);
}

// The build makes the shipped themes' sounds; each must decode to a short, audible sound.
TEST(ShippedSounds, EveryThemeHasAStartAndAStopSound) {
  for (const char* theme : {"marimba", "pop"})
    for (const char* kind : {"start", "stop"}) {
      // The resource path already begins with "resources/", so it is joined to the parent folder
      // of MURVELLE_TEST_RESOURCES_DIR.
      const fs::path file = fs::path(MURVELLE_TEST_RESOURCES_DIR).parent_path() /
                            theme_sound_resource(theme, kind);
      SCOPED_TRACE(file.string());
      auto sound = decode_sound_file(file);
      ASSERT_TRUE(sound) << sound.error();
      EXPECT_GT(sound->duration(), std::chrono::milliseconds(40));
      EXPECT_LT(sound->duration(), std::chrono::milliseconds(1000));
      float peak = 0;
      for (float s : sound->samples) peak = std::max(peak, std::abs(s));
      EXPECT_GT(peak, 0.3f);
      EXPECT_LE(peak, 1.0f);
    }
}

}  // namespace
}  // namespace murvelle::audio_feedback
