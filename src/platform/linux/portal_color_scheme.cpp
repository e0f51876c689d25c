/*
 * Asks the desktop portal over the D-Bus session bus whether light or dark is preferred, and tells
 * a watcher when that setting changes. A query makes a blocking call, strips the variants around
 * the answer and maps the number to light, dark or no preference. The watch passes on no value:
 * its signal handler filters for the right key and runs the stored closure, so the new setting has
 * to be read by another query. Without a session bus the query returns nothing and the watch stays
 * silent.
 */
#include "platform/color_scheme.hpp"

#include <cstring>

#include <gio/gio.h>

namespace murvelle::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The value may arrive wrapped in one or two variants (Read wraps it twice).
std::optional<uint32_t> scheme_of(GVariant* value) {
  // The extra reference lets the loop release v the same way at each step while the caller keeps
  // its own. A Read answer holding a uint32 inside two variants takes two rounds.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<uint32_t> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

std::optional<uint32_t> read_scheme(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  // Blocks for at most 1000 ms, and does not start a portal that is not running.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kSettings, method,
                                                g_variant_new("(ss)", kNamespace, kKey), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto scheme = scheme_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
  // The child reads below need exactly this shape. The strings they give point into params and are
  // not freed.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get_child(params, 0, "&s", &ns);
  g_variant_get_child(params, 1, "&s", &key);
  // The subscription narrows the namespace only by prefix and the key not at all, so both are
  // compared in full here.
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) static_cast<ColorSchemeWatch*>(self)->changed();
}

}  // namespace

std::optional<bool> light_from_color_scheme(uint32_t value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return std::nullopt;
}

std::optional<bool> portal_light_theme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  // ReadOne is the current method; older portals only have Read.
  auto scheme = read_scheme(bus, "ReadOne");
  // Any failure of the first call leads here, so with two time-outs the caller can be blocked for
  // about two seconds.
  if (!scheme) scheme = read_scheme(bus, "Read");
  g_object_unref(bus);
  return scheme ? light_from_color_scheme(*scheme) : std::nullopt;
}

ColorSchemeWatch::ColorSchemeWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  bus_ = bus;
  // The bus gets a bare pointer to this object, which must therefore stay at its address until the
  // destructor unsubscribes.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus, nullptr, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      &on_setting_changed, this, nullptr);
}

ColorSchemeWatch::~ColorSchemeWatch() {
  auto* bus = static_cast<GDBusConnection*>(bus_);
  if (!bus) return;
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus, subscription_);
  g_object_unref(bus);
}

void ColorSchemeWatch::changed() const {
  if (!changed_) return;
  try {
    changed_();
  } catch (...) {
    // Nothing may unwind into the bus dispatch.
  }
}

}  // namespace murvelle::platform
