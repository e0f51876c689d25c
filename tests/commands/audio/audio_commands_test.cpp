// The audio commands against a fake shell, the scripted device layer and a settings store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/audio/audio_commands.hpp"
#include "lib/log_capture.hpp"
#include "managers/audio/manager_fixture.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::commands::audio {
namespace {

using namespace std::chrono_literals;
using platform::PermissionAccess;

// Adds a log capture to the audio fixture, because some commands report trouble only in the log
// and still answer null.
class CommandsTest : public testing::AudioAppTest {
 protected:
  testing::LogCapture log_;
};

// Each device setter stores "default" as absent and everything else as given; its getter
// answers "default" for absent.
struct DeviceSetting {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* what;
  // The fixture is passed in because the microphone setter needs the manager; the other two
  // setters ignore it.
  std::function<Reply(CommandsTest&, platform::Shell&, const std::string&)> set;
  std::function<Reply(platform::Shell&)> get;
  // Points to the settings member this row is about, so one test body can check the stored value
  // of all three.
  std::optional<std::string> settings::AppSettings::*field;
};

// The manager is public because the setters in the parameter list are lambdas outside the class
// and have to reach it.
class DeviceSettingTest : public CommandsTest, public ::testing::WithParamInterface<DeviceSetting> {
 public:
  std::shared_ptr<AudioRecordingManager> manager;
};

TEST_P(DeviceSettingTest, DefaultIsStoredAsAbsentAndAnythingElseAsGiven) {
  const auto& c = GetParam();
  manager = make_manager();
  // Only the exact lower-case word means absent: "Default" is kept as a name, and an empty name is
  // kept too. "default" comes last, so it has to clear a value that the earlier rows left behind.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"USB Mic", "USB Mic"}, {"Default", "Default"}, {"", ""}, {"default", std::nullopt}};
  for (const auto& [given, expected] : cases) {
    auto reply = c.set(*this, *app_, given);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), "null");
    EXPECT_EQ(stored().*c.field, expected) << given;
    // The getter turns absent back into "default", so each of the four names reads back just as it
    // was given.
    EXPECT_EQ(c.get(*app_)->get<std::string>(), expected.value_or("default"));
  }
  // Setting a device sends no event to the pages.
  EXPECT_TRUE(app_->emitted().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSettingTest,
    ::testing::Values(
        DeviceSetting{"microphone",
                      [](CommandsTest& t, platform::Shell& app, const std::string& name) {
                        // The cast holds because these rows run only in DeviceSettingTest, which
                        // passes itself in. The test must have made the manager before this
                        // dereferences it.
                        return set_selected_microphone(app, *static_cast<DeviceSettingTest&>(t).manager, name);
                      },
                      get_selected_microphone, &settings::AppSettings::selected_microphone},
        DeviceSetting{"clamshell",
                      [](CommandsTest&, platform::Shell& app, const std::string& name) {
                        return set_clamshell_microphone(app, name);
                      },
                      get_clamshell_microphone, &settings::AppSettings::clamshell_microphone},
        DeviceSetting{"output",
                      [](CommandsTest&, platform::Shell& app, const std::string& name) {
                        return set_selected_output_device(app, name);
                      },
                      get_selected_output_device, &settings::AppSettings::selected_output_device}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CommandsTest, AFailedSwitchToAlwaysOnKeepsTheStoredChoice) {
  auto manager = make_manager();
  // Without a default input there is nothing to open a stream on, so the switch to always-on fails
  // in the manager.
  devices_->set_default(platform::AudioDirection::Input, std::nullopt);
  auto reply = update_microphone_mode(*app_, *manager, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to update microphone mode: No input device found");
  // The choice is saved before the manager is asked and is not taken back when it fails. The
  // setting therefore reads true while the manager is still on demand.
  EXPECT_EQ(get_microphone_mode(*app_)->dump(), "true");
  EXPECT_EQ(manager->mode(), managers::audio::MicrophoneMode::OnDemand);

  devices_->set_default(platform::AudioDirection::Input, "desk");
  // The same call succeeds once a default input exists. Always-on opens the stream at once, and
  // switching back closes it.
  ASSERT_TRUE(update_microphone_mode(*app_, *manager, true));
  EXPECT_TRUE(manager->stream_open());
  ASSERT_TRUE(update_microphone_mode(*app_, *manager, false));
  EXPECT_FALSE(manager->stream_open());
  EXPECT_EQ(get_microphone_mode(*app_)->dump(), "false");
}

// A choice the settings file cannot keep is the reply's error and is not applied either.
TEST_F(CommandsTest, AChoiceThatCannotBeSavedChangesNothing) {
  auto manager = make_manager();
  // A copy of the whole settings text, so a change by any of the five commands is noticed, not
  // just one in the field it sets.
  const auto before = stored().serialize();
  const auto file = *settings::settings_store_path(*app_);
  // The file's place is taken by a folder: no write can replace it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  // The calls are wrapped so that they run in the loop below, once the file has been replaced, and
  // not while the list is built.
  const std::vector<std::pair<const char*, std::function<Reply()>>> calls{
      {"mode", [&] { return update_microphone_mode(*app_, *manager, true); }},
      {"microphone", [&] { return set_selected_microphone(*app_, *manager, "USB Mic"); }},
      {"clamshell", [&] { return set_clamshell_microphone(*app_, "USB Mic"); }},
      {"channel", [&] { return set_selected_channel(*app_, *manager, 1); }},
      {"output", [&] { return set_selected_output_device(*app_, "Speakers"); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    auto reply = call();
    ASSERT_FALSE(reply);
    // Searching backwards from position 0 can only match at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(reply.error().rfind("Failed to save settings to disk: ", 0), 0u) << reply.error();
  }
  EXPECT_EQ(stored().serialize(), before);
  // Always-on was among the refused choices. The manager is still on demand with no stream open,
  // so a failed save stops the command before it reaches the manager.
  EXPECT_EQ(manager->mode(), managers::audio::MicrophoneMode::OnDemand);
  EXPECT_FALSE(manager->stream_open());
  std::filesystem::remove_all(file);
}

TEST_F(CommandsTest, TheChannelIsStoredOnlyWhenTheManagerTookIt) {
  auto manager = make_manager();
  // A running recording is what makes the manager refuse a new channel.
  auto started = manager->try_start_recording("transcribe", audio_toolkit::VadMode::Off);
  ASSERT_TRUE(started);
  EXPECT_TRUE(is_recording(*manager));
  auto refused = set_selected_channel(*app_, *manager, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to update channel selection: Cannot change the input channel while recording");
  // Here the manager is asked first and the setting is written only once it agrees, the reverse of
  // the microphone mode.
  EXPECT_EQ(stored().selected_channel, std::nullopt);
  // Cancelling ends the recording before it returns, so the channel can be changed straight away.
  manager->cancel_recording();
  EXPECT_FALSE(is_recording(*manager));

  ASSERT_TRUE(set_selected_channel(*app_, *manager, 5));
  EXPECT_EQ(stored().selected_channel, 5);
  // No channel is a choice of its own: it clears the 5 stored just before.
  ASSERT_TRUE(set_selected_channel(*app_, *manager, std::nullopt));
  EXPECT_EQ(stored().selected_channel, std::nullopt);
}

TEST_F(CommandsTest, ChannelCountsOfTheNamedOrDefaultMicrophone) {
  // The default microphone gets two channels so that its answer differs from 1, which is also the
  // answer for an unknown name.
  add_microphone("stereo", "Stereo Mic", 2);
  platform::FakeDeviceSpec broken;
  broken.id = "broken";
  broken.name = std::string("Broken Mic");
  // The device can be listed, but asking for its configuration fails.
  broken.default_config = tl::unexpected(std::string("device busy"));
  devices_->add_device(broken);
  devices_->set_default(platform::AudioDirection::Input, "stereo");

  // "default" is matched in any case here, unlike in the device setters. A name that no device has
  // gives 1 and not an error, while a device that is found but cannot be queried passes its error
  // on.
  const std::pair<const char*, Reply> cases[] = {
      {"DEFAULT", 2}, {"default", 2}, {"Desk Mic", 1}, {"Stereo Mic", 2}, {"Nobody's Mic", 1},
      {"Broken Mic", fail("Failed to get microphone config: device busy")}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(get_microphone_channels(*devices_, name), expected) << name;

  devices_->set_default(platform::AudioDirection::Input, std::nullopt);
  // With no default device the count falls back to 1 as well.
  EXPECT_EQ(get_microphone_channels(*devices_, "Default"), Reply(1));
  // A failed listing is an error even for a microphone that was found before, so the fallback to 1
  // covers only missing devices.
  devices_->fail_listing("sound server gone");
  EXPECT_EQ(get_microphone_channels(*devices_, "Desk Mic"),
            Reply(fail("Failed to list audio devices: sound server gone")));
}

TEST_F(CommandsTest, TestSoundPlaysTheThemeAndIgnoresOtherTypes) {
  devices_->add_device({"spk", platform::AudioDirection::Output, std::string("Speakers"), {}, {}});
  devices_->set_default(platform::AudioDirection::Output, "spk");
  // Sound types are matched exactly, so the capital letter makes this one unknown: a warning is
  // logged, nothing is played and the reply is still null.
  EXPECT_EQ(play_test_sound(*app_, "Start")->dump(), "null");
  EXPECT_TRUE(log_.contains("[murvelle_lib::commands::audio][WARN] Unknown sound type: Start"));
  EXPECT_TRUE(devices_->playbacks().empty());

  EXPECT_EQ(play_test_sound(*app_, "stop")->dump(), "null");
  ASSERT_EQ(devices_->playbacks().size(), 1u);
  EXPECT_EQ(devices_->playbacks()[0].device_id, "spk");

  // The custom theme without its files: logged, still a success.
  change_settings([](auto& s) { s.sound_theme = settings::SoundTheme::Custom; });
  EXPECT_EQ(play_test_sound(*app_, "start")->dump(), "null");
  // Still the one playback from "stop": the missing file added none.
  EXPECT_EQ(devices_->playbacks().size(), 1u);
  bool logged = false;
  // The message contains the full path of the file, which differs between runs, so the start of
  // the line and the file name are looked for separately.
  for (const auto& line : log_.lines())
    logged |= line.find("[murvelle_lib::audio_feedback][ERROR] Failed to play sound '") == 0 &&
              line.find("custom_start.wav") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(CommandsTest, CustomSoundsAreThereWhenSomethingHasTheirName) {
  EXPECT_EQ(check_custom_sounds(*app_)->dump(), R"({"start":false,"stop":false})");
  const auto data = *app_->app_data_dir();
  // Only the presence of the name counts: a folder and an empty file both pass as custom sounds.
  std::filesystem::create_directories(data / "custom_start.wav");
  std::ofstream(data / "custom_stop.wav") << "";
  EXPECT_EQ(check_custom_sounds(*app_)->dump(), R"({"start":true,"stop":true})");
}

TEST(Permission, OverallAccessFollowsTheSwitchesInOrder) {
  constexpr auto A = PermissionAccess::Allowed, D = PermissionAccess::Denied, U = PermissionAccess::Unknown;
  struct Case {
    PermissionAccess device, apps, desktop, overall;
  };
  // A denied device switch settles it. Otherwise the desktop switch decides if it is known, even
  // against the apps switch: {A, D, A} is allowed. If it is unknown, denied apps mean denied, and
  // access is allowed only when both device and apps are; {A, U, U} stays unknown.
  const Case cases[] = {{D, A, A, D}, {D, U, U, D}, {A, D, A, A}, {U, D, A, A}, {A, A, D, D},
                        {U, D, U, D}, {A, A, U, A}, {A, U, U, U}, {U, A, U, U}, {U, U, U, U}};
  for (const auto& c : cases)
    EXPECT_EQ(overall_access(c.device, c.apps, c.desktop), c.overall)
        << access_name(c.device) << access_name(c.apps) << access_name(c.desktop);
}

TEST(Permission, StatusAndPrivacyPageComeFromThePlatform) {
  platform::FakeAudioDevices devices;
  devices.set_consent(platform::ConsentSwitch::Device, PermissionAccess::Allowed);
  devices.set_consent(platform::ConsentSwitch::Apps, PermissionAccess::Denied);
  devices.set_consent(platform::ConsentSwitch::DesktopApps, PermissionAccess::Unknown);
  // The desktop switch is unknown here, so the denied apps switch decides the overall access
  // although the device allows it.
  EXPECT_EQ(get_windows_microphone_permission_status(devices).dump(),
            R"({"supported":true,"overall_access":"denied","device_access":"allowed",)"
            R"("app_access":"denied","desktop_app_access":"unknown"})");

  devices.set_privacy_settings_result(fail("not available on this platform"));
  EXPECT_EQ(open_microphone_privacy_settings(devices).error(),
            "Failed to open Windows microphone privacy settings: not available on this platform");
  // An empty result stands for success, which the command answers with null.
  devices.set_privacy_settings_result({});
  EXPECT_EQ(open_microphone_privacy_settings(devices)->dump(), "null");
}

}  // namespace
}  // namespace murvelle::commands::audio
