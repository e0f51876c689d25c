#pragma once
// The program's own icon, drawn in code: the window's default icon in every size and the
// picture the build writes for the desktop entry.
#include <cstdint>
#include <vector>

namespace murvelle::app_context {

// The default window icon: kWindowIconSize square, 8-bit RGBA with straight alpha,
// rows top to bottom; an indigo square with soft corners and a light zigzag.
inline constexpr uint32_t kWindowIconSize = 16;
std::vector<uint8_t> default_window_icon();
// The same picture `size` pixels square, drawn at that size rather than scaled, so that
// switchers, task bars and HiDPI panels get sharp edges; size 16 is the default icon.
std::vector<uint8_t> window_icon(uint32_t size);
// The sides that panels and switchers ask for, their doubles for HiDPI included. GDK hands
// _NET_WM_ICON over in one request of at most 64 Ki words, so a 256 side no longer fits and
// is left out: switchers scale the 128 one.
inline constexpr uint32_t kWindowIconSides[] = {16, 24, 32, 48, 64, 96, 128};

// The file beside the executable that the build writes the picture into at kProgramIconSide,
// for desktop entries (an absolute path to a PNG is a valid Icon= value).
inline constexpr const char* kProgramIconFile = "resources/murvelle.png";
inline constexpr uint32_t kProgramIconSide = 256;

}  // namespace murvelle::app_context
