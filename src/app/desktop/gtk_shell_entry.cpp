/*
 * Builds the GTK shell for a caller that reaches it through a C-linkage function, and registers on
 * it the providers that depend on this library. Success is reported by the return value; an
 * exception becomes a line on stderr and false. Both pointers are dereferenced unchecked, so the
 * caller must pass valid ones.
 */
#include "app/desktop/gtk_shell_entry.hpp"

#include <cstdio>
#include <exception>

#include "platform/linux/session_bus.hpp"
#include "platform/linux/status_notifier_tray.hpp"
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/gtk_dialogs.hpp"
#include "platform/session_bus.hpp"

extern "C" __attribute__((visibility("default"))) bool murvelle_make_gtk_shell(
    const murvelle::platform::GtkShellOptions* options,
    std::shared_ptr<murvelle::platform::Shell>* out) {
  // Nothing may unwind into the caller, which was built apart from this library.
  try {
    *out = murvelle::platform::make_gtk_shell(*options);
    // A headless shell skips these registrations and still counts as success; a null shell skips
    // them too and yields false below.
    if (*out && !options->headless) {
      // The tray and the monitors need this library's GTK; the application reaches them here.
      (*out)->manage(std::make_shared<murvelle::platform::TrayProvider>(
          murvelle::platform::TrayProvider{&murvelle::platform::make_status_notifier_tray}));
      (*out)->manage(std::make_shared<murvelle::platform::MonitorsProvider>(
          murvelle::platform::MonitorsProvider{&murvelle::platform::make_gdk_monitors}));
      (*out)->manage(murvelle::platform::make_gtk_dialogs());
      (*out)->manage(std::make_shared<murvelle::platform::SessionBusWatch>(
          murvelle::platform::SessionBusWatch{&murvelle::platform::watch_session_bus}));
    }
    return *out != nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the desktop shell: %s\n", e.what());
  } catch (...) {
    std::fputs("cannot build the desktop shell\n", stderr);
  }
  // Reached only after one of the handlers above has run.
  return false;
}
