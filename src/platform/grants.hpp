#pragma once
// Which page may call what. Shell plugin commands ("plugin:<name>|<command>") pass only when
// the grant table names them for the calling window; the program's own commands are open to
// the main window, while the overlay page, which only shows state, may call just the two it
// needs. fs reads and opened URLs stay inside their scopes.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace murvelle::platform {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "recording_overlay";

inline std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace grants_detail {
struct Group {
  std::string_view plugin;
  bool main_only;
  std::initializer_list<std::string_view> commands;
};
// The grant table: plugin, granted to "main" only, commands.
inline const std::array<Group, 19>& table() {
  static const std::array<Group, 19> groups{{
      {"app", false, {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                      "remove_listener", "supports_multiple_windows"}},
      {"event", false, {"listen", "unlisten", "emit", "emit_to"}},
      {"image", false, {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", false, {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                       "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                       "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                       "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"path", false, {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                       "is_absolute"}},
      {"resources", false, {"close"}},
      {"tray", false, {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                       "set_show_menu_on_left_click"}},
      {"webview", false, {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", false, {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                         "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                         "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                         "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                         "monitor_from_point", "available_monitors", "cursor_position", "theme",
                         "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"autostart", true, {"enable", "disable", "is_enabled"}},
      {"dialog", false, {"ask", "confirm", "message", "open", "save"}},
      {"fs", false, {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                     "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
      {"global-shortcut", false, {"is_registered", "register", "unregister", "unregister_all"}},
      {"macos-permissions", false, {"check_accessibility_permission", "request_accessibility_permission",
                                    "check_full_disk_access_permission", "request_full_disk_access_permission",
                                    "check_screen_recording_permission", "request_screen_recording_permission",
                                    "check_microphone_permission", "request_microphone_permission",
                                    "check_camera_permission", "request_camera_permission",
                                    "check_input_monitoring_permission", "request_input_monitoring_permission"}},
      {"opener", false, {"open_url", "reveal_item_in_dir"}},
      {"process", false, {"exit", "restart"}},
      {"crash-report", false, {"envelope", "breadcrumb"}},
      {"store", false, {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
                        "entries", "length", "reload", "save"}},
      {"updater", false, {"check", "download", "install", "download_and_install"}},
  }};
  return groups;
}
}  // namespace grants_detail

// Whether `window` may call the plugin command `plugin|command`.
inline bool plugin_command_granted(std::string_view window, std::string_view plugin, std::string_view command) {
  if (window != kMainWindow && window != kOverlayWindow) return false;
  for (const auto& g : grants_detail::table()) {
    if (g.plugin != plugin) continue;
    if (g.main_only && window != kMainWindow) return false;
    return std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end();
  }
  return false;
}

// The number of plugin command keys granted to a window (154 for main, 151 for the overlay).
inline size_t granted_key_count(std::string_view window) {
  size_t n = 0;
  for (const auto& g : grants_detail::table())
    if (window == kMainWindow || (window == kOverlayWindow && !g.main_only)) n += g.commands.size();
  return n;
}

// Own commands: the overlay may only read the settings and cancel.
inline bool own_command_granted(std::string_view window, std::string_view command) {
  if (window != kOverlayWindow) return true;
  return command == "get_app_settings" || command == "cancel_operation";
}

// fs scope: the recordings below the data folder and the resource folder. Paths are made
// canonical first, so ".." and symbolic links cannot step out.
inline bool fs_path_in_scope(const std::filesystem::path& path, const std::filesystem::path& app_data,
                             const std::filesystem::path& resources) {
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(path, ec);
  if (ec || !path.is_absolute()) return false;
  auto under = [&](const std::filesystem::path& base, bool base_itself) {
    std::error_code e;
    const auto root = std::filesystem::weakly_canonical(base, e);
    if (e || base.empty()) return false;
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return false;
    return base_itself || rel != ".";
  };
  return under(app_data / "recordings", false) || under(resources, true);
}

// opener scope: web links, mail addresses and phone numbers only.
inline bool opener_url_in_scope(std::string_view url) {
  auto lower = std::string(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* scheme : {"https://", "http://", "mailto:", "tel:"})
    if (lower.rfind(scheme, 0) == 0) return true;
  return false;
}

}  // namespace murvelle::platform
