#include "lib/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "actions/action_map.hpp"
#include "commands/app/app_commands.hpp"
#include "ipc/payloads.hpp"
#include "lib/headless_setup.hpp"
#include "lib/logging.hpp"
#include "lib/portable.hpp"
#include "lib/window.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/live_preview.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/history/history_manager.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "managers/transcription/transcribe_library.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/overlay.hpp"
#include "platform/monitors.hpp"
#include "platform/tray.hpp"
#include "tray/tray_menu.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"

namespace murvelle::setup {
namespace {

void mount_typed_events(platform::Shell& app) {
  ipc::mount_typed_events(app, ipc::collect_typed_events(ipc::typed_events()));
}

// The sound devices and the microphone manager, before a window or a dictation can ask.
void setup_audio(platform::Shell& app, const settings::AppSettings& settings) {
  if (!app.try_state<platform::AudioDevices>())
    app.manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
  managers::audio::overlay_enabled.store(settings.overlay_style != settings::OverlayStyle::None);
  // Shared with the transcription manager's live preview once it is built.
  if (!app.try_state<managers::audio::LivePreviewSlot>())
    app.manage(std::make_shared<managers::audio::LivePreviewSlot>());
  managers::audio::ManagerOptions options;
  options.open_at_construction = false;
  auto manager = managers::audio::AudioRecordingManager::create(
      app.shared_from_this(), app.try_state<managers::audio::LivePreviewSlot>(), options);
  if (!manager) {
    logging::error("murvelle_lib", "Failed to initialize recording manager: {}", manager.error());
    return;
  }
  app.manage(*manager);
  // A microphone missing at launch must not stop the program; the next dictation retries.
  if (settings.always_on_microphone) {
    if (auto opened = (*manager)->start_microphone_stream(); !opened)
      logging::error("murvelle_lib", "Failed to initialize recording manager: {}", opened.error());
  }
}

// The history's database must open before anything can be saved or listed; one it does not
// understand stops the start, untouched.
Result<void> setup_history(platform::Shell& app) {
  if (app.try_state<history::HistoryManager>()) return {};
  auto manager = history::HistoryManager::create(app.shared_from_this());
  if (!manager) {
    std::string message = "Failed to initialize history manager: " + manager.error();
    logging::error("murvelle_lib", "{}", message);
    return fail(std::move(message));
  }
  app.manage(*manager);
  return {};
}

// The global shortcuts of the display; without one the shortcut layer refuses clearly.
void setup_keyboard(platform::Shell& app) {
  if (app.try_state<shortcut::KeyboardServices>()) return;
  auto services = std::make_shared<shortcut::KeyboardServices>();
  services->key_hooks = platform::start_x11_key_hook;
  auto x11 = platform::open_x11_global_shortcuts();
  if (!x11) {
    logging::warn("murvelle_lib", "Global shortcuts unavailable: {}", x11.error());
    return;
  }
  services->global_shortcuts = std::move(*x11);
  app.manage(services);
}

// The tray lists the models and asks whether one is loaded: both managers come first.
Result<void> setup_model_managers(platform::Shell& app) {
  auto handle = app.shared_from_this();
  if (!app.try_state<managers::model::ModelManager>()) {
    auto models = managers::model::ModelManager::create(handle);
    if (!models) return fail("Failed to initialize model manager: " + models.error());
    (*models)->set_transfers(managers::model::download::real_transfers());
    app.manage(*models);
  }
  if (!app.try_state<transcription::TranscriptionManager>()) {
    transcription::ManagerOptions options;
    if (auto library = transcription::TranscribeLibrary::open_default())
      options.library = *library;
    else
      logging::warn("murvelle_lib", "Speech library unavailable: {}", library.error());
    auto directory = transcription::model_directory(app.try_state<managers::model::ModelManager>());
    app.manage(std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(handle, directory, options)));
  }
  return {};
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

// The tray icon with its first menu, then the hidden overlay. Only a missing icon file stops
// the start; no tray (no session bus, no desktop tray) is logged and the run goes on.
Result<void> setup_tray_and_overlay(platform::Shell& app) {
  if (auto managers = setup_model_managers(app); !managers) return managers;
  if (!app.try_state<platform::Monitors>())
    if (auto provider = app.try_state<platform::MonitorsProvider>(); provider && provider->make)
      app.manage<platform::Monitors>(provider->make());
  // A shell without a tray service (or one given its icon already) gets no tray of ours.
  auto provider = app.try_state<platform::TrayProvider>();
  if (!provider || !provider->make) {
    logging::info("murvelle_lib::tray", "This shell has no tray");
  } else if (!app.try_state<tray::TraySyncState>() && !app.try_state<platform::TrayIcon>()) {
    tray::TrayFactory factory = [provider](platform::TrayOptions options) { return provider->make(std::move(options)); };
    auto sources = tray::desktop_tray_sources(app, program_dir());
    if (auto created = tray::create_tray_icon(app, std::move(sources), factory); !created) return created;
  }
  overlay::create_recording_overlay(app);
  overlay::watch_monitor_changes(app);
  return {};
}

// A hidden start needs a tray that some desktop actually shows.
bool tray_shown(platform::Shell& app) {
  auto icon = app.try_state<platform::TrayIcon>();
  return icon && icon->host_available();
}

Result<void> setup_desktop(platform::Shell& app, const cli::CliArgs& args) {
  setup_keyboard(app);
  auto main = app.create_window(main_window_options());
  if (!main) return fail(main.error());
  // Before any shortcut or forwarded toggle can ask for a dictation.
  actions::install_dictation(app, "Murvelle");

  auto settings = settings::load_settings(app);
  window::apply_window_theme(app, settings.theme);
  // --debug holds for this run only; the stored settings keep their values.
  if (args.debug) {
    settings.debug_mode = true;
    settings.log_level = settings::LogLevel::Trace;
  }
  commands::app::apply_file_log_level(settings.log_level);
  logging::WEBVIEW_LOG_ENABLED.store(settings.debug_mode, std::memory_order_relaxed);

  // A hidden start needs a tray icon to bring the window back.
  const bool hidden_start = args.start_hidden || settings.start_hidden;
  const bool may_stay_hidden = hidden_start && settings.show_tray_icon && !args.no_tray;
  if (!may_stay_hidden) {
    // The window shows whatever the tray does, so it goes first; what it does not need to
    // appear (sound devices, microphone manager) runs from the loop right after, ahead of
    // any command the page can send.
    window::show_main_window(app);
    app.post([handle = app.shared_from_this(), settings] {
      setup_audio(*handle, settings);
      if (auto history = setup_history(*handle); !history) {
        std::fprintf(stderr, "%s\n", history.error().c_str());
        std::fflush(stderr);
        handle->exit(101);
        return;
      }
      if (auto tray = setup_tray_and_overlay(*handle); !tray) {
        logging::error("murvelle_lib", "{}", tray.error());
        std::fprintf(stderr, "%s\n", tray.error().c_str());
        std::fflush(stderr);
        handle->exit(101);
      }
    });
    return {};
  }
  setup_audio(app, settings);
  if (auto history = setup_history(app); !history) return history;
  if (auto tray = setup_tray_and_overlay(app); !tray) return tray;
  if (!tray_shown(app)) window::show_main_window(app);
  return {};
}

}  // namespace

platform::WindowOptions main_window_options() {
  platform::WindowOptions o;
  o.label = window::kMainWindowLabel;
  o.url_path = "/";
  o.title = "Murvelle";
  o.width = 680;
  o.height = 570;
  o.min_width = 680;
  o.min_height = 570;
  o.resizable = true;
  o.maximizable = true;
  o.visible = false;
  if (auto data = portable::portable_data_dir()) o.data_directory = *data / "webview";
  return o;
}

Result<void> setup_app(platform::Shell& app, const cli::CliArgs& args, bool headless) {
  mount_typed_events(app);
  actions::install_task_runtime(app);
  return headless ? setup_headless(app, args) : setup_desktop(app, args);
}

}  // namespace murvelle::setup
