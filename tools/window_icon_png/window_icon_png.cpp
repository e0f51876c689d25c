// Writes the program's icon as a PNG for desktop entries. Usage: window_icon_png OUT.png
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_context/window_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  const uint32_t side = murvelle::app_context::kProgramIconSide;
  std::vector<uint8_t> rgba = murvelle::app_context::window_icon(side);
  const int n = static_cast<int>(side);
  // The pixbuf borrows the pixels without copying, so `rgba` must outlive it. A row is n * 4
  // bytes, one each for red, green, blue and alpha.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4, nullptr, nullptr);
  GError* error = nullptr;
  // The last nullptr ends the variable list of save options.
  const bool saved = gdk_pixbuf_save(pixbuf, argv[1], "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], error ? error->message : "unknown error");
    if (error) g_error_free(error);
    // Exit status 1 means a failed write, 2 wrong usage.
    return 1;
  }
  return 0;
}
