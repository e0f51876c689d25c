/*
 * Finds, decodes and plays feedback sounds, and runs them on background threads. Playing picks the
 * output device first, then decodes the whole file into memory, scales the samples and hands them
 * to the device layer. SoundPlayer starts one thread per sound; a thread reports its id in a
 * shared list when done, and the next sound or the destructor joins it. Two mutexes divide the
 * state: one guards the thread list, the other the finished ids.
 */
#include "audio_feedback/audio_feedback.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "lib/logging.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::audio_feedback {
namespace {

struct SndfileClose {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileClose>;

}  // namespace

std::string theme_sound_resource(std::string_view theme, std::string_view kind) {
  return "resources/" + std::string(theme) + "_" + std::string(kind) + ".wav";
}

std::string custom_sound_file_name(std::string_view kind) {
  return "custom_" + std::string(kind) + ".wav";
}

// The link itself is examined, not its target, so a dangling link counts as existing. A failed
// query gives false instead of throwing.
bool custom_sound_exists(const Result<std::filesystem::path>& data_dir, std::string_view kind) {
  if (!data_dir) return false;
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(*data_dir / custom_sound_file_name(kind), ec));
}

Result<platform::PcmSound> decode_sound_file(const std::filesystem::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  // Opening a folder read-only succeeds, so it has to be turned away here to give the system's own
  // error text.
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));

  SF_INFO info{};
  // SF_FALSE leaves the descriptor with `fd`. Being declared later, `file` is destroyed first,
  // while the descriptor is still open.
  SndfilePtr file(sf_open_fd(fd.get(), SFM_READ, &info, SF_FALSE));
  if (!file) return fail(sf_strerror(nullptr));
  // 0xFFFF is the largest count that the 16-bit channel field below can hold.
  if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0)
    return fail("the file holds no playable audio");
  platform::PcmSound sound;
  sound.sample_rate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint16_t>(info.channels);
  sound.samples.resize(static_cast<size_t>(info.frames) * sound.channels);
  const sf_count_t got = sf_readf_float(file.get(), sound.samples.data(), info.frames);
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return fail(sf_strerror(file.get()));
  // Keeps only what was really read: if the header states 1000 stereo frames and 900 arrive, 2000
  // samples shrink to 1800.
  sound.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * sound.channels);
  return sound;
}

// The device is settled before the file is touched, so without one the caller gets the device
// error even if the file is bad too. A wanted device that is not listed falls back to the default,
// but a failure to list the devices, or to read a name before the match, ends the call.
Result<void> play_feedback_sound(platform::AudioDevices& devices, const OutputChoice& choice,
                                 const std::filesystem::path& path) {
  using platform::AudioDirection;
  platform::DeviceHandle device;
  const auto& wanted = choice.selected_output_device;
  if (!wanted || *wanted == "Default") {
    logging::debug(kLogTarget, "Using default device");
    device = devices.default_device(AudioDirection::Output);
  } else {
    auto outputs = devices.devices(AudioDirection::Output);
    if (!outputs) return fail(outputs.error());
    for (const auto& candidate : *outputs) {
      auto name = candidate->name();
      if (!name) return fail(name.error());
      if (*name == *wanted) {
        device = candidate;
        break;
      }
    }
    if (!device) {
      logging::warn(kLogTarget, "Device '{}' not found, using default device", *wanted);
      device = devices.default_device(AudioDirection::Output);
    }
  }
  // No default device: the layer says why.
  if (!device) return devices.play_sound(nullptr, {});

  auto sound = decode_sound_file(path);
  if (!sound) return fail(sound.error());
  for (auto& sample : sound->samples) sample *= choice.volume;
  return devices.play_sound(device, *sound);
}

void log_play_failure(const std::filesystem::path& path, const std::string& error) {
  logging::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), error);
}

void play_sound(platform::AudioDevices& devices, const OutputChoice& choice,
                const std::filesystem::path& path) {
  auto played = play_feedback_sound(devices, choice, path);
  if (!played) log_play_failure(path, played.error());
}

SoundPlayer::SoundPlayer(Play play) : play_(std::move(play)) {}

SoundPlayer::~SoundPlayer() {
  // Holding this lock while joining does not block a thread's closing bookkeeping, which takes
  // only the mutex in Finished.
  std::lock_guard lock(threads_mutex_);
  for (auto& thread : threads_) {
    // The last owner may let go of the player from one of its own sounds: that thread only
    // touches state it shares by itself, so it may finish on its own.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

// Threads that ended since the last call are joined here first, so the list does not grow with
// every sound played.
void SoundPlayer::play_detached(std::filesystem::path path) {
  std::lock_guard lock(threads_mutex_);
  reap();
  // Captures copies and the shared Finished, not `this`, because a thread detached by the
  // destructor outlives the player.
  threads_.emplace_back([play = play_, finished = finished_, path = std::move(path)] {
    // An exception leaving a thread's function would terminate the whole program.
    try {
      play(path);
    } catch (const std::exception& e) {
      logging::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), e.what());
    } catch (...) {
      logging::error(kLogTarget, "Failed to play sound '{}': unknown exception", path.string());
    }
    // Reported as the last step, so whoever joins this id waits only for the thread to exit.
    std::lock_guard done(finished->mutex);
    finished->ids.push_back(std::this_thread::get_id());
  });
}

void SoundPlayer::reap() {
  std::vector<std::thread::id> ids;
  {
    std::lock_guard done(finished_->mutex);
    // Takes the ids out under the lock and joins after releasing it, so that other sounds can
    // report their end meanwhile.
    ids.swap(finished_->ids);
  }
  for (auto id : ids)
    for (auto it = threads_.begin(); it != threads_.end(); ++it)
      if (it->get_id() == id) {
        it->join();
        // Erasing invalidates the iterator, so the inner loop must stop here; an id belongs to one
        // thread until that thread is joined.
        threads_.erase(it);
        break;
      }
}

}  // namespace murvelle::audio_feedback
