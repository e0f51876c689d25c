#pragma once
// X11 forms of the clipboard and the input simulator, each on a connection of its own.
#include <memory>

#include "platform/clipboard.hpp"
#include "platform/input_simulator.hpp"
#include "platform/own_input.hpp"
#include "utils/result.hpp"

namespace murvelle::platform {

// The CLIPBOARD owner and reader, on a thread of its own. Every conversion from another
// client is given up after `conversion_limit`. Fails when no X display can be opened.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard(
    std::chrono::milliseconds conversion_limit = std::chrono::milliseconds(500));

// XTest chords by keysym; Unicode text through spare key codes. Use from one thread at a
// time (the paste holds its lock). Each batch of keys is entered in `own`, when given.
Result<std::unique_ptr<InputSimulator>> open_x11_input_simulator(std::shared_ptr<OwnInput> own = nullptr);

}  // namespace murvelle::platform
