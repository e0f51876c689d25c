#pragma once
// The desktop's session bus, which the tray, the keyring and the theme portal share.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace murvelle::platform {

// GLib would start a bus of its own (X11 autolaunch) when none is configured; callers never
// ask for one then.
inline bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Registered by a desktop shell that talks over the session bus.
struct SessionBusWatch {
  // GLib ends the process when the shared bus connection closes; this keeps the program
  // running instead and calls `on_lost` once, on the main loop, with the reason. False when
  // there is no session bus to watch.
  std::function<bool(std::function<void(const std::string& reason)> on_lost)> watch;
};

}  // namespace murvelle::platform
