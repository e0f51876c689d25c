/*
 * Feeds scripted devices to the device listing and checks both the entries and the JSON replies
 * built from them. The table test lists each direction, turns the result into a reply and compares
 * it with a fixed default entry followed by the expected devices. The later tests cover the JSON
 * text, the error messages and the lookup by name. An entry's index is its position within its
 * direction, written as a string, so order matters throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "managers/audio/device_list.hpp"
#include "platform/fake/fake_audio_devices.hpp"

namespace murvelle::managers::audio {
namespace {

using platform::AudioDirection;
using platform::FakeAudioDevices;
using platform::FakeDeviceSpec;

// The name is a Result so that a case can describe a device whose name cannot be read.
struct Device {
  AudioDirection direction;
  Result<std::string> name;
};

struct Case {
  const char* what;
  std::vector<Device> devices;
  std::vector<AudioDevice> microphones;  // after the default entry
  std::vector<AudioDevice> outputs;
};

// Not a real device: its index is the word "default", so it cannot clash with the numbered
// entries.
const AudioDevice kDefault{"default", "Default", true};

class DeviceListTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceListTest, RepliesTheDefaultEntryThenEveryDeviceOfTheDirection) {
  FakeAudioDevices fake;
  int n = 0;
  for (const auto& d : GetParam().devices) {
    FakeDeviceSpec spec;
    // The ids count across both directions, while the expected indexes do not. In "directions
    // counted apart" the HDMI output is dev3, yet its index is "1".
    spec.id = "dev" + std::to_string(n++);
    spec.direction = d.direction;
    spec.name = d.name;
    fake.add_device(spec);
  }
  // Which device the system calls default changes nothing in the reply.
  fake.set_default(AudioDirection::Input, "dev1");

  // Puts the default entry in front, so the cases list real devices only.
  auto expect = [](std::vector<AudioDevice> tail) {
    tail.insert(tail.begin(), kDefault);
    return tail;
  };
  auto microphones = list_input_devices(fake);
  auto outputs = list_output_devices(fake);
  ASSERT_TRUE(microphones && outputs);
  EXPECT_EQ(reply_devices(*microphones), expect(GetParam().microphones));
  EXPECT_EQ(reply_devices(*outputs), expect(GetParam().outputs));
  // Each entry keeps its device, even when the name was unreadable and is shown as "Unknown".
  for (const auto& entry : *microphones) EXPECT_TRUE(entry.device);
}

const auto kIn = AudioDirection::Input;
const auto kOut = AudioDirection::Output;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListTest,
    ::testing::Values(
        Case{"no devices", {}, {}, {}},
        Case{"same friendly name twice",
             {{kIn, std::string("USB Mic")}, {kIn, std::string("USB Mic")}},
             {{"0", "USB Mic", false}, {"1", "USB Mic", false}},
             {}},
        Case{"unreadable name keeps its index",
             {{kIn, fail("property store unavailable")}, {kIn, std::string("Headset")}},
             {{"0", "Unknown", false}, {"1", "Headset", false}},
             {}},
        Case{"directions counted apart",
             {{kIn, std::string("Mic A")}, {kOut, std::string("Speakers")},
              {kIn, std::string("Mic B")}, {kOut, std::string("HDMI")}},
             {{"0", "Mic A", false}, {"1", "Mic B", false}},
             {{"0", "Speakers", false}, {"1", "HDMI", false}}},
        Case{"malformed name repaired",
             {{kIn, std::string("Mic \xFF\xC3")}},
             {{"0", "Mic \xEF\xBF\xBD\xEF\xBF\xBD", false}},
             {}}),
    [](const auto& info) {
      // GoogleTest does not accept spaces in parameter names, so they become underscores.
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(DeviceListCommands, ReplyJsonKeepsTheKeyOrder) {
  FakeAudioDevices fake;
  FakeDeviceSpec mic;
  mic.id = "m";
  mic.name = std::string("Built-in Mic");
  fake.add_device(mic);
  auto reply = get_available_microphones(fake);
  ASSERT_TRUE(reply);
  // Compares the dumped text, because comparing JSON values could miss a change in key order.
  EXPECT_EQ(reply->dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Built-in Mic","is_default":false}])");
  EXPECT_EQ(get_available_output_devices(fake)->dump(),
            R"([{"index":"default","name":"Default","is_default":true}])");
}

// A failed listing is an error, not an empty list: a caller must not take it for "the
// chosen microphone is gone".
TEST(DeviceListCommands, FailedListingIsReportedWithTheCommandsMessage) {
  FakeAudioDevices fake;
  fake.fail_listing("sound server gone");
  EXPECT_EQ(list_input_devices(fake).error(), "sound server gone");
  EXPECT_EQ(get_available_microphones(fake).error(),
            "Failed to list audio devices: sound server gone");
  EXPECT_EQ(get_available_output_devices(fake).error(),
            "Failed to list output devices: sound server gone");
}

TEST(DeviceListCommands, NameLookupTakesTheFirstExactMatch) {
  // The lookup is case-sensitive, and of two equal names the first wins, so the second "Mic"
  // cannot be reached by name.
  std::vector<DeviceEntry> entries{{"0", "Mic", nullptr}, {"1", "mic", nullptr}, {"2", "Mic", nullptr}};
  EXPECT_EQ(find_by_name(entries, "Mic")->index, "0");
  EXPECT_EQ(find_by_name(entries, "mic")->index, "1");
  EXPECT_EQ(find_by_name(entries, "MIC"), nullptr);
}

}  // namespace
}  // namespace murvelle::managers::audio
