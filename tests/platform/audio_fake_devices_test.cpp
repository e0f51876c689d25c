// The scripted device layer that the recorder's tests stand on, and the PulseAudio layer's
// behaviour when no server answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/fake_audio_devices.hpp"
#include "platform/linux/pulse_audio_devices.hpp"

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;

// The direction is left at the spec's default, which the tests below rely on being Input; output()
// starts from the same spec and changes just that field.
FakeDeviceSpec input(std::string id, std::string name) {
  FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  return spec;
}

FakeDeviceSpec output(std::string id, std::string name) {
  auto spec = input(std::move(id), std::move(name));
  spec.direction = AudioDirection::Output;
  return spec;
}

// What one stream's callbacks saw.
struct Captured {
  // Guards the buffers, the errors and the thread id, which the callbacks write on the stream's
  // thread while the test reads them on its own.
  std::mutex mutex;
  std::vector<std::vector<int16_t>> buffers;
  std::vector<std::string> errors;
  // The thread that delivered the latest buffer; each delivery overwrites it.
  std::thread::id thread;
  std::condition_variable got_error;

  // The callback holds a pointer to this object, so a Captured must outlive the stream it is given
  // to. The tests declare it before the stream, so it is destroyed after it.
  CaptureCallback data() {
    return [this](const CaptureBuffer& buffer) {
      std::lock_guard lock(mutex);
      thread = std::this_thread::get_id();
      auto samples = buffer.samples<int16_t>();
      // The samples are copied out, so the record does not depend on how long the delivered buffer
      // lives.
      buffers.emplace_back(samples.begin(), samples.end());
    };
  }
  StreamErrorCallback error() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex);
      errors.push_back(message);
      got_error.notify_all();
    };
  }
};

TEST(FakeAudioDevices, ListsDevicesPerDirectionInOrderAndFollowsUnplugs) {
  FakeAudioDevices devices;
  devices.add_device(input("a", "Mic A"));
  devices.add_device(output("s", "Speaker"));
  devices.add_device(input("b", "Mic B"));
  // The default is not the first input added, so the check below can tell a real default from a
  // plain first entry.
  devices.set_default(AudioDirection::Input, "b");

  auto inputs = devices.devices(AudioDirection::Input);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0]->id(), "a");
  EXPECT_EQ((*inputs)[1]->id(), "b");
  EXPECT_EQ(devices.default_device(AudioDirection::Input)->id(), "b");
  // Adding a speaker does not make it the default: without a set_default for its direction the
  // answer is null.
  EXPECT_EQ(devices.default_device(AudioDirection::Output), nullptr);

  devices.unplug("b");
  EXPECT_EQ(devices.devices(AudioDirection::Input)->size(), 1u);
  // Losing the default leaves no default at all; the layer does not fall back to "a", which is
  // still listed.
  EXPECT_EQ(devices.default_device(AudioDirection::Input), nullptr);

  devices.fail_listing("enumeration failed");
  EXPECT_EQ(devices.devices(AudioDirection::Input).error(), "enumeration failed");
}

TEST(FakeAudioDevices, DeliversPushedBuffersInOrderOnTheStreamsOwnThreadOnlyWhilePlaying) {
  FakeAudioDevices devices;
  devices.add_device(input("mic", "Mic"));
  // Pushed before a stream exists. The buffer is kept for the device and has to come out first
  // once a stream plays.
  devices.push_samples<int16_t>("mic", {1, 2});
  Captured captured;
  auto stream = devices.build_input_stream(*devices.device_by_id(AudioDirection::Input, "mic"),
                                           {1, 16000}, SampleEncoding::I16, captured.data(),
                                           captured.error());
  ASSERT_TRUE(stream) << stream.error();
  devices.push_samples<int16_t>("mic", {3});
  // A built stream does not run yet, so the wait has to last its full 50 ms and give up.
  EXPECT_FALSE(devices.wait_delivered("mic", 1, 50ms)) << "nothing flows before play";

  ASSERT_TRUE((*stream)->play());
  // The count is of buffers, not samples, and runs from the start: {1, 2} and {3} make two.
  ASSERT_TRUE(devices.wait_delivered("mic", 2, 5s));
  // While stalled the device holds back what is pushed, so the third buffer arrives only after the
  // stall is lifted.
  devices.stall("mic", true);
  devices.push_samples<int16_t>("mic", {4});
  EXPECT_FALSE(devices.wait_delivered("mic", 3, 50ms));
  devices.stall("mic", false);
  ASSERT_TRUE(devices.wait_delivered("mic", 3, 5s));

  // The stream is still open here, so its thread may be running and the record is read under the
  // lock.
  std::lock_guard lock(captured.mutex);
  EXPECT_EQ(captured.buffers, (std::vector<std::vector<int16_t>>{{1, 2}, {3}, {4}}));
  EXPECT_NE(captured.thread, std::this_thread::get_id());
}

TEST(FakeAudioDevices, UnplugReportsOnceAndStopsDelivery) {
  FakeAudioDevices devices;
  devices.add_device(input("mic", "Mic"));
  // Four bytes are one frame of two I16 channels, matching the stereo stream built below. No
  // samples are pushed in this test, so whatever arrives is this buffer repeated.
  devices.set_idle_buffer("mic", std::vector<std::byte>(4), 1ms);
  Captured captured;
  auto stream = devices.build_input_stream(*devices.device_by_id(AudioDirection::Input, "mic"),
                                           {2, 48000}, SampleEncoding::I16, captured.data(),
                                           captured.error());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(devices.wait_delivered("mic", 3, 5s)) << "the idle buffer repeats";

  devices.unplug("mic", "gone");
  {
    std::unique_lock lock(captured.mutex);
    // The predicate covers an error that came before the wait began as well as a spurious wakeup.
    // The enclosing block releases the lock before the stream is reset: a callback waiting for the
    // mutex would otherwise keep the join from finishing.
    ASSERT_TRUE(captured.got_error.wait_for(lock, 5s, [&] { return !captured.errors.empty(); }));
  }
  // Read after the error was seen and before the join. A buffer delivered later would make the
  // captured count larger than this one.
  const size_t delivered = devices.delivered("mic");
  stream->reset();  // joins the capture thread
  std::lock_guard lock(captured.mutex);
  EXPECT_EQ(captured.errors, std::vector<std::string>{"gone"});
  EXPECT_EQ(captured.buffers.size(), delivered) << "nothing after the unplug";
  // The record of a stream outlives the stream itself, so its settings and closed flag can still
  // be checked after the reset.
  ASSERT_EQ(devices.streams().size(), 1u);
  EXPECT_EQ(devices.streams()[0].settings, (StreamSettings{2, 48000}));
  EXPECT_TRUE(devices.streams()[0].closed);
}

TEST(FakeAudioDevices, ScriptedFailuresApplyOnce) {
  FakeAudioDevices devices;
  devices.add_device(input("mic", "Mic"));
  auto mic = *devices.device_by_id(AudioDirection::Input, "mic");
  devices.fail_next_build("busy");
  // The scripted failure comes back before the callbacks matter, so empty ones are enough.
  EXPECT_EQ(devices.build_input_stream(mic, {}, SampleEncoding::F32, {}, {}).error(), "busy");
  devices.fail_next_play("cannot start");
  // The failure was used up by the build above, so this one succeeds and meets the scripted play
  // failure instead.
  auto stream = devices.build_input_stream(mic, {}, SampleEncoding::F32, [](auto&) {}, [](auto&) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->play().error(), "cannot start");
  // A failed play leaves the stream usable: the second call on the same stream succeeds.
  EXPECT_TRUE((*stream)->play());
  EXPECT_EQ(devices.build_input_stream(nullptr, {}, SampleEncoding::F32, {}, {}).error(),
            "No input device found");
}

TEST(FakeAudioDevices, RecordsPlaybackAndMute) {
  FakeAudioDevices devices;
  devices.add_device(output("spk", "Speaker"));
  PcmSound sound{8000, 1, {0.5f, -0.5f}};
  ASSERT_TRUE(devices.play_sound(*devices.device_by_id(AudioDirection::Output, "spk"), sound));
  ASSERT_EQ(devices.playbacks().size(), 1u);
  EXPECT_EQ(devices.playbacks()[0].sound.samples, sound.samples);

  ASSERT_TRUE(devices.set_default_output_mute(true));
  // The star reads the mute value out of the result. Without it, as in the check after
  // fail_mute_read, the test asks whether the read itself worked.
  EXPECT_TRUE(*devices.default_output_muted());
  devices.fail_mute_read("no endpoint");
  EXPECT_FALSE(devices.default_output_muted());
  // Only the set is logged; the two reads leave no entry.
  EXPECT_EQ(devices.mute_calls(), std::vector<bool>{true});
}

// A server that is not there must give errors at once, not hang a caller.
TEST(PulseAudioDevices, WithoutAServerEveryOperationFails) {
  // The socket path does not exist, so connecting fails at once and the 2000 ms bound is not what
  // ends the calls.
  auto devices = make_pulse_audio_devices({"test", 2000ms, "unix:/nonexistent/murvelle-pulse"});
  auto listed = devices->devices(AudioDirection::Input);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("Failed to connect to the sound server"), std::string::npos)
      << listed.error();
  // The lookup of a default has no room for an error text, so a missing server shows as null here.
  EXPECT_EQ(devices->default_device(AudioDirection::Output), nullptr);
  EXPECT_FALSE(devices->default_output_muted());
  EXPECT_FALSE(devices->set_default_output_mute(true));
  // A null speaker gets its own message rather than the connection error that the listing gave.
  EXPECT_EQ(devices->play_sound(nullptr, {}).error(), "No output device available");
  EXPECT_EQ(devices->microphone_consent(ConsentSwitch::Device), PermissionAccess::Unknown);
  EXPECT_FALSE(devices->open_microphone_privacy_settings());
}

}  // namespace
}  // namespace murvelle::platform
