#include "platform/linux/x11_clients.hpp"

// Only Xlib's own header names the connection's resource mask; its macros stay in this file.
#include <X11/Xlibint.h>

namespace murvelle::platform {

// The server hands each client one range of resource ids: the bits outside the mask, which
// is the same for every client, name the client.
bool same_x_client(Display* display, Window a, Window b) {
  const XID mask = display->resource_mask;
  return (a & ~mask) == (b & ~mask);
}

}  // namespace murvelle::platform
