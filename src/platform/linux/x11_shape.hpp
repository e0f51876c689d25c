#pragma once

#include <gdk/gdk.h>

namespace murvelle::platform {

// Sets the X bounding shape of `window` to `region` (device pixels), or takes it away when
// `region` is null, without GDK knowing: GDK paints a window only inside a shape it knows of.
// Nothing happens on a display that is not X11. Main thread only.
void set_x11_bounding_shape(GdkWindow* window, const cairo_region_t* region);

}  // namespace murvelle::platform
