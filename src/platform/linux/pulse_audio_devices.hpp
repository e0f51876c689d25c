#pragma once
// The device layer on PulseAudio. The device queries, the output mute and the feedback sounds
// share one connection to the server (made again once lost), so a sound starts without
// connecting first; each capture stream runs on a connection and thread of its own, so a slow
// consumer of one stream never holds up another. Nothing waits on the server beyond `timeout`.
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
