#pragma once
// The start and stop sounds: decoded from a file, played on the chosen output device at the
// feedback volume. Nothing is kept between sounds: each one reads its settings, chooses and
// opens its device, plays to the end and closes it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_devices.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::audio_feedback {

inline constexpr std::string_view kLogTarget = "murvelle_lib::audio_feedback";

// "resources/<theme>_<kind>.wav": a shipped theme's sound (theme "marimba" or "pop", kind
// "start" or "stop"), relative to the program's folder.
std::string theme_sound_resource(std::string_view theme, std::string_view kind);
// "custom_<kind>.wav": a user's own sound in the data folder.
std::string custom_sound_file_name(std::string_view kind);
// True when anything, a folder too, exists at data_dir / "custom_<kind>.wav"; false when the
// data folder is unknown. The file is not examined.
bool custom_sound_exists(const Result<std::filesystem::path>& data_dir, std::string_view kind);

// Where a sound goes: the output device by friendly name (absent or exactly "Default": the
// system's default) and a linear volume applied to every sample, as stored (unclamped).
struct OutputChoice {
  std::optional<std::string> selected_output_device;
  float volume = 1.0f;
};

// Decodes a sound file, recognised by its content whatever its name says. A file that cannot
// be opened gives the system's I/O error; one that cannot be decoded, the decoder's.
Result<platform::PcmSound> decode_sound_file(const std::filesystem::path& path);

// Chooses the device, decodes the file and plays it to the end.
Result<void> play_feedback_sound(platform::AudioDevices& devices, const OutputChoice& choice,
                                 const std::filesystem::path& path);
// The same; a failure is logged ("Failed to play sound '{}': {}") and goes no further.
void play_sound(platform::AudioDevices& devices, const OutputChoice& choice,
                const std::filesystem::path& path);

// Logs "Failed to play sound '{}': {}" under the module's target.
void log_play_failure(const std::filesystem::path& path, const std::string& error);

// Plays sounds without holding up the caller, each on a thread of its own, so that two sounds
// in quick succession overlap. The destructor waits for the sounds still playing.
class SoundPlayer {
 public:
  using Play = std::function<void(const std::filesystem::path& path)>;
  explicit SoundPlayer(Play play);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  void play_detached(std::filesystem::path path);

 private:
  struct Finished {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
  };
  void reap();  // joins the threads that are done; threads_mutex_ held

  Play play_;
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

// The application-level forms: the device layer is the `platform::AudioDevices` in the
// managed state, the settings are loaded afresh for every sound.
Result<void> play_feedback_sound(const platform::AppHandle& app, const std::filesystem::path& path);
void play_sound(const platform::AppHandle& app, const std::filesystem::path& path);
// Plays on the application's SoundPlayer (managed state, created on first use).
void play_sound_detached(const platform::AppHandle& app, std::filesystem::path path);
bool custom_sound_exists(const platform::AppHandle& app, std::string_view kind);

}  // namespace murvelle::audio_feedback
