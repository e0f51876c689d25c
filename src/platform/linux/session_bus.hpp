#pragma once
// The session bus on GIO: the process goes on when the shared connection closes.
#include <functional>
#include <string>

namespace murvelle::platform {

// See SessionBusWatch::watch.
bool watch_session_bus(std::function<void(const std::string& reason)> on_lost);

}  // namespace murvelle::platform
