#pragma once
// Message boxes and file choosers on GTK 3, modal for the calling window.
#include <memory>

#include "platform/dialogs.hpp"

namespace murvelle::platform {

// The object data key under which the shell tags each top-level window with its label.
inline constexpr const char* kWindowLabelKey = "murvelle-window-label";

std::shared_ptr<Dialogs> make_gtk_dialogs();

}  // namespace murvelle::platform
