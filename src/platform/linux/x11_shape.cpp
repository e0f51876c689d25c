/*
 * Turns a cairo region into X rectangles and sets them as the window's outline through the Shape
 * extension.
 */
#include "platform/linux/x11_shape.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <vector>

namespace murvelle::platform {

void set_x11_bounding_shape(GdkWindow* window, const cairo_region_t* region) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  const ::Window xid = GDK_WINDOW_XID(window);
  if (!region) {
    // With None as the mask, ShapeSet drops the shape and the window is its full rectangle again.
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // An empty region differs from a null one: zero rectangles set an empty shape, and nothing of
  // the window shows.
  std::vector<XRectangle> rects;
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                     static_cast<unsigned short>(r.height)});
  }
  // A cairo region's rectangles come in rows, top to bottom and left to right.
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          YXBanded);
}

}  // namespace murvelle::platform
