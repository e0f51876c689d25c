/*
 * Turns tray clicks and menu choices into actions, and sets the tray up at start-up.
 * create_tray_icon registers the shared sync state, makes the icon through the factory, connects
 * its callbacks to the handlers here and then listens for the model and colour-scheme changes that
 * call for a refresh. desktop_tray_sources supplies the callbacks from which snapshots read the
 * models and the theme. The stored callbacks hold the shell weakly and do no work once it is gone.
 */
#include "tray/tray_menu.hpp"

#include <exception>

#include "actions/cancel.hpp"
#include "input_state/input_state.hpp"
#include "managers/transcription/switch_model.hpp"
#include "lib/logging.hpp"
#include "tray/window.hpp"
#include "managers/history/history_row.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/download/events.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"
#include "platform/color_scheme.hpp"
#include "utils/text.hpp"

namespace murvelle::tray {
namespace {

// Must equal the prefix build_tray_menu puts before a model's id.
constexpr std::string_view kModelPrefix = "model_select:";

// Rows without text are skipped, so a newer entry with an empty transcription does not hide the
// last one that has words.
constexpr const char* kLastCompleted =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, source FROM transcription_history WHERE transcription_text != '' "
    "ORDER BY timestamp DESC LIMIT 1";

// An empty path means there is neither a history manager nor a data directory;
// copy_last_transcript reports it as a database that can't be opened.
std::filesystem::path history_db_path(platform::Shell& app) {
  if (auto history = app.try_state<history::HistoryManager>()) return history->db_path();
  auto data = app.app_data_dir();
  return data ? *data / "history.db" : std::filesystem::path();
}

void switch_model(platform::Shell& app, const std::string& model_id) {
  // Choosing the model that is already selected starts no thread.
  if (settings::load_settings(app).selected_model == model_id) return;
  auto threads = app.state_or_default<TraySwitchThreads>();
  // The model loads on a thread of its own; the menu stays responsive.
  threads->start([handle = app.shared_from_this(), model_id] {
    transcription::tray_switch_model_task(handle, model_id);
  });
}

}  // namespace

// The switch task holds a strong shell handle, so the last release, and with it this destructor,
// can happen on one of these threads. A thread can't join itself, hence the detach; the others are
// joined because destroying a joinable std::thread terminates the program.
TraySwitchThreads::~TraySwitchThreads() {
  std::lock_guard lock(mutex_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

// The lock covers the vector, not the work, so a long model load does not block another start.
void TraySwitchThreads::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // A thread entry: nothing escapes.
    }
  });
}

// Counts the threads started so far, finished ones included, since entries are not removed.
size_t TraySwitchThreads::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// The lambda keeps three outcomes apart: an error, an empty optional when no row matches, and an
// entry. The first is logged as an error and the second as a warning; neither touches the
// clipboard.
void copy_last_transcript(platform::Shell& app) {
  auto entry = [&]() -> Result<std::optional<history::HistoryEntry>> {
    const auto path = history_db_path(app);
    if (path.empty() || !std::filesystem::exists(path)) return fail("unable to open database file: " + path.string());
    auto db = history::sqlite::Connection::open(path);
    if (!db) return fail(db.error());
    auto row = db->query_row(kLastCompleted, {}, [](const history::sqlite::Row& r) { return history::map_history_row(r); });
    if (!row) {
      // No matching row is an ordinary state of a new history, so it becomes an empty optional
      // instead of a failure.
      if (row.error() == history::sqlite::kNoRows) return std::optional<history::HistoryEntry>();
      return fail(row.error());
    }
    return std::optional(std::move(*row));
  }();
  if (!entry) {
    logging::error(kLogTarget, "Failed to fetch last completed transcription entry: {}", entry.error());
    return;
  }
  if (!*entry) {
    logging::warn(kLogTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  // Post-processed text wins whenever it is present, even if blank; in that case the copy is
  // skipped and the raw transcription is not used instead.
  const std::string text = (*entry)->post_processed_text ? *(*entry)->post_processed_text : (*entry)->transcription_text;
  // Trimming decides whether there is anything to copy; the text itself is written untrimmed.
  if (utils::trim_unicode(text).empty()) {
    logging::warn(kLogTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  if (auto written = clipboard::write_text(app, text); !written) {
    logging::error(kLogTarget, "Failed to copy last transcript to clipboard: {}", written.error());
    return;
  }
  logging::info(kLogTarget, "Copied last transcript to clipboard via tray.");
}

// The menu on screen can be older than the program's state, so the update and unload branches test
// their condition again before acting.
void handle_tray_menu_event(platform::Shell& app, const std::string& id) {
  if (id == "settings") {
    window::show_main_window(app);
  } else if (id == "check_updates") {
    if (!settings::load_settings(app).update_checks_enabled) return;
    window::show_main_window(app);
    // The window is already shown by now, so a throwing emit costs the update check and nothing
    // else.
    try {
      app.emit("check-for-updates", nullptr);
    } catch (...) {
    }
  } else if (id == "copy_last_transcript") {
    copy_last_transcript(app);
  } else if (id == "unload_model") {
    auto manager = app.try_state<transcription::TranscriptionManager>();
    if (manager && manager->is_model_loaded()) {
      // Its "model-state-changed" refreshes the tray.
      manager->unload_model();
      logging::info(kActionsTarget, "Model unloaded via tray.");
    } else {
      logging::warn(kActionsTarget, "No model is currently loaded.");
    }
  } else if (id == "cancel") {
    actions::cancel_current_operation(app.shared_from_this());
  } else if (id == "quit") {
    app.exit(0);
  } else if (id.starts_with(kModelPrefix)) {
    // Cuts off the 13 characters of the prefix: "model_select:abc" switches to "abc".
    switch_model(app, id.substr(kModelPrefix.size()));
  }
}

void on_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event) {
  using platform::TrayMouseKind;
  // Of a press and its release the release alone counts, so one click does not act twice.
  if (event.button != platform::TrayMouseButton::Left) return;
  if ((event.kind == TrayMouseKind::Click && event.state == platform::TrayButtonState::Up) ||
      event.kind == TrayMouseKind::DoubleClick)
    window::show_main_window(app);
}

void on_model_state_changed(const platform::AppHandle& app) {
  // The handle is null when the listener's weak reference has expired.
  if (app) refresh_tray(*app);
}

// The sources are kept in TraySyncState, which the shell holds, so a strong handle in them would
// keep the shell alive for ever. build_tray_snapshot may call them on the tray's worker thread as
// well as on other threads.
TraySources desktop_tray_sources(platform::Shell& app, std::filesystem::path resource_dir) {
  TraySources s;
  std::weak_ptr<platform::Shell> weak = app.shared_from_this();
  s.models = [weak] {
    std::vector<std::pair<TrayModel, bool>> out;
    auto shell = weak.lock();
    auto models = shell ? shell->try_state<managers::model::ModelManager>() : nullptr;
    if (!models) return out;
    // Models that are not downloaded are passed on too, with their flag; build_tray_snapshot
    // filters them.
    for (const auto& m : models->get_available_models()) out.push_back({{m.id, m.name, m.runnable}, m.is_downloaded});
    return out;
  };
  s.model_loaded = [weak] {
    auto shell = weak.lock();
    auto manager = shell ? shell->try_state<transcription::TranscriptionManager>() : nullptr;
    return manager && manager->is_model_loaded();
  };
  s.os_light_theme = [] { return platform::portal_light_theme(); };
  s.window_light_theme = [weak]() -> std::optional<bool> {
    auto shell = weak.lock();
    auto main = shell ? shell->get_window(window::kMainWindowLabel) : nullptr;
    // An empty result means "no answer" and lets light_theme use its default, which differs from
    // answering "dark" only in intent.
    if (!main) return std::nullopt;
    auto theme = main->drawn_theme();
    if (!theme) return std::nullopt;
    return *theme == platform::WindowTheme::Light;
  };
  s.resource_dir = std::move(resource_dir);
  return s;
}

// The order matters: the sync state comes first because the theme lookup reads its sources, then
// the picture, then the icon, and the refresh last. The picture is loaded before the factory runs,
// so an unreadable file fails the call even where no tray could be made.
Result<void> create_tray_icon(platform::Shell& app, TraySources sources, const TrayFactory& factory) {
  // The core registers the state before the icon exists; a caller without one gets it here.
  auto sync = app.try_state<TraySyncState>();
  // If a state is already registered, the sources argument goes unused and the registered resource
  // directory applies.
  if (!sync) {
    sync = std::make_shared<TraySyncState>(std::move(sources));
    app.manage(sync);
  }
  const std::string idle = icon_path_for(TrayIconState::Idle, detect_system_theme(app));
  const auto file = sync->sources().resource_dir / idle;
  auto image = load_png_rgba(file);
  if (!image) return fail("Failed to load tray icon '" + idle + "': " + image.error());

  platform::TrayOptions options;
  options.id = "murvelle";
  options.tooltip = kVersionLine;
  options.icon_file = file;
  options.icon = *image;
  std::weak_ptr<platform::Shell> weak = app.shared_from_this();
  // Weak because the shell holds the icon and the icon's options hold this callback; a strong
  // handle would close the circle.
  options.on_menu = [weak](const std::string& id) {
    if (auto shell = weak.lock()) handle_tray_menu_event(*shell, id);
  };
  options.on_icon = [weak](const platform::TrayIconEvent& event) {
    if (auto shell = weak.lock()) on_tray_icon_event(*shell, event);
  };
  auto icon = factory(std::move(options));
  if (!icon) {
    // No tray is normal on some Linux desktops: the program runs without one.
    logging::warn(kLogTarget, "No tray icon this run: {}", icon.error());
    return {};
  }
  // Must precede refresh_tray: a request returns early while no icon is registered.
  app.manage<platform::TrayIcon>(*icon);
  if (!(*icon)->host_available())
    logging::info(kLogTarget, "No StatusNotifier host yet; the tray icon appears when one starts");
  refresh_tray(app);
  // Weak: the shell owns its listeners.
  app.listen(transcription::kModelStateChangedEvent,
             [weak](const platform::Json&) { on_model_state_changed(weak.lock()); });
  // The model submenu lists the downloaded models; these change them without a load or an
  // unload (deleting the selected model unloads it before its files go).
  for (const char* event : {"model-deleted", "models-updated", managers::model::download::kDownloadComplete,
                            managers::model::download::kExtractionCompleted})
    app.listen(event, [weak](const platform::Json&) {
      if (auto shell = weak.lock()) refresh_tray(*shell);
    });
  // The desktop's light or dark choice changes the icon set (the window's own changes come
  // as window events).
  app.manage(std::make_shared<platform::ColorSchemeWatch>([weak] {
    if (auto shell = weak.lock()) refresh_tray(*shell);
  }));
  // Comes after registration because set_tray_visibility acts on the registered icon and fails
  // without one.
  if (!settings::load_settings(app).show_tray_icon) window::set_tray_visibility(app, false);
  return {};
}

}  // namespace murvelle::tray
