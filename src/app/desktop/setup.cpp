#include "app/desktop/setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "actions/action_map.hpp"
#include "autostart/autostart.hpp"
#include "commands/app/app_commands.hpp"
#include "ipc/payloads.hpp"
#include "app/headless/headless_setup.hpp"
#include "lib/logging.hpp"
#include "app/desktop/mic_consent.hpp"
#include "app/desktop/migration.hpp"
#include "lib/portable.hpp"
#include "tray/window.hpp"
#include "live_transcription/live_session.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/live_preview.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/history/history_manager.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/overlay.hpp"
#include "platform/monitors.hpp"
#include "platform/session_bus.hpp"
#include "platform/task_runtime.hpp"
#include "platform/tray.hpp"
#include "tray/tray.hpp"
#include "tray/tray_menu.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"

namespace murvelle::setup {
namespace {

void mount_typed_events(platform::Shell& app) {
  ipc::mount_typed_events(app, ipc::collect_typed_events(ipc::typed_events()));
}

// The global shortcuts of the display; without one the shortcut layer refuses clearly.
void setup_keyboard(platform::Shell& app) {
  if (app.try_state<shortcut::KeyboardServices>()) return;
  auto services = std::make_shared<shortcut::KeyboardServices>();
  // The keys our paste sends are entered here, so that they fire none of our shortcuts.
  std::shared_ptr<const platform::OwnInput> own = app.state_or_default<platform::OwnInput>();
  services->key_hooks = [own](std::shared_ptr<keys::HookCore> core) {
    return platform::start_x11_key_hook(std::move(core), own);
  };
  auto x11 = platform::open_x11_global_shortcuts(std::chrono::milliseconds(2000), own);
  if (!x11) {
    logging::warn("murvelle_lib", "Global shortcuts unavailable: {}", x11.error());
    return;
  }
  services->global_shortcuts = std::move(*x11);
  app.manage(services);
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

// The tray icon with its first menu. Only a missing icon file stops the start; no tray (no
// session bus, no desktop tray) is logged and the run goes on.
Result<void> setup_tray(platform::Shell& app) {
  if (!app.try_state<platform::Monitors>())
    if (auto provider = app.try_state<platform::MonitorsProvider>(); provider && provider->make)
      app.manage<platform::Monitors>(provider->make());
  // A shell without a tray service (or one given its icon already) gets no tray of ours.
  auto provider = app.try_state<platform::TrayProvider>();
  if (!provider || !provider->make) {
    logging::info("murvelle_lib::tray", "This shell has no tray");
  } else if (!app.try_state<platform::TrayIcon>()) {
    tray::TrayFactory factory = [provider](platform::TrayOptions options) { return provider->make(std::move(options)); };
    // Its sources come with the state the core registered.
    if (auto created = tray::create_tray_icon(app, {}, factory); !created) return created;
  }
  return {};
}

// A hidden start needs a tray that some desktop actually shows.
bool tray_shown(platform::Shell& app) {
  auto icon = app.try_state<platform::TrayIcon>();
  return icon && icon->host_available();
}

bool hides_behind_tray(const cli::CliArgs& args, const settings::AppSettings& settings);
bool show_window_at_start(platform::Shell& app, const cli::CliArgs& args, const settings::AppSettings& settings);

// The managers' start-up failures end the start: the message goes to the log file and stderr.
Result<void> fatal_core(std::string message) {
  logging::error("murvelle_lib", "{}", message);
  return fail(std::move(message));
}

Result<void> setup_desktop(platform::Shell& app, const cli::CliArgs& args) {
  // Before anything talks over the session bus: losing it must not end the program.
  if (auto bus = app.try_state<platform::SessionBusWatch>(); bus && bus->watch)
    bus->watch([](const std::string& reason) {
      logging::warn("murvelle_lib", "Session bus connection lost ({}); going on without the tray and the keyring",
                    reason);
    });
  migration::migrate_from_predecessor(app);
  migration::allow_linked_folders(app);
  setup_keyboard(app);
  auto main = app.create_window(main_window_options());
  if (!main) return fail(main.error());

  auto settings = settings::load_settings(app);
  window::apply_window_theme(app, settings.theme);
  // --debug holds for this run only; the stored settings keep their values.
  if (args.debug) {
    settings.debug_mode = true;
    settings.log_level = settings::LogLevel::Trace;
  }
  commands::app::apply_file_log_level(settings.log_level);
  logging::WEBVIEW_LOG_ENABLED.store(settings.debug_mode, std::memory_order_relaxed);

  // Before any shortcut or forwarded toggle can ask for a dictation.
  actions::install_dictation(app, "Murvelle");
  // Unless the tray may keep it hidden, the window shows before the managers are built:
  // they get ready while it maps and its web process starts, and the page, which needs
  // the main loop to load, asks them nothing before this set-up has ended.
  const bool shown_early = !hides_behind_tray(args, settings);
  if (shown_early) window::show_main_window(app);
  if (auto core = initialize_core(app); !core) return core;
  managers::audio::overlay_enabled.store(settings.overlay_style != settings::OverlayStyle::None);
  // The first accelerator request of the page finds the one-time checks done.
  if (auto library = app.try_state<transcription::TranscribeLibrary>(); library && !app.try_state<transcription::AcceleratorPrewarm>())
    app.manage(std::make_shared<transcription::AcceleratorPrewarm>(library));
  if (args.no_tray) window::set_tray_visibility(app, false);

  if (show_window_at_start(app, args, settings) && !shown_early) window::show_main_window(app);
  // The voice-activity model loads off the main thread once the loop runs, so that the first
  // dictation does not wait for it.
  if (auto recorder = app.try_state<managers::audio::AudioRecordingManager>())
    app.post([weak = std::weak_ptr(recorder)] {
      if (auto recorder = weak.lock()) recorder->preload_vad_in_background();
    });
  return {};
}

// A hidden start asked for and a tray to hide in, should some desktop show it.
bool hides_behind_tray(const cli::CliArgs& args, const settings::AppSettings& settings) {
  return (args.start_hidden || settings.start_hidden) && settings.show_tray_icon && !args.no_tray;
}

// A hidden start needs a tray that some desktop actually shows. A denied microphone shows the
// window whatever was asked, so the onboarding can explain it; asked only once a model exists.
bool show_window_at_start(platform::Shell& app, const cli::CliArgs& args, const settings::AppSettings& settings) {
  if (auto models = app.try_state<managers::model::ModelManager>()) {
    const auto list = models->get_available_models();
    const bool downloaded = std::any_of(list.begin(), list.end(), [](const auto& m) { return m.is_downloaded; });
    auto store = app.try_state<consent::ConsentStore>();
    auto denied = [&] {
      return store && store->read ? consent::is_microphone_consent_denied(store->read)
                                  : consent::is_microphone_consent_denied();
    };
    if (downloaded && denied()) {
      logging::info("murvelle_lib", "Windows microphone permissions are denied; forcing main window visible for onboarding");
      return true;
    }
  }
  return !(hides_behind_tray(args, settings) && tray_shown(app));
}

// A run that ended between a recording and its row leaves the recording unlisted. The names
// are taken now, before this run can reserve one; the rows are written off the start path.
void list_unlisted_recordings(platform::Shell& app, const std::shared_ptr<history::HistoryManager>& history) {
  auto names = history->recording_files();
  if (names.empty()) return;
  auto list = [history, names = std::move(names)](std::stop_token) {
    auto listed = history->list_unlisted_recordings(names);
    if (!listed) logging::error("murvelle_lib", "Failed to list recordings without a history entry: {}", listed.error());
  };
  auto runtime = app.try_state<platform::TaskRuntime>();
  if (!runtime || !runtime->spawn(list)) list({});
}

}  // namespace

Result<void> initialize_core(platform::Shell& app) {
  auto handle = app.shared_from_this();
  // The library first: the registry asks it which architectures it runs.
  auto library = transcription::TranscribeLibrary::open_default();
  if (!library) logging::warn("murvelle_lib", "Speech library unavailable: {}", library.error());
  auto models = app.try_state<managers::model::ModelManager>();
  if (!models) {
    managers::model::ModelManagerOptions model_options;
    model_options.runs_architecture = transcription::library_architecture_query(library ? *library : nullptr);
    auto created = managers::model::ModelManager::create(handle, model_options);
    if (!created) return fatal_core("Failed to initialize model manager: " + created.error());
    (*created)->set_transfers(managers::model::download::real_transfers());
    models = *created;
  }
  // The recorder feeds the live preview through the transcription manager's slot.
  auto preview_slot = app.try_state<managers::audio::LivePreviewSlot>();
  if (!preview_slot) preview_slot = std::make_shared<managers::audio::LivePreviewSlot>();
  auto transcriber = app.try_state<transcription::TranscriptionManager>();
  if (!transcriber) {
    transcription::ManagerOptions options;
    if (library) options.library = *library;
    options.stream_slot = preview_slot;
    transcriber = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(handle, transcription::model_directory(models), options));
  }

  const auto settings = settings::load_settings(app);
  if (!app.try_state<platform::AudioDevices>())
    app.manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
  auto recorder = app.try_state<managers::audio::AudioRecordingManager>();
  if (!recorder) {
    managers::audio::ManagerOptions options;
    options.open_at_construction = false;
    auto created = managers::audio::AudioRecordingManager::create(handle, preview_slot, options);
    if (!created) return fatal_core("Failed to initialize recording manager: " + created.error());
    recorder = *created;
    // A microphone missing at launch must not stop the program; the next dictation retries.
    if (settings.always_on_microphone)
      if (auto opened = recorder->start_microphone_stream(); !opened)
        logging::error("murvelle_lib", "Failed to initialize recording manager: {}", opened.error());
  }
  auto history = app.try_state<history::HistoryManager>();
  if (!history) {
    // A database this build does not understand stops the start, untouched.
    auto created = history::HistoryManager::create(handle);
    if (!created) return fatal_core("Failed to initialize history manager: " + created.error());
    history = *created;
  }
  list_unlisted_recordings(app, history);
  if (library) transcription::init_compute_backends(app, **library);
  transcriber->apply_accelerator_settings();

  app.manage(recorder);
  app.manage(models);
  app.manage(transcriber);
  app.manage(history);
  // With or without an icon, so tray updates may be asked for from here on.
  app.manage(std::make_shared<tray::TraySyncState>(tray::desktop_tray_sources(app, program_dir())));
  app.manage(std::make_shared<live_transcription::LiveSessionSlot>());
  app.manage(preview_slot);
  if (library) app.manage(std::const_pointer_cast<transcription::TranscribeLibrary>(*library));

  if (auto tray = setup_tray(app); !tray) return fatal_core(tray.error());
  autostart::apply_autostart(app, settings::load_settings(app).autostart_enabled);
  overlay::create_recording_overlay(app);
  overlay::watch_monitor_changes(app);
  return {};
}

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
