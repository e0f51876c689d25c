/*
 * Plays out scripted audio devices in memory. Script calls such as push and stall change one
 * mutex-guarded Hub and signal its condition variable; each built stream has a capture thread that
 * wakes on that signal, takes a buffer from its device and runs the callback with the mutex
 * released. The streams share ownership of the Hub, so they can go on after the FakeAudioDevices
 * is gone. Handles and streams know a device only by id and look it up again when they need it, so
 * an unplug affects those that already exist. A stream must be built and then played before
 * buffers reach it.
 */
#include "platform/fake/fake_audio_devices.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>

namespace murvelle::platform {

// Pointers and references into `devices` hold only while `mutex` is held, because add_device may
// erase an entry and unplug may mark one absent as soon as it is released.
struct FakeAudioDevices::Hub {
  struct Device {
    FakeDeviceSpec spec;
    bool present = true;
    bool placeholder = false;  // scripted before the device was added
    bool stalled = false;
    std::deque<std::vector<std::byte>> queue;
    std::vector<std::byte> idle;
    std::chrono::milliseconds idle_period{10};
    // Counts buffers whose callback has returned, whichever stream took them.
    size_t delivered = 0;
  };
  // The Hub keeps this after the stream object is destroyed, so the record of a closed stream can
  // still be read.
  struct Stream {
    StreamRecord record;
    std::optional<std::string> error;
    // Set just before the error callback runs; from then on the stream gets no more buffers.
    bool error_sent = false;
    bool stop = false;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Device> devices;
  // Held as ids, so a default can be named before its device is added.
  std::optional<std::string> default_input, default_output;
  // list_error stays until it is cleared; the other three are used up by the call they fail.
  std::optional<std::string> list_error, build_error, play_error, playback_error;
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<PlaybackRecord> playbacks;
  bool muted = false;
  std::optional<std::string> mute_read_error, mute_write_error;
  std::vector<bool> mute_calls;
  std::map<ConsentSwitch, PermissionAccess> consent;
  Result<void> privacy = fail("there are no microphone privacy settings on this platform");

  // Mutex held.
  Device* find(const std::string& id) {
    // Unplugged entries stay in the list, so one id can occur several times; searching from the
    // back finds the newest present one.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it)
      if (it->present && it->spec.id == id) return &*it;
    return nullptr;
  }
  // The latest device of that id, present or not.
  Device* find_any(const std::string& id) {
    if (auto* d = find(id)) return d;
    // Keeps the count readable after an unplug: with 3 buffers delivered, delivered() still gives
    // 3. A later push for that id adds a placeholder behind the old entry, and the count then
    // reads 0.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it)
      if (it->spec.id == id) return &*it;
    return nullptr;
  }
  // Finds where to script an id: the present device, else its placeholder, else a new placeholder.
  // An unplugged entry is passed over, so what is pushed after an unplug waits for the next
  // add_device of that id.
  Device& require(const std::string& id) {
    if (auto* d = find(id)) return *d;
    for (auto& d : devices)
      if (d.placeholder && d.spec.id == id) return d;
    devices.emplace_back();
    devices.back().spec.id = id;
    devices.back().present = false;
    devices.back().placeholder = true;
    return devices.back();
  }
};

namespace {

// Holds its own copy of the spec, so a handle keeps answering after its device is unplugged;
// opening or playing through it then fails at the lookup by id.
class FakeEndpoint final : public AudioEndpoint {
 public:
  explicit FakeEndpoint(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
  AudioDirection direction() const override { return spec_.direction; }
  const std::string& id() const override { return spec_.id; }
  Result<std::string> name() const override { return spec_.name; }
  Result<InputConfig> default_input_config() const override { return spec_.default_config; }
  Result<std::vector<InputConfigRange>> supported_input_configs() const override {
    return spec_.supported_configs;
  }

 private:
  FakeDeviceSpec spec_;
};

// An exception that left the capture thread's function would end the process, so it stops here. A
// data callback that throws still counts as a delivery.
template <class F>
void guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    // The real layer logs and carries on; so does the fake.
  }
}

class FakeInputStream final : public InputStream {
 public:
  using Hub = FakeAudioDevices::Hub;

  // The thread starts inside the initializer list and uses the other members at once, so `thread_`
  // has to stay the last one declared.
  FakeInputStream(std::shared_ptr<Hub> hub, std::shared_ptr<Hub::Stream> state,
                  CaptureCallback on_data, StreamErrorCallback on_error)
      : hub_(std::move(hub)),
        state_(std::move(state)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        thread_([this] { run(); }) {}

  // Sets `stop` under the mutex so the waiting thread can't miss it, then joins. A callback
  // already running finishes first, and none runs once this returns. The stream must not be
  // destroyed from its own callback, as the thread would then join itself.
  ~FakeInputStream() override {
    {
      std::lock_guard lock(hub_->mutex);
      state_->stop = true;
      state_->record.closed = true;
      state_->record.playing = false;
    }
    hub_->changed.notify_all();
    thread_.join();
  }

  Result<void> play() override {
    {
      std::lock_guard lock(hub_->mutex);
      // A scripted failure is used up here and leaves `playing` false, so a second play() can
      // succeed.
      if (hub_->play_error) {
        auto message = std::move(*hub_->play_error);
        hub_->play_error.reset();
        return fail(std::move(message));
      }
      state_->record.playing = true;
    }
    hub_->changed.notify_all();
    return {};
  }

 private:
  // Holds the mutex except while a callback runs. Each pass looks at the state afresh, in the
  // order stop, error, pushed buffer, idle buffer, and sleeps if there is nothing to do; a wake-up
  // without cause therefore does no harm.
  void run() {
    using Clock = std::chrono::steady_clock;
    // Already due, so the first idle buffer goes out without waiting a period.
    auto next_idle = Clock::now();
    std::unique_lock lock(hub_->mutex);
    const std::string id = state_->record.device_id;
    while (!state_->stop) {
      if (state_->error && !state_->error_sent) {
        state_->error_sent = true;
        auto message = *state_->error;
        // Released so that the callback can call back into the device layer, which locks this same
        // mutex.
        lock.unlock();
        guarded([&] { on_error_(message); });
        lock.lock();
        continue;
      }
      auto* device = hub_->find(id);
      // A stream that has reported its error stays silent even if a device of the same id is added
      // again.
      const bool can = state_->record.playing && !state_->error_sent && device && !device->stalled;
      std::vector<std::byte> buffer;
      if (can && !device->queue.empty()) {
        // Taken off the queue before unlocking, so two streams on one device never get the same
        // pushed buffer.
        buffer = std::move(device->queue.front());
        device->queue.pop_front();
      } else if (can && !device->idle.empty()) {
        if (Clock::now() < next_idle) {
          // Sleeps until the deadline, but a push or a stop wakes it early and is seen on the next
          // pass.
          hub_->changed.wait_until(lock, next_idle);
          continue;
        }
        // Copied, since the idle buffer is sent again. The next one is timed from before the
        // callback: with a period of 10 ms and a callback of 4 ms, it is due 6 ms after the
        // callback returns.
        buffer = device->idle;
        next_idle = Clock::now() + device->idle_period;
      } else {
        hub_->changed.wait(lock);
        continue;
      }
      lock.unlock();
      CaptureBuffer view{buffer, state_->record.encoding, state_->record.settings.channels};
      guarded([&] { on_data_(view); });
      lock.lock();
      // Counted after the callback, so wait_delivered returns only when the receiver has handled
      // the buffer. The device is looked up again because it may have been unplugged or moved in
      // the list meanwhile.
      if (auto* d = hub_->find_any(id)) ++d->delivered;
      hub_->changed.notify_all();
    }
  }

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Hub::Stream> state_;
  CaptureCallback on_data_;
  StreamErrorCallback on_error_;
  std::thread thread_;
};

// Moving from an optional leaves it engaged with a moved-from value; without the reset the
// scripted failure would fire again.
std::optional<std::string> take(std::optional<std::string>& slot) {
  auto value = std::move(slot);
  slot.reset();
  return value;
}

}  // namespace

FakeAudioDevices::FakeAudioDevices() : hub_(std::make_shared<Hub>()) {}
FakeAudioDevices::~FakeAudioDevices() = default;

void FakeAudioDevices::add_device(FakeDeviceSpec spec) {
  std::lock_guard lock(hub_->mutex);
  // What was scripted for the id before it was added is kept.
  Hub::Device device;
  device.spec = spec;
  // Takes over the placeholder's queue, idle buffer, stall and count. The entry moves to the back,
  // so listing follows the order of add_device calls and not the order in which ids were first
  // scripted.
  for (auto it = hub_->devices.begin(); it != hub_->devices.end(); ++it)
    if (it->placeholder && it->spec.id == spec.id) {
      device = std::move(*it);
      device.spec = spec;
      device.present = true;
      device.placeholder = false;
      hub_->devices.erase(it);
      break;
    }
  hub_->devices.push_back(std::move(device));
}

void FakeAudioDevices::unplug(const std::string& id, const std::string& message) {
  {
    std::lock_guard lock(hub_->mutex);
    // The entry stays in the list with its unsent buffers, which a later device of the same id
    // does not inherit.
    if (auto* d = hub_->find(id)) d->present = false;
    // Streams that were built but not played get the error too. One that already has an error
    // keeps its first message.
    for (auto& s : hub_->streams)
      if (s->record.device_id == id && !s->record.closed && !s->error) s->error = message;
  }
  hub_->changed.notify_all();
}

void FakeAudioDevices::set_default(AudioDirection direction, std::optional<std::string> id) {
  std::lock_guard lock(hub_->mutex);
  (direction == AudioDirection::Input ? hub_->default_input : hub_->default_output) = std::move(id);
}

void FakeAudioDevices::fail_listing(std::optional<std::string> message) {
  std::lock_guard lock(hub_->mutex);
  hub_->list_error = std::move(message);
}
void FakeAudioDevices::fail_next_build(std::string message) {
  std::lock_guard lock(hub_->mutex);
  hub_->build_error = std::move(message);
}
void FakeAudioDevices::fail_next_play(std::string message) {
  std::lock_guard lock(hub_->mutex);
  hub_->play_error = std::move(message);
}
void FakeAudioDevices::fail_next_playback(std::string message) {
  std::lock_guard lock(hub_->mutex);
  hub_->playback_error = std::move(message);
}

void FakeAudioDevices::push(const std::string& id, std::vector<std::byte> bytes) {
  {
    std::lock_guard lock(hub_->mutex);
    hub_->require(id).queue.push_back(std::move(bytes));
  }
  hub_->changed.notify_all();
}

// A new period counts from the next delivery. If the last idle buffer set a deadline 1000 ms
// ahead, a change to 10 ms still waits for that deadline first.
void FakeAudioDevices::set_idle_buffer(const std::string& id, std::vector<std::byte> bytes,
                                       std::chrono::milliseconds period) {
  {
    std::lock_guard lock(hub_->mutex);
    auto& d = hub_->require(id);
    d.idle = std::move(bytes);
    d.idle_period = period;
  }
  hub_->changed.notify_all();
}

void FakeAudioDevices::stall(const std::string& id, bool stalled) {
  {
    std::lock_guard lock(hub_->mutex);
    hub_->require(id).stalled = stalled;
  }
  // A stream on a stalled device sleeps without a deadline, so releasing it has to signal.
  hub_->changed.notify_all();
}

bool FakeAudioDevices::wait_delivered(const std::string& id, size_t count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_->mutex);
  // The count runs from the start, not from this call: with 2 delivered, waiting for one more
  // means asking for 3. An id that was never added or scripted gives false even for a count of 0.
  return hub_->changed.wait_for(lock, timeout, [&] {
    auto* d = hub_->find_any(id);
    return d && d->delivered >= count;
  });
}

size_t FakeAudioDevices::delivered(const std::string& id) const {
  std::lock_guard lock(hub_->mutex);
  auto* d = hub_->find_any(id);
  return d ? d->delivered : 0;
}

void FakeAudioDevices::set_muted(bool muted) {
  std::lock_guard lock(hub_->mutex);
  hub_->muted = muted;
}
void FakeAudioDevices::fail_mute_read(std::optional<std::string> message) {
  std::lock_guard lock(hub_->mutex);
  hub_->mute_read_error = std::move(message);
}
void FakeAudioDevices::fail_mute_write(std::optional<std::string> message) {
  std::lock_guard lock(hub_->mutex);
  hub_->mute_write_error = std::move(message);
}
void FakeAudioDevices::set_consent(ConsentSwitch which, PermissionAccess access) {
  std::lock_guard lock(hub_->mutex);
  hub_->consent[which] = access;
}
void FakeAudioDevices::set_privacy_settings_result(Result<void> result) {
  std::lock_guard lock(hub_->mutex);
  hub_->privacy = std::move(result);
}

std::vector<FakeAudioDevices::StreamRecord> FakeAudioDevices::streams() const {
  std::lock_guard lock(hub_->mutex);
  std::vector<StreamRecord> out;
  for (const auto& s : hub_->streams) out.push_back(s->record);
  return out;
}

// A stream whose device was unplugged still counts as open until the stream object is destroyed.
size_t FakeAudioDevices::open_streams(const std::string& id) const {
  std::lock_guard lock(hub_->mutex);
  return static_cast<size_t>(std::count_if(hub_->streams.begin(), hub_->streams.end(), [&](auto& s) {
    return s->record.device_id == id && !s->record.closed;
  }));
}

std::vector<FakeAudioDevices::PlaybackRecord> FakeAudioDevices::playbacks() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->playbacks;
}

bool FakeAudioDevices::muted() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->muted;
}

std::vector<bool> FakeAudioDevices::mute_calls() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->mute_calls;
}

Result<std::vector<DeviceHandle>> FakeAudioDevices::devices(AudioDirection direction) {
  std::lock_guard lock(hub_->mutex);
  if (hub_->list_error) return fail(*hub_->list_error);
  std::vector<DeviceHandle> out;
  for (const auto& d : hub_->devices)
    if (d.present && d.spec.direction == direction)
      out.push_back(std::make_shared<FakeEndpoint>(d.spec));
  return out;
}

DeviceHandle FakeAudioDevices::default_device(AudioDirection direction) {
  std::lock_guard lock(hub_->mutex);
  const auto& id = direction == AudioDirection::Input ? hub_->default_input : hub_->default_output;
  // Null also when the named device is absent or has the other direction.
  if (!id) return nullptr;
  auto* d = hub_->find(*id);
  if (!d || d->spec.direction != direction) return nullptr;
  return std::make_shared<FakeEndpoint>(d->spec);
}

Result<DeviceHandle> FakeAudioDevices::device_by_id(AudioDirection direction, std::string_view id) {
  std::lock_guard lock(hub_->mutex);
  auto* d = hub_->find(std::string(id));
  if (!d || d->spec.direction != direction) return fail("No such device: " + std::string(id));
  return std::make_shared<FakeEndpoint>(d->spec);
}

Result<std::unique_ptr<InputStream>> FakeAudioDevices::build_input_stream(
    const DeviceHandle& device, const StreamSettings& settings, SampleEncoding encoding,
    CaptureCallback on_data, StreamErrorCallback on_error) {
  if (!device) return fail("No input device found");
  auto state = std::make_shared<Hub::Stream>();
  {
    std::lock_guard lock(hub_->mutex);
    // Checked before the device lookup, so a scripted failure is used up even if the device is
    // missing; a null handle returns earlier and leaves it in place.
    if (auto message = take(hub_->build_error)) return fail(std::move(*message));
    auto* d = hub_->find(device->id());
    if (!d || d->spec.direction != AudioDirection::Input)
      return fail("Failed to open '" + device->id() + "': No such device");
    state->record = StreamRecord{device->id(), settings, encoding, false, false};
    hub_->streams.push_back(state);
  }
  return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(
      hub_, std::move(state), std::move(on_data), std::move(on_error)));
}

Result<void> FakeAudioDevices::play_sound(const DeviceHandle& device, const PcmSound& sound) {
  if (!device) return fail("No output device available");
  std::lock_guard lock(hub_->mutex);
  if (auto message = take(hub_->playback_error)) return fail(std::move(*message));
  auto* d = hub_->find(device->id());
  if (!d || d->spec.direction != AudioDirection::Output)
    return fail("Failed to open '" + device->id() + "': No such device");
  hub_->playbacks.push_back({device->id(), sound});
  return {};
}

Result<bool> FakeAudioDevices::default_output_muted() {
  std::lock_guard lock(hub_->mutex);
  if (hub_->mute_read_error) return fail(*hub_->mute_read_error);
  return hub_->muted;
}

Result<void> FakeAudioDevices::set_default_output_mute(bool muted) {
  std::lock_guard lock(hub_->mutex);
  // Recorded before the failure check, so refused attempts show up in mute_calls() too, while
  // `muted` keeps its value.
  hub_->mute_calls.push_back(muted);
  if (hub_->mute_write_error) return fail(*hub_->mute_write_error);
  hub_->muted = muted;
  return {};
}

PermissionAccess FakeAudioDevices::microphone_consent(ConsentSwitch which) {
  std::lock_guard lock(hub_->mutex);
  auto it = hub_->consent.find(which);
  // A switch that was never scripted reads as Unknown.
  return it == hub_->consent.end() ? PermissionAccess::Unknown : it->second;
}

Result<void> FakeAudioDevices::open_microphone_privacy_settings() {
  std::lock_guard lock(hub_->mutex);
  return hub_->privacy;
}

}  // namespace murvelle::platform
