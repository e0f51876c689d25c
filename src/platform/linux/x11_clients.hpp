#pragma once
// Which application an X window belongs to.
#include <X11/Xlib.h>

namespace murvelle::platform {

// Whether two windows were made by one client (connection) of the server.
bool same_x_client(Display* display, Window a, Window b);

}  // namespace murvelle::platform
