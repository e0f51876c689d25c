#pragma once
// The global-shortcut service on X11: passive key grabs on the root window, on an XCB
// connection and thread of its own (Xlib's error handler is process-wide and GDK's).
#include <chrono>
#include <memory>

#include "platform/global_shortcuts.hpp"
#include "platform/own_input.hpp"
#include "utils/result.hpp"

namespace murvelle::platform {

// Fails when no X display can be opened or it lacks XKB. A caller waits at most
// `answer_limit` for a registration to be answered. Presses that went out as `own` input
// fire nothing.
Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(
    std::chrono::milliseconds answer_limit = std::chrono::milliseconds(2000),
    std::shared_ptr<const OwnInput> own = nullptr);

}  // namespace murvelle::platform
