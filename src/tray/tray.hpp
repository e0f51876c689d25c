#pragma once
#include "platform/shell.hpp"

namespace murvelle::tray {

// Brings the tray icon up to date with settings, manager state and system theme.
// Callable from any thread; a no-op while no tray icon exists.
void refresh_tray(platform::Shell& app);

}  // namespace murvelle::tray
