#pragma once
// The device layer on PulseAudio. The device queries, the output mute, the feedback sounds and
// the capture streams share one connection to the server (made again once lost), so neither a
// sound nor a recording connects first. Capture call-backs run on the connection's thread and
// must only hand their buffers on. Nothing waits on the server beyond `timeout`.
#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_devices.hpp"

namespace murvelle::platform {

struct PulseOptions {
  std::string application_name = "Murvelle";
  // Bound of every wait on the server: connecting, a query, a stream becoming ready.
  std::chrono::milliseconds timeout{3000};
  // Server address; empty: the user's own server (PULSE_SERVER, XDG_RUNTIME_DIR).
  std::string server;
};

std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseOptions options = {});

}  // namespace murvelle::platform
