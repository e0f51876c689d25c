/*
 * Answers questions about the connected monitors from GDK's default display and passes on its
 * change signals. Each query reads GDK afresh through info, so nothing is cached that a change
 * could make stale. Three signals, two of the display and one of its screen, lead to the one
 * handler, which may therefore run more than once for a single change. Without a display the
 * object stays inert: no monitors and no signals.
 */
#include "platform/linux/gdk_monitors.hpp"

#include <algorithm>

#include <gdk/gdk.h>

namespace murvelle::platform {
namespace {

// GDK's geometry is in logical units: 1920x1080 at scale 2 is reported as 3840x2160, and an x of
// 1920 becomes 3840.
MonitorInfo info(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  MonitorInfo m;
  // The model may be null, which a std::string must not be assigned from; the name then keeps its
  // default.
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.x = r.x * scale;
  m.y = r.y * scale;
  // Clamped before the cast, since a negative size would wrap to a huge unsigned one.
  m.width = static_cast<uint32_t>(std::max(0, r.width * scale));
  m.height = static_cast<uint32_t>(std::max(0, r.height * scale));
  m.scale = scale;
  return m;
}

class GdkMonitors final : public Monitors {
 public:
  GdkMonitors() {
    display_ = gdk_display_get_default();
    if (!display_) return;
    g_signal_connect(display_, "monitor-added", G_CALLBACK(&GdkMonitors::on_monitor), this);
    g_signal_connect(display_, "monitor-removed", G_CALLBACK(&GdkMonitors::on_monitor), this);
    if (GdkScreen* screen = gdk_display_get_default_screen(display_))
      g_signal_connect(screen, "monitors-changed", G_CALLBACK(&GdkMonitors::on_screen), this);
  }
  // The display and screen can outlive this object, and their handlers hold a bare pointer to it,
  // so they are disconnected here.
  ~GdkMonitors() override {
    if (!display_) return;
    g_signal_handlers_disconnect_by_data(display_, this);
    if (GdkScreen* screen = gdk_display_get_default_screen(display_)) g_signal_handlers_disconnect_by_data(screen, this);
  }

  std::vector<MonitorInfo> all() override {
    std::vector<MonitorInfo> out;
    if (!display_) return out;
    const int n = gdk_display_get_n_monitors(display_);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display_, i)) out.push_back(info(m));
    return out;
  }
  std::optional<MonitorInfo> primary() override {
    if (!display_) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display_);
    // X servers without RandR primary (Xvfb) name none; the monitor at the origin stands in.
    if (!m && gdk_display_get_n_monitors(display_) > 0) m = gdk_display_get_monitor_at_point(display_, 0, 0);
    if (!m) return std::nullopt;
    return info(m);
  }
  void set_changed_handler(std::function<void()> handler) override { handler_ = std::move(handler); }

 private:
  static void on_monitor(GdkDisplay*, GdkMonitor*, gpointer self) { static_cast<GdkMonitors*>(self)->changed(); }
  static void on_screen(GdkScreen*, gpointer self) { static_cast<GdkMonitors*>(self)->changed(); }
  void changed() {
    if (handler_) handler_();
  }

  GdkDisplay* display_ = nullptr;
  std::function<void()> handler_;
};

}  // namespace

std::shared_ptr<Monitors> make_gdk_monitors() { return std::make_shared<GdkMonitors>(); }

}  // namespace murvelle::platform
