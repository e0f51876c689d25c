#include "platform/linux/session_bus.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/session_bus.hpp"

namespace murvelle::platform {
namespace {

using LostCallback = std::function<void(const std::string&)>;

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  (*static_cast<LostCallback*>(data))(error && error->message ? error->message : "closed");
}

void free_callback(gpointer data, GClosure*) { delete static_cast<LostCallback*>(data); }

}  // namespace

bool watch_session_bus(std::function<void(const std::string& reason)> on_lost) {
  if (!session_bus_configured()) return false;
  // The process-wide connection, the one the tray, libsecret and the portal use too.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (on_lost)
    g_signal_connect_data(bus, "closed", G_CALLBACK(on_closed), new LostCallback(std::move(on_lost)), &free_callback,
                          GConnectFlags(0));
  // GLib holds the shared connection only weakly: without this reference a later user could
  // get a fresh one that ends the process again.
  static std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> kept(nullptr, &g_object_unref);
  if (kept.get() == bus)
    g_object_unref(bus);
  else
    kept.reset(bus);
  return true;
}

}  // namespace murvelle::platform
