#include "platform/linux/gtk_toolkit_clipboard.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace murvelle::platform {
namespace {

// Targets that describe or act on the selection rather than hold its content.
bool is_meta_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INCR";
}

class GtkToolkitClipboard final : public ToolkitClipboard {
 public:
  explicit GtkToolkitClipboard(std::thread::id main) : main_(main) {}

  std::optional<ClipboardSnapshot> owned_snapshot(size_t max_bytes) override {
    if (std::this_thread::get_id() != main_) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // GTK answers its own conversions directly when the owner window is one of its widgets';
    // any other owner would have it wait in a nested main loop, so that is left to X.
    GdkWindow* owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gpointer widget = nullptr;
    if (owner) gdk_window_get_user_data(owner, &widget);
    if (!widget) return std::nullopt;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    ClipboardSnapshot out;
    GdkAtom* targets = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return out;
    for (gint i = 0; i < count; ++i) {
      gchar* raw = gdk_atom_name(targets[i]);
      std::string name = raw ? raw : "";
      g_free(raw);
      if (name.empty() || is_meta_target(name) ||
          std::any_of(out.begin(), out.end(), [&](const ClipboardTarget& t) { return t.name == name; }))
        continue;
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, targets[i]);
      if (!data) continue;
      gint length = 0;
      const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
      if (bytes && length > 0 && static_cast<size_t>(length) <= max_bytes)
        out.push_back({name, std::vector<uint8_t>(bytes, bytes + length)});
      gtk_selection_data_free(data);
    }
    g_free(targets);
    return out;
  }

 private:
  const std::thread::id main_;
};

}  // namespace

std::shared_ptr<ToolkitClipboard> make_gtk_toolkit_clipboard(std::thread::id main) {
  return std::make_shared<GtkToolkitClipboard>(main);
}

}  // namespace murvelle::platform
