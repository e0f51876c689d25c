#pragma once
// A closure posted to the default GLib main context, shared by the shells that run one.
#include <glib.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace murvelle::platform {

// Runs `task` once on the main loop at default priority; freed there, or with the context if
// the loop never gets to it. A task that throws is reported on stderr: nothing may unwind
// into GLib.
inline void post_to_main_loop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "main-loop task failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace murvelle::platform
