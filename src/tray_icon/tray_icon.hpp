#pragma once
// The tray icon's dictation state and its setter: what the paste step and the dictation's
// indicators need of the tray, below them on the road, and the refresh after a model switch. The tray (src/tray/) implements it.
#include <cstdint>

#include "platform/shell.hpp"

namespace murvelle::tray {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// Records `state`, then requests an update of the tray with it.
void change_tray_icon(platform::Shell& app, TrayIconState state);
// Requests an update with the icon state last given.
void refresh_tray(platform::Shell& app);

}  // namespace murvelle::tray
