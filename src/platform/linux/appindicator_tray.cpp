/*
 * Puts an icon with a menu on the desktop through AppIndicator and follows on the session bus
 * whether the watcher name has an owner. make_appindicator_tray asks for that owner once, then
 * start() creates the item and a name watch whose callbacks keep host_ current. A chosen menu
 * entry travels from its GTK widget through on_activate to options_.on_menu as the entry's id. The
 * setters use indicator_ unchecked, so start() must have succeeded first.
 */
#include "platform/linux/appindicator_tray.hpp"

#include <atomic>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace murvelle::platform {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class AppIndicatorTray final : public TrayIcon, public std::enable_shared_from_this<AppIndicatorTray> {
 public:
  // Takes over the caller's reference to the bus; the destructor drops it.
  AppIndicatorTray(TrayOptions options, GDBusConnection* bus) : options_(std::move(options)), bus_(bus) {}

  // The watch goes first because its callbacks hold this object as a plain pointer. After a failed
  // start() there is neither watch nor item, and only the bus is released.
  ~AppIndicatorTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (indicator_) g_object_unref(indicator_);
    if (bus_) g_object_unref(bus_);
  }

  Result<void> start() {
    indicator_ = app_indicator_new(options_.id.c_str(), options_.icon_file.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("the tray item could not be created");
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    // The item registers with the watcher once it has a menu.
    GtkWidget* empty = gtk_menu_new();
    app_indicator_set_menu(indicator_, GTK_MENU(empty));
    // A new indicator is passive, which hosts do not show.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared,
                                            &on_vanished, this, nullptr);
    return {};
  }

  Result<void> set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }
  // Tells whether the watcher name has an owner, not whether the item shows: it can be true after
  // set_visible(false).
  bool host_available() const override { return host_.load(); }
  void mark_host(bool present) { host_.store(present); }

  Result<void> set_icon(const std::filesystem::path& file, const TrayImage& image) override {
    (void)image;
    app_indicator_set_icon_full(indicator_, file.c_str(), options_.tooltip.c_str());
    return {};
  }

  // Builds a fresh widget tree on each call; the indicator takes the reference to it and drops the
  // previous menu.
  Result<void> set_menu(const TrayMenu& menu) override {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu.entries) gtk_menu_shell_append(GTK_MENU_SHELL(widget), build(entry));
    // GTK creates menu items hidden, so without this the menu would come up empty.
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    return {};
  }

  Result<void> set_tooltip(const std::string& text) override {
    // A StatusNotifier item has no tooltip of its own here; its title is what hosts show.
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  GtkWidget* build(const MenuEntry& entry) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntryKind::Separator:
        return gtk_separator_menu_item_new();
      case MenuEntryKind::CheckItem:
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // Must come before the signal is connected: a change of state emits "activate", so a
        // checked entry would otherwise call on_menu while the menu is being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuEntryKind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        for (const auto& child : entry.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build(child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuEntryKind::Item:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    // Opening a submenu is no choice to report; its children carry their own ids and handlers.
    if (entry.kind != MenuEntryKind::Submenu) {
      // The id lives as long as the widget.
      g_object_set_data_full(G_OBJECT(item), "murvelle-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
    }
    return item;
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "murvelle-id"));
    if (!id || !tray->options_.on_menu) return;
    try {
      tray->options_.on_menu(id);
    } catch (...) {
      // A handler's failure must not unwind through GTK.
    }
  }
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<AppIndicatorTray*>(self)->host_.store(true);
  }
  // GDBus also calls this when the watch starts and finds no owner, so host_ is settled in both
  // cases.
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<AppIndicatorTray*>(self)->host_.store(false);
  }

  TrayOptions options_;
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint watch_ = 0;
  std::atomic<bool> host_{false};
};

// Waits up to 2000 ms for the bus to answer. A failed call counts as no owner, which the name
// watch corrects later.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  // GVariant writes a gboolean, which is as wide as an int, so a C++ bool must not be passed here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_appindicator_tray(TrayOptions options) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("no session bus: " + message);
  }
  const bool host = name_has_owner(bus, kWatcherName);
  auto tray = std::make_shared<AppIndicatorTray>(std::move(options), bus);
  // On failure the last reference to the tray goes here, and its destructor releases the bus.
  if (auto started = tray->start(); !started) return fail(started.error());
  // The watch reports only once the main loop runs; this makes host_available() right as soon as
  // the tray is returned.
  if (host) tray->mark_host(true);
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace murvelle::platform
