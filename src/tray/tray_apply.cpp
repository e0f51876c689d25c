/*
 * Brings the tray's icon and menu in line with the latest wanted snapshot. apply_tray_state copies
 * that snapshot under the state's mutex, compares it with what was last applied, works on the tray
 * with the mutex released, then takes it again to record what succeeded. build_tray_menu turns the
 * menu part into a fresh menu, with one layout while busy and another otherwise. A step that fails
 * leaves the applied record as it was, so the next apply sees the difference again and retries.
 */
#include <chrono>

#include "lib/logging.hpp"
#include "tray/tray.hpp"
#include "tray_i18n/tray_strings.hpp"

namespace murvelle::tray {

// Entries are made first and moved into the menu last, so an error in any of them returns before a
// menu exists. The ids are the strings handle_tray_menu_event compares; change both together.
Result<platform::TrayMenu> build_tray_menu(platform::TrayIcon& icon, const TrayMenuState& state) {
  const auto labels = tray_i18n::tray_strings_for_locale(state.app_language);
  // Disabled, as it is a caption: the event handler has no branch for its id.
  auto version = icon.make_item("version", kVersionLine, false, std::nullopt);
  if (!version) return fail(version.error());
  auto settings = icon.make_item("settings", labels.settings, true, "Ctrl+,");
  if (!settings) return fail(settings.error());
  auto updates = icon.make_item("check_updates", labels.check_updates, state.update_checks_enabled, std::nullopt);
  if (!updates) return fail(updates.error());
  auto copy = icon.make_item("copy_last_transcript", labels.copy_last_transcript, true, std::nullopt);
  if (!copy) return fail(copy.error());
  auto quit = icon.make_item("quit", labels.quit, true, "Ctrl+Q");
  if (!quit) return fail(quit.error());

  // Both layouts use four separators, which is what makes s[0] to s[3] valid below.
  auto separators = [&]() -> Result<std::vector<platform::MenuEntry>> {
    std::vector<platform::MenuEntry> out;
    for (int i = 0; i < 4; ++i) {
      auto separator = icon.make_separator();
      if (!separator) return fail(separator.error());
      out.push_back(std::move(*separator));
    }
    return out;
  };

  // The busy layout offers cancel and leaves out the model submenu and the unload entry, so a
  // model can't be switched or unloaded from it.
  if (state.busy) {
    auto cancel = icon.make_item("cancel", labels.cancel, true, std::nullopt);
    if (!cancel) return fail(cancel.error());
    auto sep = separators();
    if (!sep) return fail(sep.error());
    auto& s = *sep;
    return icon.make_menu({std::move(*version), std::move(s[0]), std::move(*cancel), std::move(s[1]),
                           std::move(*copy), std::move(s[2]), std::move(*settings), std::move(*updates),
                           std::move(s[3]), std::move(*quit)});
  }

  // The generic label stays when no listed model has the selected id, for example when the
  // selected model is not downloaded and so not in the snapshot.
  std::string title = labels.model;
  for (const auto& model : state.models)
    if (model.id == state.selected_model) {
      title = model.name;
      break;
    }
  auto submenu = icon.make_submenu("model_submenu", title, true);
  if (!submenu) return fail(submenu.error());
  for (const auto& model : state.models) {
    // The mark is text only: the entry of a model that is not runnable stays enabled and still
    // sends its id.
    const std::string label =
        model.runnable ? model.name : model.name + " (" + tray_i18n::unsupported_model_mark(state.app_language) + ")";
    auto item = icon.make_check_item("model_select:" + model.id, label, true, model.id == state.selected_model);
    if (!item) return fail(item.error());
    if (auto appended = icon.append(*submenu, std::move(*item)); !appended) return fail(appended.error());
  }
  auto unload = icon.make_item("unload_model", labels.unload_model, state.model_loaded, std::nullopt);
  if (!unload) return fail(unload.error());
  auto sep = separators();
  if (!sep) return fail(sep.error());
  auto& s = *sep;
  return icon.make_menu({std::move(*version), std::move(s[0]), std::move(*copy), std::move(s[1]),
                         std::move(*submenu), std::move(*unload), std::move(s[2]), std::move(*settings),
                         std::move(*updates), std::move(s[3]), std::move(*quit)});
}

void apply_tray_state(platform::Shell& app) {
  auto sync = app.try_state<TraySyncState>();
  auto icon = app.try_state<platform::TrayIcon>();
  if (!sync || !icon) return;
  const auto start = std::chrono::steady_clock::now();

  TrayMenuState menu;
  std::string icon_path;
  std::optional<platform::TrayImage> image;
  bool icon_changed = false, menu_changed = false;
  {
    std::lock_guard lock(sync->mutex);
    // Cleared in the same locked section that reads the wanted snapshot. A request that stores a
    // newer one later finds the flag false and posts another apply, so its change is not lost.
    sync->apply_pending = false;
    if (!sync->wanted) return;
    menu = sync->wanted->menu;
    icon_path = sync->wanted->icon_path;
    // Before the first successful apply both records are empty, so icon and menu both count as
    // changed.
    icon_changed = !sync->applied_icon || *sync->applied_icon != icon_path;
    menu_changed = !sync->applied_menu || *sync->applied_menu != menu;
    if (!icon_changed && !menu_changed) {
      logging::trace(kLogTarget, "tray apply: nothing changed");
      return;
    }
    // Copied out, so the picture can be used after the lock is gone.
    if (auto it = sync->icon_cache.find(icon_path); it != sync->icon_cache.end()) image = it->second;
  }

  bool icon_applied = false, menu_applied = false;
  if (icon_changed) {
    if (!image) {
      logging::error(kLogTarget, "Tray icon '{}' is not loaded", icon_path);
    } else if (auto set = icon->set_icon(sync->sources().resource_dir / icon_path, *image); !set) {
      logging::error(kLogTarget, "Failed to update tray icon '{}': {}", icon_path, set.error());
    } else {
      icon_applied = true;
    }
  }
  if (menu_changed) {
    auto built = build_tray_menu(*icon, menu);
    if (!built) {
      logging::error(kLogTarget, "Failed to build tray menu: {}", built.error());
    } else if (auto set = icon->set_menu(*built); !set) {
      logging::error(kLogTarget, "Failed to set tray menu: {}", set.error());
    } else {
      menu_applied = true;
      // A failed tooltip is logged but does not undo menu_applied, so it causes no rebuild.
      if (auto tooltip = icon->set_tooltip(kVersionLine); !tooltip)
        logging::error(kLogTarget, "Failed to set tray tooltip: {}", tooltip.error());
    }
  }
  {
    // Records the local copies rather than sync->wanted, which another thread may have replaced
    // since the first lock.
    std::lock_guard lock(sync->mutex);
    if (icon_applied) sync->applied_icon = icon_path;
    if (menu_applied) sync->applied_menu = menu;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  logging::debug(kLogTarget, "tray apply: icon={} menu={} busy={} took={:.3f}ms", icon_changed ? icon_path : "unchanged",
                 menu_changed ? "rebuilt" : "unchanged", menu.busy, took.count());
}

}  // namespace murvelle::tray
