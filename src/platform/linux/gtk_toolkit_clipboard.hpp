#pragma once
// The clipboard as GTK holds it in this process (the web views' copies), read without a
// round trip to ourselves.
#include <memory>
#include <thread>

#include "platform/clipboard.hpp"

namespace murvelle::platform {

// Reads on `main` only, the thread GTK runs on; GTK must be initialised there.
std::shared_ptr<ToolkitClipboard> make_gtk_toolkit_clipboard(std::thread::id main);

}  // namespace murvelle::platform
