#pragma once
// Monitors from GDK: each GdkMonitor's geometry times its scale factor.
#include <memory>

#include "platform/monitors.hpp"

namespace murvelle::platform {

// Needs an open GDK display; main thread.
std::shared_ptr<Monitors> make_gdk_monitors();

}  // namespace murvelle::platform
