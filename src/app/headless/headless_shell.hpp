#pragma once
// The shell of a start without windows (the headless command-line jobs): a GLib main loop,
// the plugins, the set-up hook and managed state, and nothing of GTK or WebKitGTK, so such a
// start never loads the desktop stack. Window requests fail; events go nowhere.
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace murvelle::startup {

// Call on the thread that will run the loop.
std::shared_ptr<platform::Shell> make_headless_shell(std::string identifier, std::string product_name);

}  // namespace murvelle::startup
