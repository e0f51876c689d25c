/*
 * Gives each test a fresh shell, two scripted microphones and its own settings folder. SetUp
 * registers the device layer and the model folder with the shell before a manager can be created
 * from it. Tests change settings or devices first and then call make_manager, and stream_device
 * tells which microphone is open.
 */
#pragma once
// A shell with a scripted device layer, the shipped detector model and a settings store in a
// temporary folder, for the microphone manager and the audio commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::testing {

class AudioAppTest : public ::testing::Test {
 protected:
  // An upper limit for waits, not a delay: a value that arrives sooner ends the wait.
  static constexpr std::chrono::seconds kWait{10};

  void SetUp() override {
    dir_ = temp_.path();
    app_ = platform::FakeShell::create(dir_);
    devices_ = std::make_shared<platform::FakeAudioDevices>();
    add_microphone("desk", "Desk Mic");
    add_microphone("usb", "USB Mic");
    devices_->set_default(platform::AudioDirection::Input, "desk");
    app_->manage<platform::AudioDevices>(devices_);
    app_->manage(std::make_shared<managers::audio::ResourceFolder>(
        managers::audio::ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
  }
  // A live microphone: 10 ms of a quiet tone again and again.
  void add_microphone(const std::string& id, const std::string& name, uint16_t channels = 1) {
    platform::FakeDeviceSpec spec;
    spec.id = id;
    spec.name = name;
    spec.default_config = platform::InputConfig{channels, 16000, std::nullopt, platform::SampleEncoding::I16};
    devices_->add_device(spec);
    // At 16000 Hz, 10 ms are 160 samples per channel, so two channels need 320, or 640 bytes.
    std::vector<int16_t> buffer(160u * channels, 3000);
    std::vector<std::byte> bytes(buffer.size() * 2);
    std::memcpy(bytes.data(), buffer.data(), bytes.size());
    devices_->set_idle_buffer(id, std::move(bytes), std::chrono::milliseconds(10));
  }

  void change_settings(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(settings::update_settings(*app_, change));
  }
  settings::AppSettings stored() { return settings::load_settings(*app_); }

  std::shared_ptr<managers::audio::AudioRecordingManager> make_manager(
      managers::audio::ManagerOptions options = {}) {
    // The error is read only when the check fails, since GoogleTest evaluates the streamed part
    // just then.
    auto made = managers::audio::AudioRecordingManager::create(app_, nullptr, options);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // An empty string means that no stream device is set.
  std::string stream_device(const managers::audio::AudioRecordingManager& manager) {
    auto device = manager.stream_device();
    return device ? device->id() : "";
  }

  // Declared first and so destroyed last, after the shell that uses the folder.
  AppTempDir temp_{"murvelle_amgr"};
  std::filesystem::path dir_;
  std::shared_ptr<platform::FakeShell> app_;
  std::shared_ptr<platform::FakeAudioDevices> devices_;
};

}  // namespace murvelle::testing
