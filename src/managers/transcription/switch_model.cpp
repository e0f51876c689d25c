#include "managers/transcription/switch_model.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "managers/transcription/model_state_event.hpp"
#include "settings/settings_store.hpp"
#include "tray_icon/tray_icon.hpp"

namespace murvelle::transcription {
namespace {

constexpr std::string_view kTrayTarget = "murvelle_lib";

}  // namespace

Result<void> switch_active_model(platform::Shell& app, const ModelDirectory& models,
                                 TranscriptionManager& manager, const std::string& model_id) {
  // Test-and-set, never a wait: a second switch fails at once instead of queuing.
  auto guard = manager.try_reserve_load();
  if (!guard) return fail("Model load already in progress");

  const auto info = models.get_model_info(model_id);
  if (!info) return fail(fmt::format("Model not found: {}", model_id));
  if (!info->is_downloaded) return fail(fmt::format("Model not downloaded: {}", model_id));

  // Read-modify-write under the settings lock, so a concurrent change of another field
  // is not lost. A choice that cannot be kept is neither announced nor loaded.
  std::string previous_model;
  bool previous_onboarding = false;
  bool record_only = false;
  auto saved = settings::update_settings(app, [&](settings::AppSettings& s) {
    previous_model = s.selected_model;
    previous_onboarding = s.onboarding_completed;
    record_only = s.model_unload_timeout == settings::ModelUnloadTimeout::Immediately;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  });
  if (!saved) return fail(std::move(saved.error()));

  if (record_only) {
    emit_model_state_changed(
        app, ModelStateEvent{"selection_changed", model_id, info->name, std::nullopt});
    logging::info(kSwitchLogTarget, "Model selection changed to {} (not loading — unload set to Immediately).", model_id);
    return {};
  }

  auto loaded = manager.load_model(model_id);
  if (!loaded) {
    // Only the two fields this switch wrote go back; whatever else changed meanwhile stays.
    // The load's failure is the reply either way; a rollback that cannot be saved is logged
    // by the saver and told as the settings' storage problem.
    (void)settings::update_settings(app, [&](settings::AppSettings& s) {
      s.selected_model = previous_model;
      s.onboarding_completed = previous_onboarding;
    });
    return fail(loaded.error());
  }
  return {};
}

Result<void> switch_active_model(platform::Shell& app, const std::string& model_id) {
  auto model_manager = app.try_state<managers::model::ModelManager>();
  auto manager = app.try_state<TranscriptionManager>();
  if (!model_manager || !manager) return fail("Model switching is not available before the managers are set up");
  const auto directory = model_directory(std::move(model_manager));
  return switch_active_model(app, *directory, *manager, model_id);
}

Reply set_active_model(platform::Shell& app, const ModelDirectory& models, TranscriptionManager& manager,
                       const std::string& model_id) {
  auto switched = switch_active_model(app, models, manager, model_id);
  if (!switched) return fail(std::move(switched.error()));
  return nullptr;
}

void tray_switch_model_task(platform::AppHandle app, std::string model_id) {
  if (!app) return;
  // The task is a thread entry: nothing may escape it.
  try {
    auto switched = switch_active_model(*app, model_id);
    if (switched)
      logging::info(kTrayTarget, "Model switched to {} via tray.", model_id);
    else
      logging::error(kTrayTarget, "Failed to switch model via tray: {}", switched.error());
  } catch (...) {
    logging::error(kTrayTarget, "Failed to switch model via tray: {}",
                   panic_payload_to_string(std::current_exception()));
  }
  try {
    tray::refresh_tray(*app);
  } catch (...) {
    logging::error(kTrayTarget, "Tray refresh failed: {}",
                   panic_payload_to_string(std::current_exception()));
  }
}

}  // namespace murvelle::transcription
