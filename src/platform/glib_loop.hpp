#pragma once
// Stopping a GLib main loop from any thread, before or while it runs.
#include <glib.h>

namespace murvelle::platform {

// Quits the loop now, and again from inside it: a quit that arrives before the loop runs
// would otherwise be lost.
inline void quit_main_loop(GMainLoop* loop) {
  g_main_loop_quit(loop);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

}  // namespace murvelle::platform
